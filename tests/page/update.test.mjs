// The update under the progress bar: the speed and time-left line as steps come and the clock
// moves, and the Cancel button of a running start.
import assert from "node:assert/strict";

import { ACCOUNT, downloadSettings, settings } from "./fixtures.mjs";
import { eventually, fail, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const MB = 1000000;
const STEP_MS = 100;

// One download as the back end reports it, a step every 100 ms. The page redraws the line once a
// second from the first step on; the later steps fall halfway between two redraws, so that each
// redraw has seen every step made up to its own time and the rates below come out exact.
// `profileId`, when given, names the profile whose start the steps belong to, as the back end
// does.
class Download {
  constructor(launcher, total, profileId) {
    this.launcher = launcher;
    this.total = total;
    this.done = 0;
    this.owner = profileId === undefined ? {} : { profileId };
  }

  step(bytes) {
    this.done += bytes;
    return this.launcher.emit("update", {
      stage: "downloading",
      file: "data/a.pak",
      done: this.done,
      total: this.total,
      ...this.owner,
    });
  }

  // The check, then the first step, carrying `kept` bytes of an earlier, cut download.
  async start(kept = 0) {
    await this.launcher.emit("update", { stage: "checking", ...this.owner });
    await this.step(kept);
    await this.launcher.page.clock.runFor(STEP_MS / 2);
  }

  // `rate` bytes a second for `ms`.
  async run(rate, ms) {
    for (let elapsed = 0; elapsed < ms; elapsed += STEP_MS) {
      await this.step((rate * STEP_MS) / 1000);
      await this.launcher.page.clock.runFor(STEP_MS);
    }
  }
}

// The line's text, or null while it is not shown.
async function speedLine(launcher) {
  const line = launcher.page.locator("#progress-speed");
  return (await line.isVisible()) ? line.textContent() : null;
}

const rateShown = async (launcher) => (await speedLine(launcher))?.split(" - ")[0] ?? null;

async function pageReady(launcher) {
  await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
}

const answers = () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
  save_settings: ok(),
});

// ---- Speed and time left -------------------------------------------------------------------

for (const [rate, total, text] of [
  [10 * MB, 1000 * MB, "10.0 MB/s - about 2 min left"],
  [10 * MB, 90 * MB, "10.0 MB/s - about 5 s left"],
  [850000, 26350000, "850 KB/s - about 25 s left"],
  [999000, 607392000, "999 KB/s - about 10 min left"],
  [1 * MB, 3668 * MB, "1.0 MB/s - about 1 h 1 min left"],
  [2500000, 20000 * MB, "2.5 MB/s - about 2 h 13 min left"],
  // Rounded into the next unit: 57 s left, 3590 s left.
  [1 * MB, 65 * MB, "1.0 MB/s - about 1 min left"],
  [1 * MB, 3598 * MB, "1.0 MB/s - about 1 h 0 min left"],
  [400, 15200, "400 B/s - about 30 s left"],
]) {
  pageTest(`${rate} B/s for 8 s of ${total} B shows "${text}"`, answers, async (launcher) => {
    await pageReady(launcher);
    assert.equal(await launcher.page.locator("#progress").isHidden(), true);
    const download = new Download(launcher, total);
    await download.start();
    await download.run(rate, 8000);
    assert.equal(await speedLine(launcher), text);
  });
}

// From 8 s at one rate to another: 2 s later the window holds 3 s of the old rate and 2 s of the
// new one, 5 s later only the new one.
for (const [before, after, mixed] of [
  [10 * MB, 2 * MB, "6.8 MB/s"],
  [2 * MB, 10 * MB, "5.2 MB/s"],
]) {
  pageTest(`a change from ${before} to ${after} B/s shows in 5 s`, answers, async (launcher) => {
    await pageReady(launcher);
    const download = new Download(launcher, 10000 * MB);
    await download.start();
    await download.run(before, 8000);
    await download.run(after, 2000);
    assert.equal(await rateShown(launcher), mixed);
    await download.run(after, 3000);
    assert.equal(await rateShown(launcher), (after / MB).toFixed(1) + " MB/s");
  });
}

