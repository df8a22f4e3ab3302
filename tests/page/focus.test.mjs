// Keyboard and screen-reader use: where the focus goes after each action that redraws part of
// the page, what each input is called, and when a field is told as missing.
import assert from "node:assert/strict";

import { ACCOUNT, downloadSettings, settings } from "./fixtures.mjs";
import { eventually, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

// The focused element, told by what a player would hear of it.
const focused = (launcher) =>
  launcher.page.evaluate(() => {
    const element = document.activeElement;
    if (element === null || element === document.body) return "body";
    return `${element.tagName.toLowerCase()} ${element.textContent.trim() || element.name}`;
  });

// Puts the focus on the control and presses Enter there, as a keyboard player does.
async function press(launcher, selector) {
  await launcher.page.locator(selector).focus();
  await launcher.page.keyboard.press("Enter");
}

const signedIn = () => ({ settings: ok(settings()), save_settings: ok(), account: ok(ACCOUNT) });
const signedOut = () => ({ settings: ok(settings()), save_settings: ok(), account: ok(null) });
const ready = (launcher, selector) =>
  eventually(async () => assert.equal(await launcher.page.locator(selector).isEnabled(), true));

for (const { action, answers, act, expected } of [
  {
    action: "switching the account card's tab",
    answers: signedOut,
    act: async (launcher) => {
      await ready(launcher, "#account-tab-up");
      await press(launcher, "#account-tab-up");
    },
    expected: ["input username"],
  },
  {
    action: "signing in",
    answers: signedOut,
    act: async (launcher) => {
      await ready(launcher, '#account [name="login"]');
      await launcher.page.locator('#account [name="login"]').fill("ada");
      await launcher.page.locator('#account [name="password"]').fill("secret-1");
      launcher.answers.sign_in = ok();
      launcher.answers.account = ok(ACCOUNT);
      await launcher.page.locator('#account [name="password"]').press("Enter");
    },
    expected: ["button Sign out"],
  },
  {
    action: "signing out",
    answers: signedIn,
    act: async (launcher) => {
      await ready(launcher, "#sign-out");
      launcher.answers.sign_out = ok();
      launcher.answers.account = ok(null);
      await press(launcher, "#sign-out");
    },
    expected: ["h2 Your Velmora account"],
  },
  {
    action: "choosing a profile",
    answers: signedIn,
    act: async (launcher) => {
      await ready(launcher, "#play");
      await launcher.page.getByRole("button", { name: "Local" }).focus();
      await launcher.page.keyboard.press("Enter");
    },
    expected: ["button Local127.0.0.1:5017"],
    current: "Local",
  },
  {
    action: "starting the game, then its Playing time ending",
    answers: signedIn,
    act: async (launcher, seen) => {
      await ready(launcher, "#play");
      await press(launcher, "#play");
      const start = await launcher.next("play");
      seen.push(await focused(launcher));
      start.resolve(null);
      await eventually(async () => assert.equal(await launcher.text("#play"), "Playing"));
      seen.push(await focused(launcher));
      await launcher.page.clock.runFor(4000);
    },
    expected: ["h2 Play on Production", "h2 Play on Production", "button Play"],
  },
  {
    action: "a start failing",
    answers: signedIn,
    act: async (launcher) => {
      await ready(launcher, "#play");
      await press(launcher, "#play");
      (await launcher.next("play")).reject("The client is missing.");
      await eventually(async () => assert.equal(await launcher.text("#play-error"), "The client is missing."));
    },
    expected: ["button Play"],
  },
]) {
  pageTest(`after ${action}, the focus is where the player goes on`, answers, async (launcher) => {
    const seen = [];
    await act(launcher, seen);
    await eventually(async () => assert.deepEqual([...seen, await focused(launcher)], expected));
  });
}

pageTest("a redraw leaves the focus where the player put it elsewhere", signedOut, async (launcher) => {
  await ready(launcher, '#account [name="login"]');
  await launcher.page.locator('#account [name="login"]').fill("ada");
  await launcher.page.locator('#account [name="password"]').fill("secret-1");
  await launcher.page.locator("#account form button.primary").click();
  const signIn = await launcher.next("sign_in");
  await launcher.page.locator('#profile-form [name="name"]').focus();
  launcher.answers.account = ok(ACCOUNT);
  signIn.resolve(null);
  await eventually(async () => assert.equal(await launcher.text("#account strong"), "ada_l"));
  await launcher.fence();
  assert.equal(await focused(launcher), "input name");
});

// Every field that takes typing, filled, with the name it must have: the caption alone, never
// what was typed.
const NAMES = [
  ['#account [name="login"]', "textbox", "Username or email", "typed-1"],
  ['#account [name="password"]', "textbox", "Password", "typed-2"],
  ['#profile-form [name="name"]', "textbox", "Name", "typed-3"],
  ['#profile-form [name="web_url"]', "textbox", "Accounts site", "typed-4"],
  ['#profile-form [name="address"]', "textbox", "Server (gateway host:port)", "typed-5"],
  ['#profile-form [name="own_exe"]', "textbox", "Own client exe", "typed-6"],
  ["#transfers", "spinbutton", "Files at once", "27"],
];

pageTest("each input is named by its caption, without its value", () => ({
  ...signedOut(),
  download_settings: ok(downloadSettings()),
}), async (launcher) => {
  await ready(launcher, '#account [name="login"]');
  await launcher.page.locator("#download-settings").click();
  await ready(launcher, "#downloads-save");
  for (const [selector, , , typed] of NAMES) await launcher.page.locator(selector).fill(typed);
  for (const [selector, role, name] of NAMES) {
    const snapshot = await launcher.page.locator(selector).ariaSnapshot();
    assert.ok(snapshot.startsWith(`- ${role} "${name}"`), `${selector}: ${snapshot}`);
  }
  // The caption still focuses its input when clicked.
  await launcher.page.getByText("Own client exe", { exact: true }).click();
  assert.equal(await focused(launcher), "input own_exe");
});

pageTest("the sign-in and sign-up fields tell what the browser may fill in", signedOut, async (launcher) => {
  await ready(launcher, '#account [name="login"]');
  const autocomplete = () =>
    launcher.page.$$eval("#account input", (inputs) => inputs.map((input) => input.autocomplete));
  assert.deepEqual(await autocomplete(), ["username", "current-password"]);
  await press(launcher, "#account-tab-up");
  assert.deepEqual(await autocomplete(), ["username", "email", "new-password", "new-password"]);
});

// Whether each required field that is in use is marked, and whether the browser takes it as
// invalid, which Chromium's accessibility tree tells too.
const invalidity = (launcher, form) =>
  launcher.page.$$eval(`${form} input[aria-required="true"]:enabled`, (inputs) =>
    inputs.map((input) => [input.name, input.getAttribute("aria-invalid"), input.matches(":invalid")]),
  );

const openDownloads = async (launcher) => {
  await launcher.page.locator("#download-settings").click();
  await ready(launcher, "#downloads-save");
};

for (const [form, submit, fields, open] of [
  ["#account form", "#account form button.primary", ["login", "password"]],
  ["#profile-form", "#profile-form button.primary", ["name", "web_url", "address"]],
  ["#downloads-form", "#downloads-save", ["transfers"], openDownloads],
]) {
  pageTest(`${form}: required fields are invalid only after an empty submit`, () => ({
    ...signedOut(),
    download_settings: ok(downloadSettings()),
  }), async (launcher) => {
    await ready(launcher, '#account [name="login"]');
    await open?.(launcher);
    for (const field of fields) await launcher.page.locator(`${form} [name="${field}"]`).fill("");
    assert.deepEqual(await invalidity(launcher, form), fields.map((name) => [name, null, false]));
    const before = launcher.calls.length;

    await launcher.page.locator(submit).click();
    assert.deepEqual(await invalidity(launcher, form), fields.map((name) => [name, "true", true]));
    assert.equal(await focused(launcher), `input ${fields[0]}`);
    await launcher.fence();
    assert.deepEqual(launcher.callsSince(before), [], "nothing sent");

    // Filled in, a field is no longer marked.
    await launcher.page.locator(`${form} [name="${fields[0]}"]`).fill("7");
    assert.deepEqual((await invalidity(launcher, form))[0], [fields[0], null, false]);
  });
}

pageTest("the profiles are a list, and the account tabs a named list tied to their panel",
  signedOut, async (launcher) => {
    await ready(launcher, '#account [name="login"]');
    assert.equal(await launcher.page.getByRole("list").filter({ hasText: "Production" })
      .getByRole("listitem").count(), 2);
    const tabs = launcher.page.getByRole("tablist", { name: "Account" });
    assert.equal(await tabs.getByRole("tab").count(), 2);
    await press(launcher, "#account-tab-up");
    const panel = launcher.page.getByRole("tabpanel", { name: "Create an account" });
    assert.equal(await panel.locator('[name="username"]').count(), 1);
    assert.equal(await launcher.page.locator("#account-tab-up").getAttribute("aria-controls"),
      await panel.getAttribute("id"));
  });
