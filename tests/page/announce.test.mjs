// What a screen reader is told. WebKitGTK, read over AT-SPI, tells of a live region only when an
// element is added to it: a text changed in place, or written again the same, goes unheard. The
// page's script writes each announcement as a new element; these tests watch the regions for
// added nodes as the page's MutationObserver sees them.
import assert from "node:assert/strict";

import { ACCOUNT, PRODUCTION, downloadSettings, settings } from "./fixtures.mjs";
import { eventually, fail, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const REDRAW_MS = 100;

// Starts recording what is added to the region: an element as its text, a bare text node (which
// WebKitGTK does not tell of) marked as such. Returns a reader of the record.
async function listen(launcher, selector) {
  await launcher.page.evaluate((selector) => {
    const heard = [];
    (window.__heard ??= {})[selector] = heard;
    new MutationObserver((records) => {
      for (const { addedNodes } of records) {
        for (const node of addedNodes) {
          heard.push(node.nodeType === Node.ELEMENT_NODE ? node.textContent : `text node "${node.data}"`);
        }
      }
    }).observe(document.querySelector(selector), { childList: true });
  }, selector);
  return async () => {
    await launcher.fence();
    return launcher.page.evaluate((selector) => window.__heard[selector], selector);
  };
}

const playReady = (launcher) =>
  eventually(async () => assert.equal(await launcher.page.locator("#play").isEnabled(), true));

// ---- The status lines: each telling is a new element, whatever was there before ----------------

for (const { what, region, answers, act, told } of [
  {
    what: "a second Save of the profile",
    region: "#saved",
    answers: { save_settings: ok() },
    act: async (launcher) => {
      await launcher.page.locator("#profile-form button.primary").click();
      await eventually(async () => assert.equal(await launcher.text("#saved"), "Saved."));
      await launcher.page.locator("#profile-form button.primary").click();
    },
    told: ["Saved.", "Saved."],
  },
  {
    // Nothing comes between the two: the same text is written over itself.
    what: "a second refused Delete",
    region: "#saved",
    answers: { settings: ok(settings({ profiles: [PRODUCTION] })) },
    act: async (launcher) => {
      await launcher.page.locator("#delete-profile").click();
      await launcher.page.locator("#delete-profile").click();
    },
    told: ["Keep at least one profile.", "Keep at least one profile."],
  },
  {
    what: "a second Save of the download settings",
    region: "#downloads-status",
    answers: { download_settings: ok(downloadSettings()), save_download_settings: ok() },
    act: async (launcher) => {
      await launcher.page.locator("#download-settings").click();
      const save = launcher.page.locator("#downloads-save");
      await eventually(async () => assert.equal(await save.isEnabled(), true));
      await save.click();
      await eventually(async () => assert.equal(await launcher.text("#downloads-status"), "Saved."));
      await save.click();
    },
    told: ["Saved.", "Saved."],
  },
  {
    what: "a second check that finds the same",
    region: "#verify-result",
    answers: { verify_files: ok({ files: 2, bytes: 1500000 }) },
    act: async (launcher) => {
      const verify = launcher.page.locator("#verify");
      await verify.click();
      await eventually(async () => assert.equal(await verify.isEnabled(), true));
      await verify.click();
    },
    told: ["2 files to repair, 1.5 MB.", "2 files to repair, 1.5 MB."],
  },
  {
    what: "a second failed start",
    region: "#play-error",
    answers: { play: fail("The client is missing.") },
    act: async (launcher) => {
      await launcher.page.locator("#play").click();
      await playReady(launcher);
      await launcher.page.locator("#play").click();
    },
    told: ["The client is missing.", "The client is missing."],
  },
  {
    // The alert is still shown when the second refusal is told in it.
    what: "a second refused Cancel",
    region: "#play-error",
    answers: { cancel_update: fail("The update cannot be stopped now.") },
    act: async (launcher) => {
      await launcher.page.locator("#play").click();
      await launcher.emit("update", { stage: "checking" });
      await launcher.page.clock.runFor(REDRAW_MS);
      const cancel = launcher.page.locator("#cancel-update");
      await cancel.click();
      await eventually(async () => assert.equal(await launcher.page.locator("#play-error").isVisible(), true));
      await eventually(async () => assert.equal(await cancel.isEnabled(), true));
      await cancel.click();
    },
    told: ["The update cannot be stopped now.", "The update cannot be stopped now."],
  },
]) {
  pageTest(`${what} is told in ${region} as a new element`, () => ({
    settings: ok(settings()),
    account: ok(ACCOUNT),
    save_settings: ok(),
    ...answers,
  }), async (launcher) => {
    await playReady(launcher);
    const heard = await listen(launcher, region);
    await act(launcher);
    await eventually(async () => assert.deepEqual(await heard(), told));
  });
}

// A second refusal while the first is still shown: a new element, as the first was.
pageTest("a second refused sign-in is told in the account card's error as a new element", () => ({
  settings: ok(settings()),
  account: ok(null),
  sign_in: fail({ error: "Wrong password.", field: "password" }),
}), async (launcher) => {
  const submit = launcher.page.locator("#account button.primary");
  await eventually(async () => assert.equal(await submit.isEnabled(), true));
  const heard = await listen(launcher, "#account-error");
  await launcher.page.locator('#account [name="login"]').fill("ada");
  await launcher.page.locator('#account [name="password"]').fill("wrong");
  await submit.click();
  await eventually(async () => assert.equal(await submit.isEnabled(), true));
  await submit.click();
  await eventually(async () => assert.deepEqual(await heard(), ["Wrong password.", "Wrong password."]));
});

// ---- The play card's update: told sparingly in a line of its own --------------------------------

pageTest("the progress line, which changes at every step, is in no live region", () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
}), async (launcher) => {
  await playReady(launcher);
  const live = '[aria-live], [role="status"], [role="alert"], [role="log"], [role="marquee"], [role="timer"]';
  for (const selector of ["#progress-text", "#progress-speed"]) {
    assert.equal(await launcher.page.$eval(selector, (line, live) => line.closest(live)?.id ?? null, live),
      null, selector);
  }
  // The play card's own line is, and stays shown while the progress block is hidden.
  assert.equal(await launcher.page.$eval("#play-status",
    (line) => line.getAttribute("role") + (line.closest("[hidden]") ? " hidden" : "")), "status");
});