pageTest("a stall shows the rate falling, then \"stalled\", until bytes come again", answers,
  async (launcher) => {
    await pageReady(launcher);
    const download = new Download(launcher, 1000 * MB);
    await download.start();
    await download.run(10 * MB, 8000);
    const shown = [];
    for (let second = 0; second < 5; second++) {
      await launcher.page.clock.runFor(1000);
      shown.push(await speedLine(launcher));
    }
    assert.deepEqual(shown.slice(0, 4).map((text) => text?.split(" - ")[0]),
      ["8.0 MB/s", "6.0 MB/s", "4.0 MB/s", "2.0 MB/s"]);
    assert.equal(shown[4], "stalled");
    // The time left grows as the rate falls: 920 MB at 2 MB/s.
    assert.equal(shown[3], "2.0 MB/s - about 8 min left");

    await download.run(10 * MB, 2000);
    assert.equal(await rateShown(launcher), "4.0 MB/s");
  });

// The speed line each second for six seconds of a download that brings nothing after its first step.
async function linesOfAStuckDownload(launcher) {
  await pageReady(launcher);
  await new Download(launcher, 1000 * MB).start(5 * MB);
  const shown = [];
  for (let second = 1; second <= 6; second++) {
    await launcher.page.clock.runFor(1000);
    shown.push(await speedLine(launcher));
  }
  return shown;
}

pageTest("a download stuck from its first step shows nothing until a whole window passed",
  answers, async (launcher) => {
    // Counted from 1 s in, the window is whole at 6 s.
    assert.deepEqual(await linesOfAStuckDownload(launcher), [null, null, null, null, null, "stalled"]);
  });

// Kept bytes of cut downloads come at once in the first steps; 1 MB/s after them is the rate.
for (const [how, kept, later] of [
  ["the kept bytes of a resumed file's first step", 600 * MB, 0],
  ["the kept bytes of two resumed files' first steps", 600 * MB, 200 * MB],
]) {
  pageTest(`${how} do not pass for speed`, answers, async (launcher) => {
    await pageReady(launcher);
    const download = new Download(launcher, 1000 * MB);
    await download.start(kept);
    await download.run(1 * MB, 300);
    await download.step(later);
    // Past the first redraw, 1 s in: a rate from the first second would count the kept bytes.
    await download.run(1 * MB, 700);
    assert.equal(await speedLine(launcher), null);
    await download.run(1 * MB, 1000);
    const left = Math.round((1000 * MB - kept - later - 2 * MB) / MB / 60);
    assert.equal(await speedLine(launcher), `1.0 MB/s - about ${left} min left`);
  });
}

// A resumed file that fails verification is fetched whole again: its bytes come in while the
// count, which took them from the failed request, holds still at the whole.
pageTest("bytes that come in again show as speed while the count holds still", answers,
  async (launcher) => {
    await pageReady(launcher);
    const total = 4 * MB;
    let received = total;
    const step = () => launcher.emit("update",
      { stage: "downloading", file: "data/a.pak", done: total, total, received });
    await launcher.emit("update", { stage: "checking" });
    await step();
    await launcher.page.clock.runFor(STEP_MS / 2);
    for (let elapsed = 0; elapsed < 8000; elapsed += STEP_MS) {
      received += (1 * MB * STEP_MS) / 1000;
      await step();
      await launcher.page.clock.runFor(STEP_MS);
    }
    assert.equal(await speedLine(launcher), "1.0 MB/s - about 5 s left");
  });

