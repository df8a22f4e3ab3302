// axe-core's WCAG 2.0 and 2.1 A and AA rules, in each state the page can be in. A violation is
// mended in the page; the one rule turned off, in forced colours alone, says why.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import { ACCOUNT, downloadSettings, settings } from "./fixtures.mjs";
import { eventually, fail, ok, usePage } from "./harness.mjs";

// axe goes in as an inline script, which the page's content policy refuses, as it should: these
// tests alone run with the policy bypassed. Every other test file keeps it, and checks it.
const { pageTest } = usePage({ bypassCSP: true });

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
const REDRAW_MS = 100;

// The violations, each as its rule and the elements it found. The page's clock stands still, so
// it is moved on while axe works, in case axe waits on a timer. `rules` turns rules off.
async function violations(launcher, rules = {}) {
  const { page } = launcher;
  await page.addScriptTag({ content: axeSource });
  await page.evaluate(([tags, rules]) => {
    window.__axe = window.axe.run(document, { runOnly: { type: "tag", values: tags }, rules })
      .then(({ violations }) => violations.map(({ id, nodes }) =>
        `${id}: ${nodes.map(({ target, failureSummary }) => `${target.join(" ")} (${failureSummary})`).join("; ")}`));
  }, [TAGS, rules]);
  for (;;) {
    const found = await page.evaluate(() => Promise.race([window.__axe, null]));
    if (found) return found;
    await page.clock.runFor(REDRAW_MS);
  }
}

const visible = (launcher, selector) =>
  eventually(async () => assert.equal(await launcher.page.locator(selector).isVisible(), true));
const enabled = (launcher, selector) =>
  eventually(async () => assert.equal(await launcher.page.locator(selector).isEnabled(), true));

async function startDownload(launcher) {
  await enabled(launcher, "#play");
  await launcher.page.locator("#play").click();
  await launcher.emit("update", { stage: "checking" });
  await launcher.emit("update", { stage: "downloading", file: "data/a.pak", done: 12300000, total: 30800000 });
  await launcher.page.clock.runFor(REDRAW_MS);
  await visible(launcher, "#cancel-update");
}

async function openDownloads(launcher) {
  await enabled(launcher, "#play");
  await launcher.page.locator("#download-settings").click();
  await enabled(launcher, "#downloads-save");
}

// Under forced colours the theme, not the page, chooses every colour, and axe cannot read them:
// Chromium reports -webkit-text-fill-color, which axe takes for the text's colour, at the page's own
// light text while the background it reports is the theme's, so every text fails against white
// although the screen shows the theme's black. The colours test checks what the theme must show.
const FORCED = { "color-contrast": { enabled: false } };

const STATES = [
  {
    state: "signed out, signing in",
    account: null,
    reach: (launcher) => visible(launcher, "#account-tab-in"),
  },
  {
    state: "signed out, creating an account",
    account: null,
    reach: async (launcher) => {
      await visible(launcher, "#account-tab-up");
      await launcher.page.locator("#account-tab-up").click();
    },
  },
  {
    state: "an account error marking an input",
    account: null,
    answers: { sign_in: fail({ error: "Wrong password.", field: "password" }) },
    reach: async (launcher) => {
      await visible(launcher, "#account-tab-in");
      await launcher.page.locator('#account [name="login"]').fill("ada");
      await launcher.page.locator('#account [name="password"]').fill("secret-1");
      await launcher.page.locator("#account form button.primary").click();
      await visible(launcher, "#account-error");
    },
  },
  {
    state: "required fields marked after an empty submit",
    account: null,
    reach: async (launcher) => {
      await visible(launcher, "#account-tab-in");
      await launcher.page.locator("#account form button.primary").click();
      await launcher.page.locator('#profile-form [name="name"]').fill("");
      await launcher.page.locator("#profile-form button.primary").click();
    },
  },
  {
    state: "the account check failed",
    answers: { account: fail("The accounts site cannot be reached.") },
    reach: (launcher) => visible(launcher, "#retry"),
  },
  { state: "signed in", reach: (launcher) => enabled(launcher, "#play") },
  {
    state: "no profiles",
    answers: { settings: ok(settings({ profiles: [], selected: "" })) },
    reach: (launcher) => visible(launcher, "#new-profile"),
  },
  { state: "a download running, with Cancel", reach: startDownload },
  {
    state: "a play error",
    answers: { play: fail("The client is missing.") },
    reach: async (launcher) => {
      await enabled(launcher, "#play");
      await launcher.page.locator("#play").click();
      await visible(launcher, "#play-error");
    },
  },
  {
    state: "a check's finding, with Repair",
    answers: { verify_files: ok({ files: 3, bytes: 1234567 }) },
    reach: async (launcher) => {
      await enabled(launcher, "#play");
      await launcher.page.locator("#verify").click();
      await visible(launcher, "#repair");
    },
  },
  { state: "the download settings open", reach: openDownloads },
  {
    state: "the download settings with field errors",
    answers: { save_download_settings: fail({ error: "Give 1 to 32 files.", field: "transfers" }) },
    // The back end's refusal of one field, then the browser's of an empty one.
    reach: async (launcher) => {
      await openDownloads(launcher);
      await launcher.page.getByLabel("Files at once").fill("12");
      await launcher.page.locator("#downloads-save").click();
      await visible(launcher, "#transfers-error");
      await launcher.page.getByLabel("This proxy:").check();
      await launcher.page.locator("#downloads-save").click();
      assert.equal(await launcher.page.getByLabel("Proxy URL").getAttribute("aria-invalid"), "true");
    },
  },
  {
    state: "at 490x320, a download running",
    reach: async (launcher) => {
      await launcher.page.setViewportSize({ width: 490, height: 320 });
      await startDownload(launcher);
    },
  },
  {
    state: "at 490x320, the download settings open",
    reach: async (launcher) => {
      await launcher.page.setViewportSize({ width: 490, height: 320 });
      await openDownloads(launcher);
    },
  },
  {
    state: "in forced colours, signed out",
    account: null,
    rules: FORCED,
    reach: async (launcher) => {
      await launcher.page.emulateMedia({ forcedColors: "active" });
      await visible(launcher, "#account-tab-in");
    },
  },
  {
    state: "in forced colours, a download running",
    rules: FORCED,
    reach: async (launcher) => {
      await launcher.page.emulateMedia({ forcedColors: "active" });
      await startDownload(launcher);
    },
  },
];

for (const { state, account = ACCOUNT, answers, reach, rules } of STATES) {
  pageTest(`axe finds no violation: ${state}`, () => ({
    settings: ok(settings()),
    account: ok(account),
    save_settings: ok(),
    download_settings: ok(downloadSettings()),
    ...answers,
  }), async (launcher) => {
    await reach(launcher);
    assert.deepEqual(await violations(launcher, rules), []);
  });
}