const TOTAL = 30800000;

// `count` steps of a count from 0 to TOTAL bytes, evenly.
const stepsOf = (count) => Array.from({ length: count + 1 }, (_, i) => Math.round((TOTAL * i) / count));

const ALL_TENTHS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];

// What the play card's line tells of a run, in order: its checking and the start of its count in
// the progress line's words, then the tenths crossed (`tenths`), each once, in the bar's words
// ("40%, 12.3 MB of 30.8 MB").
function checkTold(told, first, tenths = ALL_TENTHS) {
  assert.equal(told[0], "Checking for updates...");
  assert.equal(told[1], first);
  const counted = told.slice(2).filter((text) => /^\d+%/.test(text));
  assert.deepEqual(counted.map((text) => {
    const [, percent] = /^(\d+)%, [\d.]+ MB of 30\.8 MB$/.exec(text) ?? [];
    assert.ok(percent !== undefined, text);
    return Math.floor(Number(percent) / 10);
  }), tenths, JSON.stringify(told));
}

for (const [steps, how, tenths] of [
  [stepsOf(250), "250 small steps"],
  [stepsOf(100), "steps of 1%"],
  // Two steps fall in some tenths, none in others.
  [stepsOf(14), "steps of 7%"],
  // Each crosses two tenths or three, and is told once.
  [stepsOf(4), "steps of 25%", [2, 5, 7, 10]],
]) {
  pageTest(`a download in ${how} is told at its start, each tenth and its end`, () => ({
    settings: ok(settings()),
    account: ok(ACCOUNT),
  }), async (launcher) => {
    await playReady(launcher);
    const heard = await listen(launcher, "#play-status");
    await launcher.page.locator("#play").click();
    await launcher.emit("update", { stage: "checking" });
    for (const done of steps) {
      await launcher.emit("update", { stage: "downloading", file: "data/a.pak", done, total: TOTAL });
    }
    await launcher.emit("update", { stage: "ready" });
    const told = await heard();
    checkTold(told, "Downloading data/a.pak - 0.0 MB of 30.8 MB", tenths);
    assert.equal(told.at(-1), "The game is up to date.");
    assert.ok(told.length <= 13, JSON.stringify(told));
    if (steps.length === 101) assert.ok(told.includes("40%, 12.3 MB of 30.8 MB"), JSON.stringify(told));
  });
}