pageTest("the line is hidden while checking, and a new check starts afresh", answers,
  async (launcher) => {
    await pageReady(launcher);
    const first = new Download(launcher, 1000 * MB);
    await launcher.emit("update", { stage: "checking" });
    await launcher.page.clock.runFor(3000);
    assert.equal(await launcher.page.locator("#progress").isVisible(), true);
    assert.equal(await speedLine(launcher), null);
    await first.start();
    await first.run(10 * MB, 3000);
    assert.equal(await rateShown(launcher), "10.0 MB/s");

    await launcher.emit("update", { stage: "checking" });
    assert.equal(await speedLine(launcher), null);
    await launcher.page.clock.runFor(3000);
    assert.equal(await speedLine(launcher), null);

    // Were the first download's samples kept, its 30 MB would count in the new rate.
    const second = new Download(launcher, 1000 * MB);
    await second.start();
    await second.run(2 * MB, 2000);
    assert.equal(await rateShown(launcher), "2.0 MB/s");
  });

// ---- Under a speed cap -------------------------------------------------------------------------

// What the start's read of the download settings answers.
const readAtStart = (outcome) => () => ({ ...answers(), download_settings: outcome });

// 2 MB/s for 8 s of 376 MB: 360 MB left, 3 min.
for (const [what, outcome, text] of [
  ["a cap", ok(downloadSettings({ speed_cap: 2 * MB })), "2.0 MB/s (capped) - about 3 min left"],
  ["a cap far above the rate", ok(downloadSettings({ speed_cap: 50 * MB })),
    "2.0 MB/s (capped) - about 3 min left"],
  ["no cap", ok(downloadSettings()), "2.0 MB/s - about 3 min left"],
  ["settings that cannot be read", fail("The settings file cannot be read."),
    "2.0 MB/s - about 3 min left"],
]) {
  pageTest(`with ${what} read at start the line reads "${text}"`, readAtStart(outcome),
    async (launcher) => {
      await pageReady(launcher);
      const download = new Download(launcher, 376 * MB);
      await download.start();
      await download.run(2 * MB, 8000);
      assert.equal(await speedLine(launcher), text);
    });
}

pageTest("under a cap the line is still empty at first, and a stall still reads \"stalled\"",
  readAtStart(ok(downloadSettings({ speed_cap: 2 * MB }))), async (launcher) => {
    assert.deepEqual(await linesOfAStuckDownload(launcher), [null, null, null, null, null, "stalled"]);
  });

// Saves from the panel while a download runs; the save's answer is `outcome`.
async function saveCap(launcher, choices, outcome) {
  const { page } = launcher;
  if (await page.locator("#downloads").isHidden()) {
    await page.getByRole("button", { name: "Download settings" }).click();
    await eventually(async () => assert.equal(await page.locator("#downloads-save").isEnabled(), true));
  }
  await page.getByLabel("Limit the download speed").setChecked(choices.limit);
  if (choices.mbps) await page.getByLabel("MB/s").fill(choices.mbps);
  await page.locator("#downloads-save").click();
  const save = await launcher.next("save_download_settings");
  if (outcome.ok) save.resolve(outcome.value);
  else save.reject(outcome.value);
  await launcher.fence();
}

pageTest("a saved cap shows on the running download's line, and so does its removal",
  readAtStart(ok(downloadSettings())), async (launcher) => {
    await pageReady(launcher);
    const download = new Download(launcher, 376 * MB);
    await download.start();
    await download.run(2 * MB, 3000);
    assert.equal(await rateShown(launcher), "2.0 MB/s");

    // A refused cap is no cap.
    await saveCap(launcher, { limit: true, mbps: "0.1" },
      fail({ error: "Set a speed cap of at least 0.1 MB/s, or none.", field: "speed_cap" }));
    await download.run(2 * MB, 1000);
    assert.equal(await rateShown(launcher), "2.0 MB/s");

    await saveCap(launcher, { limit: true, mbps: "2" }, ok());
    assert.equal(await rateShown(launcher), "2.0 MB/s (capped)", "at once, not at the next redraw");
    await download.run(2 * MB, 1000);
    assert.equal(await rateShown(launcher), "2.0 MB/s (capped)");

    await saveCap(launcher, { limit: false }, ok());
    assert.equal(await rateShown(launcher), "2.0 MB/s");
    await download.run(2 * MB, 1000);
    assert.equal(await rateShown(launcher), "2.0 MB/s");
  });

