// The account card: checking, signed in, the sign-in and sign-up form, and failures.
import assert from "node:assert/strict";

import { ACCOUNT, LOCAL, PRODUCTION, settings } from "./fixtures.mjs";
import { eventually, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const card = (launcher) =>
  launcher.page.$eval("#account", (account) => ({
    heading: account.querySelector("h2")?.textContent ?? null,
    tabs: [...account.querySelectorAll('[role="tab"]')].map((tab) => [
      tab.textContent,
      tab.getAttribute("aria-selected"),
    ]),
    // Each input with its label's own text and hint.
    inputs: [...account.querySelectorAll("input")].map((input) => ({
      name: input.name,
      type: input.type,
      caption: input.closest("label")?.firstChild?.textContent ?? null,
      hint: input.closest("label")?.querySelector("span.dim")?.textContent ?? null,
    })),
    submit: account.querySelector("form button:not([type=button])")?.textContent ?? null,
  }));

const values = (launcher) =>
  launcher.page.$$eval("#account input", (inputs) => inputs.map((input) => input.value));

const marks = (launcher) =>
  launcher.page.$$eval("#account input", (inputs) =>
    Object.fromEntries(inputs.map((input) => [input.name, input.getAttribute("aria-invalid")])),
  );

const tab = (launcher, name) => launcher.page.getByRole("tab", { name }).click();

const SIGN_IN_FORM = {
  heading: "Your Velmora account",
  tabs: [["Sign in", "true"], ["Create an account", "false"]],
  inputs: [
    { name: "login", type: "text", caption: "Username or email", hint: null },
    { name: "password", type: "password", caption: "Password", hint: null },
  ],
  submit: "Sign in",
};

const SIGN_UP_FORM = {
  heading: "Your Velmora account",
  tabs: [["Sign in", "false"], ["Create an account", "true"]],
  inputs: [
    { name: "username", type: "text", caption: "Username", hint: "3 to 16 letters, digits or _" },
    { name: "email", type: "email", caption: "Email", hint: null },
    { name: "password", type: "password", caption: "Password", hint: "8 or more" },
    { name: "confirm", type: "password", caption: "Confirm the password", hint: null },
  ],
  submit: "Create the account",
};

// `account` stays unanswered until the test answers it.
const pending = () => ({ settings: ok(settings()), save_settings: ok() });
const signedOut = () => ({ ...pending(), account: ok(null) });

pageTest("the card says it is checking, then shows who is signed in", pending, async (launcher) => {
  const check = await launcher.next("account");
  assert.deepEqual(check.args, { webUrl: PRODUCTION.web_url });
  await eventually(async () =>
    assert.equal(await launcher.text("#account"), "Checking your account..."),
  );

  check.resolve(ACCOUNT);
  await eventually(async () => assert.equal(await launcher.text("#account strong"), "ada_l"));
  assert.equal(await launcher.text("#account .email"), "ada@example.org");
  assert.match(await launcher.text("#account"), /^Signed in as/);
  assert.equal(await launcher.text("#sign-out"), "Sign out");
});

pageTest("Sign out forgets the session, then checks again", pending, async (launcher) => {
  (await launcher.next("account")).resolve(ACCOUNT);
  await launcher.page.locator("#sign-out").click();
  const signOut = await launcher.next("sign_out");
  assert.deepEqual(signOut.args, { webUrl: PRODUCTION.web_url });
  await launcher.fence();
  const before = launcher.calls.length;

  signOut.resolve(null);
  const check = await launcher.next("account");
  assert.deepEqual(launcher.callsSince(before), [["account", { webUrl: PRODUCTION.web_url }]]);
  check.resolve(null);
  await eventually(async () => assert.deepEqual(await card(launcher), SIGN_IN_FORM));
});

pageTest("signed out, the card has a sign-in tab and a sign-up tab", signedOut, async (launcher) => {
  await eventually(async () => assert.deepEqual(await card(launcher), SIGN_IN_FORM));
  await tab(launcher, "Create an account");
  assert.deepEqual(await card(launcher), SIGN_UP_FORM);
  await tab(launcher, "Sign in");
  assert.deepEqual(await card(launcher), SIGN_IN_FORM);
});

pageTest("switching tabs clears what was typed", signedOut, async (launcher) => {
  await eventually(async () => assert.deepEqual(await card(launcher), SIGN_IN_FORM));
  await launcher.page.locator('#account [name="login"]').fill("ada");
  await tab(launcher, "Create an account");
  await launcher.page.locator('#account [name="username"]').fill("ada");
  await tab(launcher, "Sign in");
  assert.deepEqual(await values(launcher), ["", ""]);
  await tab(launcher, "Create an account");
  assert.deepEqual(await values(launcher), ["", "", "", ""]);
});

pageTest("the chosen tab stays when the profile changes", signedOut, async (launcher) => {
  await eventually(async () => assert.deepEqual(await card(launcher), SIGN_IN_FORM));
  await tab(launcher, "Create an account");
  await launcher.fence();
  const before = launcher.calls.length;

  await launcher.page.getByRole("button", { name: "Local" }).click();
  await eventually(async () =>
    assert.deepEqual(launcher.callsSince(before).at(-1), ["account", { webUrl: LOCAL.web_url }]),
  );
  await eventually(async () => assert.deepEqual(await card(launcher), SIGN_UP_FORM));
});

for (const [name, typed, sent] of [
  ["Sign in", { login: "ada", password: "secret-1" }, { login: "ada", password: "secret-1" }],
  [
    "Create an account",
    { username: "ada_l", email: "ada@example.org", password: "secret-12", confirm: "secret-12" },
    { username: "ada_l", email: "ada@example.org", password: "secret-12", confirm: "secret-12" },
  ],
]) {
  pageTest(`the "${name}" tab sends what was typed, then checks again`, signedOut, async (launcher) => {
    await eventually(async () => assert.deepEqual(await card(launcher), SIGN_IN_FORM));
    await tab(launcher, name);
    for (const [field, value] of Object.entries(typed))
      await launcher.page.locator(`#account [name="${field}"]`).fill(value);
    await launcher.fence();
    const before = launcher.calls.length;

    await launcher.page.locator("#account form button.primary").click();
    const command = name === "Sign in" ? "sign_in" : "sign_up";
    const call = await launcher.next(command);
    assert.deepEqual(call.args, { webUrl: PRODUCTION.web_url, ...sent });
    assert.equal(await launcher.page.locator("#account form button.primary").isDisabled(), true);

    launcher.answers.account = ok(ACCOUNT);
    call.resolve(null);
    await eventually(async () => assert.equal(await launcher.text("#account strong"), "ada_l"));
    assert.deepEqual(launcher.callsSince(before), [
      [command, { webUrl: PRODUCTION.web_url, ...sent }],
      ["account", { webUrl: PRODUCTION.web_url }],
    ]);
  });
}

for (const [what, refusal, shown, marked] of [
  ["a failure naming a field", { error: "Wrong password.", field: "password" }, "Wrong password.",
    { login: null, password: "true" }],
  ["a failure naming no input", { error: "Too many tries.", field: "captcha" }, "Too many tries.",
    { login: null, password: null }],
  ["a text", "The accounts site is unreachable.", "The accounts site is unreachable.",
    { login: null, password: null }],
  ["a number", 42, "Something failed.", { login: null, password: null }],
  ["an empty object", {}, "Something failed.", { login: null, password: null }],
  ["null", null, "Something failed.", { login: null, password: null }],
]) {
  pageTest(`a sign-in refused with ${what} shows "${shown}"`, signedOut, async (launcher) => {
    await eventually(async () => assert.deepEqual(await card(launcher), SIGN_IN_FORM));
    await launcher.page.locator('#account [name="login"]').fill("ada");
    await launcher.page.locator('#account [name="password"]').fill("wrong");
    const submit = launcher.page.locator("#account form button.primary");
    await submit.click();
    (await launcher.next("sign_in")).reject(refusal);

    await eventually(async () => assert.equal(await launcher.text("#account p.error"), shown));
    assert.equal(await launcher.page.locator("#account p.error").isVisible(), true);
    assert.deepEqual(await marks(launcher), marked);
    assert.equal(await submit.isDisabled(), false);
    // What was typed stays, to be corrected.
    assert.deepEqual(await values(launcher), ["ada", "wrong"]);

    // The next try starts unmarked.
    await submit.click();
    const retry = await launcher.next("sign_in");
    assert.deepEqual(await marks(launcher), { login: null, password: null });
    retry.reject("Still wrong.");
    await eventually(async () => assert.equal(await launcher.text("#account p.error"), "Still wrong."));
  });
}

pageTest("a failed check shows why, and Try again checks again", pending, async (launcher) => {
  (await launcher.next("account")).reject("The accounts site is unreachable.");
  await eventually(async () =>
    assert.equal(await launcher.text("#account p.error"), "The accounts site is unreachable."),
  );
  assert.equal(await launcher.text("#account h2"), "Your Velmora account");
  assert.equal(await launcher.text("#retry"), "Try again");

  await launcher.page.locator("#retry").click();
  const check = await launcher.next("account");
  assert.deepEqual(check.args, { webUrl: PRODUCTION.web_url });
  check.resolve(null);
  await eventually(async () => assert.deepEqual(await card(launcher), SIGN_IN_FORM));
});

pageTest("names from the site and from settings show as text, never as markup", () => ({
  settings: ok(settings({ profiles: [{ ...PRODUCTION, name: "<i>Dev</i>" }] })),
  account: ok({ username: "<b>x</b>", email: "<img src=x>@example.org" }),
}), async (launcher) => {
  await eventually(async () => assert.equal(await launcher.text("#account strong"), "<b>x</b>"));
  assert.equal(await launcher.text("#account .email"), "<img src=x>@example.org");
  assert.equal((await launcher.profileList())[0].name, "<i>Dev</i>");
  assert.equal(await launcher.text("#play-title"), "Play on <i>Dev</i>");
  assert.equal(await launcher.page.locator("main b, main img, main i, aside i").count(), 0);
});

pageTest("an account answer for a profile no longer shown is ignored", () => ({
  settings: ok(settings()),
  save_settings: ok(),
}), async (launcher) => {
  const stale = await launcher.next("account");
  await launcher.page.getByRole("button", { name: "Local" }).click();
  (await launcher.next("account")).resolve(null);
  await eventually(async () => assert.deepEqual(await card(launcher), SIGN_IN_FORM));

  stale.resolve(ACCOUNT);
  await launcher.fence();
  await launcher.fence();
  assert.deepEqual(await card(launcher), SIGN_IN_FORM);
  assert.equal(await launcher.page.locator("#play").isDisabled(), true);
});
