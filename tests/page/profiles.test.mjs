// The profile list and the profile form: what the page shows from `settings`, and what it
// sends back with `save_settings`.
import assert from "node:assert/strict";

import { LOCAL, PRODUCTION, settings } from "./fixtures.mjs";
import { eventually, fail, NOW, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const signedOut = (options) => () => ({
  settings: ok(settings(options)),
  account: ok(null),
  save_settings: ok(),
});

const formOf = ({ name, web_url, address, own_exe, log, connect }) =>
  ({ name, web_url, address, own_exe, log, connect });

pageTest("first start lists the profiles and shows the selected one", signedOut(), async (launcher) => {
  await eventually(async () =>
    assert.deepEqual(await launcher.profileList(), [
      { name: "Production", address: PRODUCTION.address, current: "true" },
      { name: "Local", address: LOCAL.address, current: "false" },
    ]),
  );
  assert.deepEqual(await launcher.form(), formOf(PRODUCTION));
  assert.equal(await launcher.text("#saved"), "");
  await launcher.fence();
  assert.deepEqual(launcher.callsSince(0), [
    ["settings", {}],
    ["download_settings", {}],
    ["account", { webUrl: PRODUCTION.web_url }],
  ]);
});

for (const [selected, current, why] of [
  ["local", LOCAL, "the selected profile"],
  ["gone", PRODUCTION, "the first profile when `selected` names none"],
  ["", PRODUCTION, "the first profile when nothing is selected"],
]) {
  pageTest(`selected "${selected}" uses ${why}`, signedOut({ selected }), async (launcher) => {
    await eventually(async () =>
      assert.deepEqual(
        (await launcher.profileList()).map((p) => p.current),
        [PRODUCTION, LOCAL].map((p) => String(p === current)),
      ),
    );
    assert.deepEqual(await launcher.form(), formOf(current));
    assert.equal(await launcher.text("#play-title"), "Play on " + current.name);
    await launcher.fence();
    assert.deepEqual(launcher.callsSince(2), [["account", { webUrl: current.web_url }]]);
  });
}

pageTest("clicking a profile saves the choice, then checks that profile's account", () => ({
  settings: ok(settings()),
  account: ok(null),
}), async (launcher) => {
  await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
  await launcher.fence();
  const before = launcher.calls.length;

  await launcher.page.getByRole("button", { name: "Local" }).click();
  const save = await launcher.next("save_settings");
  assert.deepEqual(save.args, { settings: settings({ selected: "local" }) });
  await launcher.fence();
  assert.equal(launcher.calls.length, before + 1, "nothing else before the save is answered");

  save.resolve(null);
  await eventually(async () =>
    assert.deepEqual(launcher.callsSince(before + 1), [["account", { webUrl: LOCAL.web_url }]]),
  );
  await eventually(async () =>
    assert.deepEqual((await launcher.profileList()).map((p) => p.current), ["false", "true"]),
  );
  assert.deepEqual(await launcher.form(), formOf(LOCAL));
});

for (const { typed, saved, why } of [
  {
    why: "spaces around every field are dropped, and slashes at the end of the site",
    typed: {
      name: "  Staging  ",
      web_url: "  http://127.0.0.1:5031//  ",
      address: " 127.0.0.1:6017 ",
      own_exe: "  C:\\client.exe ",
      log: true,
      connect: false,
    },
    saved: {
      name: "Staging",
      web_url: "http://127.0.0.1:5031",
      address: "127.0.0.1:6017",
      own_exe: "C:\\client.exe",
      log: true,
      connect: false,
    },
  },
  {
    why: "a name of spaces is saved empty",
    typed: { name: "   " },
    saved: { ...formOf(PRODUCTION), name: "" },
  },
]) {
  pageTest(`saving the form: ${why}`, signedOut(), async (launcher) => {
    await eventually(async () => assert.deepEqual(await launcher.form(), formOf(PRODUCTION)));
    await launcher.fence();
    const before = launcher.calls.length;

    await launcher.fillForm(typed);
    await launcher.page.getByRole("button", { name: "Save" }).click();

    await eventually(async () => assert.equal(await launcher.text("#saved"), "Saved."));
    const expected = settings();
    Object.assign(expected.profiles[0], saved);
    await eventually(async () =>
      assert.deepEqual(launcher.callsSince(before), [
        ["save_settings", { settings: expected }],
        ["account", { webUrl: saved.web_url }],
      ]),
    );
    assert.deepEqual(await launcher.form(), saved);
    assert.equal((await launcher.profileList())[0].name, saved.name);
  });
}

pageTest("an empty name is refused by the browser and nothing is sent", signedOut(), async (launcher) => {
  await eventually(async () => assert.deepEqual(await launcher.form(), formOf(PRODUCTION)));
  await launcher.fence();
  const before = launcher.calls.length;

  await launcher.fillForm({ name: "" });
  await launcher.page.getByRole("button", { name: "Save" }).click();
  await launcher.fence();

  assert.deepEqual(launcher.callsSince(before), []);
  assert.equal(
    await launcher.page.locator('#profile-form [name="name"]').evaluate((i) => i.validity.valueMissing),
    true,
  );
  assert.equal(await launcher.text("#saved"), "");
});

pageTest("a refused save shows why", () => ({
  settings: ok(settings()),
  account: ok(null),
  save_settings: fail("launcher.json is read-only."),
}), async (launcher) => {
  await eventually(async () => assert.deepEqual(await launcher.form(), formOf(PRODUCTION)));
  await launcher.fillForm({ name: "Renamed" });
  await launcher.page.getByRole("button", { name: "Save" }).click();
  await eventually(async () => assert.equal(await launcher.text("#saved"), "launcher.json is read-only."));
});

pageTest("a refused New profile still shows the profile it added, so a later Save is for it", () => ({
  settings: ok(settings()),
  account: ok(null),
  save_settings: fail("launcher.json is read-only."),
}), async (launcher) => {
  await eventually(async () => assert.deepEqual(await launcher.form(), formOf(PRODUCTION)));
  await launcher.page.getByRole("button", { name: "New profile" }).click();
  await eventually(async () => assert.equal(await launcher.text("#saved"), "launcher.json is read-only."));
  assert.deepEqual((await launcher.profileList()).map((p) => [p.name, p.current]), [
    ["Production", "false"],
    ["Local", "false"],
    ["New profile", "true"],
  ]);
  assert.equal((await launcher.form()).name, "New profile");

  launcher.answers.save_settings = ok();
  await launcher.page.getByRole("button", { name: "Save" }).click();
  await eventually(async () => assert.equal(await launcher.text("#saved"), "Saved."));
  assert.deepEqual((await launcher.profileList()).map((p) => p.name),
    ["Production", "Local", "New profile"]);
});

pageTest("New profile copies the current profile's site and server and selects it",
  signedOut({ selected: "local" }), async (launcher) => {
    await eventually(async () => assert.deepEqual(await launcher.form(), formOf(LOCAL)));
    await launcher.fence();
    const before = launcher.calls.length;

    await launcher.page.getByRole("button", { name: "New profile" }).click();

    const added = {
      id: "profile-" + NOW,
      name: "New profile",
      web_url: LOCAL.web_url,
      address: LOCAL.address,
      own_exe: "",
      log: true,
      connect: true,
    };
    const expected = settings({ selected: added.id });
    expected.profiles.push(added);
    await eventually(async () =>
      assert.deepEqual(launcher.callsSince(before), [
        ["save_settings", { settings: expected }],
        ["account", { webUrl: LOCAL.web_url }],
      ]),
    );
    await eventually(async () =>
      assert.deepEqual((await launcher.profileList()).map((p) => [p.name, p.current]), [
        ["Production", "false"],
        ["Local", "false"],
        ["New profile", "true"],
      ]),
    );
    assert.deepEqual(await launcher.form(), formOf(added));
  });

pageTest("Delete removes the current profile and keeps the last one", signedOut(), async (launcher) => {
  await eventually(async () => assert.deepEqual(await launcher.form(), formOf(PRODUCTION)));
  await launcher.fence();
  const before = launcher.calls.length;
  const remove = launcher.page.getByRole("button", { name: "Delete this profile" });

  await remove.click();
  await eventually(async () =>
    assert.deepEqual(launcher.callsSince(before), [
      ["save_settings", { settings: settings({ profiles: [LOCAL], selected: "local" }) }],
      ["account", { webUrl: LOCAL.web_url }],
    ]),
  );
  await eventually(async () =>
    assert.deepEqual(await launcher.profileList(), [
      { name: "Local", address: LOCAL.address, current: "true" },
    ]),
  );
  assert.deepEqual(await launcher.form(), formOf(LOCAL));

  const afterDelete = launcher.calls.length;
  await remove.click();
  assert.equal(await launcher.text("#saved"), "Keep at least one profile.");
  await launcher.fence();
  assert.deepEqual(launcher.callsSince(afterDelete), []);
  assert.equal((await launcher.profileList()).length, 1);
});

// A change to the list names its new current profile at once, before its save is answered, so a
// Save pressed meanwhile goes to that profile: the form must already show it.
const ADDED = { ...PRODUCTION, id: "profile-" + NOW, name: "New profile", log: true };
for (const { change, act, current, saved } of [
  {
    change: "clicking another profile",
    act: (page) => page.getByRole("button", { name: "Local" }).click(),
    current: LOCAL,
    saved: settings({ selected: "local" }),
  },
  {
    change: "New profile",
    act: (page) => page.getByRole("button", { name: "New profile" }).click(),
    current: ADDED,
    saved: settings({ selected: ADDED.id, profiles: [PRODUCTION, LOCAL, ADDED] }),
  },
  {
    change: "Delete",
    act: (page) => page.getByRole("button", { name: "Delete this profile" }).click(),
    current: LOCAL,
    saved: settings({ profiles: [LOCAL], selected: "local" }),
  },
]) {
  pageTest(`a Save while the save after ${change} is pending goes to the profile shown`, () => ({
    settings: ok(settings()),
    account: ok(null),
  }), async (launcher) => {
    await eventually(async () => assert.deepEqual(await launcher.form(), formOf(PRODUCTION)));
    await act(launcher.page);
    const listSave = await launcher.next("save_settings");
    assert.deepEqual(listSave.args, { settings: saved });

    await launcher.fillForm({ name: "Renamed" });
    await launcher.page.getByRole("button", { name: "Save" }).click();
    const formSave = await launcher.next("save_settings");
    const expected = structuredClone(saved);
    expected.profiles.find((p) => p.id === current.id).name = "Renamed";
    assert.deepEqual(formSave.args, { settings: expected });

    // The form's save answers first; the list's, answered later, takes nothing back.
    formSave.resolve(null);
    await eventually(async () => assert.equal(await launcher.text("#saved"), "Saved."));
    listSave.resolve(null);
    await launcher.fence();
    assert.equal(await launcher.text("#saved"), "Saved.");
    assert.deepEqual(await launcher.form(), { ...formOf(current), name: "Renamed" });
    assert.deepEqual((await launcher.profileList()).map((p) => [p.name, p.current]),
      expected.profiles.map((p) => [p.name, String(p.id === current.id)]));
  });
}