// ---- Cancel and the end of an update --------------------------------------------------------

const cancelButton = (launcher) => launcher.page.locator("#cancel-update");

async function choose(launcher, name) {
  await launcher.page.getByRole("button", { name }).click();
  await eventually(async () => assert.equal(await launcher.text("#play-title"), "Play on " + name));
}

// Clicks Play and returns the pending start.
async function startPlay(launcher) {
  const button = launcher.page.locator("#play");
  await eventually(async () => assert.equal(await button.isEnabled(), true));
  await button.click();
  return launcher.next("play");
}

pageTest("Cancel is not offered for an update without a start made here", answers,
  async (launcher) => {
    await pageReady(launcher);
    const download = new Download(launcher, 1000 * MB);
    await download.start();
    await download.run(10 * MB, 2000);
    assert.equal(await launcher.page.locator("#progress").isVisible(), true);
    assert.equal(await cancelButton(launcher).isHidden(), true);
  });

// Whatever ends the update or the start, the line, Cancel and the line's timer go with it: a
// timer left running would redraw the line within the 6 s waited.
for (const [end, finish] of [
  ["the game is up to date", (launcher) => launcher.emit("update", { stage: "ready" })],
  ["the start succeeds", (launcher, play) => play.resolve(null)],
  ["the start fails", (launcher, play) => play.reject({ error: "The client is missing." })],
  ["the update is cancelled", (launcher, play) => play.reject("The update was cancelled.")],
]) {
  pageTest(`when ${end}, the speed line and Cancel are hidden`, answers, async (launcher) => {
    const play = await startPlay(launcher);
    const download = new Download(launcher, 1000 * MB);
    await download.start();
    await download.run(10 * MB, 3000);
    assert.equal(await rateShown(launcher), "10.0 MB/s");
    assert.equal(await cancelButton(launcher).isVisible(), true);

    await finish(launcher, play);
    await eventually(async () => assert.equal(await cancelButton(launcher).isHidden(), true));
    assert.equal(await speedLine(launcher), null);
    await launcher.page.clock.runFor(6000);
    assert.equal(await speedLine(launcher), null);
    assert.equal(await cancelButton(launcher).isHidden(), true);
  });
}

pageTest("Cancel stops the running start's update, also after a visit to another profile",
  answers, async (launcher) => {
    const play = await startPlay(launcher);
    assert.deepEqual(play.args, { profileId: "production" });
    assert.equal(await cancelButton(launcher).isHidden(), true, "no Cancel before the check");
    const download = new Download(launcher, 1000 * MB);
    await download.start();
    await download.run(10 * MB, 2000);
    const bar = await launcher.page.locator(".bar").boundingBox();

    // Under another profile the block, Cancel with it, is out of sight; back on the one that
    // plays, Cancel still stops that profile's update.
    await launcher.page.getByRole("button", { name: "Local" }).click();
    await eventually(async () => assert.equal(await launcher.text("#play-title"), "Play on Local"));
    assert.equal(await cancelButton(launcher).isHidden(), true);
    await launcher.page.getByRole("button", { name: "Production" }).click();
    await eventually(async () =>
      assert.equal(await launcher.text("#play-title"), "Play on Production"));
    await cancelButton(launcher).click();
    const cancel = await launcher.next("cancel_update");
    assert.deepEqual(cancel.args, { profileId: "production" });
    assert.equal(await cancelButton(launcher).isDisabled(), true);
    cancel.resolve(null);
    play.reject("The update was cancelled.");

    await eventually(async () =>
      assert.equal(await launcher.text("#play-error"), "The update was cancelled."));
    assert.equal(await launcher.page.locator("#play-error").isVisible(), true);
    assert.equal(await launcher.text("#play"), "Play");
    assert.equal(await launcher.page.locator("#play").isEnabled(), true);
    assert.equal(await cancelButton(launcher).isHidden(), true);
    assert.equal(await speedLine(launcher), null);
    // Cancel came and went beside the lines under the bar, not beside the bar.
    assert.deepEqual(await launcher.page.locator(".bar").boundingBox(), bar);
  });