pageTest("a check of the files is told at its start and each tenth; its finding in its own line",
  () => ({ settings: ok(settings()), account: ok(ACCOUNT) }), async (launcher) => {
    await playReady(launcher);
    const heard = await listen(launcher, "#play-status");
    await launcher.page.locator("#verify").click();
    const check = await launcher.next("verify_files");
    const step = { file: "", profileId: "production", total: TOTAL };
    await launcher.emit("update", { ...step, stage: "checking", done: 0, total: 0 });
    for (const done of stepsOf(50)) await launcher.emit("update", { ...step, stage: "verifying", done });
    check.resolve({ files: 0, bytes: 0 });
    await eventually(async () => assert.equal(await launcher.text("#verify-result"), "All files are as published."));
    const told = await heard();
    checkTold(told, "Verifying files - 0.0 MB of 30.8 MB");
    assert.equal(told.length, 12, JSON.stringify(told));
  });

pageTest("each start is told from its checking on, even after a failed one", () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
}), async (launcher) => {
  await playReady(launcher);
  const heard = await listen(launcher, "#play-status");
  for (let start = 0; start < 2; start++) {
    await launcher.page.locator("#play").click();
    const call = await launcher.next("play");
    await launcher.emit("update", { stage: "checking" });
    call.reject("The update server cannot be reached.");
    await playReady(launcher);
  }
  assert.deepEqual(await heard(), ["Checking for updates...", "Checking for updates..."]);
});

pageTest("another profile's update is not told", () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
}), async (launcher) => {
  await playReady(launcher);
  const heard = await listen(launcher, "#play-status");
  await launcher.emit("update", { stage: "checking", profileId: "local" });
  for (const done of stepsOf(20)) {
    await launcher.emit("update",
      { stage: "downloading", file: "data/a.pak", done, total: TOTAL, profileId: "local" });
  }
  assert.deepEqual(await heard(), []);
});

// ---- The bar's value text --------------------------------------------------------------------

pageTest("the bar's value text follows the steps", () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
}), async (launcher) => {
  await playReady(launcher);
  const bar = launcher.page.getByRole("progressbar", { name: "Download progress" });
  for (const [step, text] of [
    [{ stage: "checking" }, "Checking for updates..."],
    [{ stage: "downloading", file: "data/a.pak", done: 0, total: 0 }, "0%, 0.0 MB of 0.0 MB"],
    [{ stage: "downloading", file: "data/a.pak", done: 12300000, total: TOTAL }, "40%, 12.3 MB of 30.8 MB"],
    [{ stage: "downloading", file: "data/b.pak", done: 290000, total: 1000000 }, "29%, 0.3 MB of 1.0 MB"],
    [{ stage: "downloading", file: "data/b.pak", done: TOTAL, total: TOTAL }, "100%, 30.8 MB of 30.8 MB"],
    [{ stage: "ready" }, "The game is up to date."],
  ]) {
    await launcher.emit("update", step);
    await launcher.page.clock.runFor(REDRAW_MS);
    assert.equal(await bar.getAttribute("aria-valuetext"), text, JSON.stringify(step));
  }
  await launcher.page.locator("#verify").click();
  await launcher.emit("update", { stage: "checking", profileId: "production" });
  await launcher.emit("update",
    { stage: "verifying", file: "", done: 1234567, total: 12345678, profileId: "production" });
  await launcher.page.clock.runFor(REDRAW_MS);
  assert.equal(await bar.getAttribute("aria-valuetext"), "10%, 1.2 MB of 12.3 MB");
});