pageTest("after a Cancel the stopped download's line is gone until the next start's check",
  answers, async (launcher) => {
    const play = await startPlay(launcher);
    const download = new Download(launcher, 304 * MB);
    await download.start();
    await download.run(10 * MB, 2000);
    const line = launcher.page.locator("#progress-text");
    assert.equal(await line.textContent(), "Downloading data/a.pak - 20.0 MB of 304.0 MB");
    await cancelButton(launcher).click();
    (await launcher.next("cancel_update")).resolve(null);
    play.reject("The update was cancelled.");

    await eventually(async () =>
      assert.equal(await launcher.text("#play-error"), "The update was cancelled."));
    assert.equal(await line.isHidden(), true);
    // The bar stays where the download stopped: the next Play goes on from there.
    assert.equal(await launcher.page.locator(".bar").isVisible(), true);
    await choose(launcher, "Local");
    await choose(launcher, "Production");
    assert.equal(await line.isHidden(), true);

    await startPlay(launcher);
    await launcher.emit("update", { stage: "checking" });
    // Drawn at the latest once the page's redraw time, a tenth of a second, has passed.
    await launcher.page.clock.runFor(100);
    assert.equal(await line.isVisible(), true);
    assert.equal(await line.textContent(), "Checking for updates...");
  });

pageTest("a refused cancel shows why and can be tried again", answers, async (launcher) => {
  await startPlay(launcher);
  await launcher.emit("update", { stage: "checking" });
  await cancelButton(launcher).click();
  (await launcher.next("cancel_update")).reject({ error: "The update cannot be stopped now." });

  await eventually(async () =>
    assert.equal(await launcher.text("#play-error"), "The update cannot be stopped now."));
  assert.equal(await launcher.page.locator("#play-error").isVisible(), true);
  assert.equal(await cancelButton(launcher).isEnabled(), true);
  assert.equal(await cancelButton(launcher).isVisible(), true);
  await cancelButton(launcher).click();
  assert.deepEqual((await launcher.next("cancel_update")).args, { profileId: "production" });
});

// Choosing another profile gives Play back, so a start of another profile can run beside the
// first: each one's steps and Cancel stay under the profile whose Play drew them, whichever of
// them ends first and wherever the player goes meanwhile.
pageTest("the steps and Cancel of overlapping starts stay with their own profiles", answers,
  async (launcher) => {
    const production = await startPlay(launcher);
    const download = new Download(launcher, 1000 * MB, "production");
    await download.start();
    await download.run(10 * MB, 1000);

    await choose(launcher, "Local");
    const local = await startPlay(launcher);
    assert.deepEqual(local.args, { profileId: "local" });
    const underLocal = async () => {
      assert.equal(await launcher.page.locator("#progress").isHidden(), true);
      assert.equal(await cancelButton(launcher).isHidden(), true);
      assert.equal(await speedLine(launcher), null);
    };
    await download.run(10 * MB, 2000);
    await underLocal();
    local.resolve(null);
    await eventually(async () => assert.equal(await launcher.text("#play"), "Playing"));
    await download.run(10 * MB, 1000);
    await underLocal();

    await choose(launcher, "Production");
    await download.run(10 * MB, 1000);
    assert.equal(await launcher.text("#progress-text"),
      "Downloading data/a.pak - 50.0 MB of 1000.0 MB");
    assert.equal(await rateShown(launcher), "10.0 MB/s");
    assert.equal(await cancelButton(launcher).isVisible(), true);
    await cancelButton(launcher).click();
    assert.deepEqual((await launcher.next("cancel_update")).args, { profileId: "production" });
    production.reject("The update was cancelled.");
  });
