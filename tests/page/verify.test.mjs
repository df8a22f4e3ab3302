// Verify files and Repair on the play card: the check's progress and Cancel, what it found, the
// repair that fetches it, and when the buttons may be used.
import assert from "node:assert/strict";

import { ACCOUNT, LOCAL, PRODUCTION, settings } from "./fixtures.mjs";
import { eventually, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const MB = 1000000;
const REDRAW_MS = 100;

// A second profile with a downloaded client, so that "that profile" can be told from another.
const STAGING = Object.freeze({
  ...PRODUCTION,
  id: "staging",
  name: "Staging",
  address: "198.51.100.4:5017",
});

const answers = (profiles = [PRODUCTION, LOCAL, STAGING]) => () => ({
  settings: ok(settings({ profiles })),
  account: ok(ACCOUNT),
  save_settings: ok(),
});

// What the card offers and tells, once the steps that came have been drawn.
async function card(launcher) {
  await launcher.page.clock.runFor(REDRAW_MS);
  return launcher.page.evaluate(() => {
    const element = (id) => document.getElementById(id);
    const shown = (id) => !element(id).hidden && element(id).offsetParent !== null;
    return {
      verify: shown("verify") ? (element("verify").disabled ? "off" : "on") : "hidden",
      play: element("play").disabled ? "off" : "on",
      progress: shown("progress") ? element("progress-text").textContent : null,
      width: shown("progress") ? parseFloat(element("bar-fill").style.width) : null,
      cancel: shown("cancel-update"),
      result: shown("files") ? element("verify-result").textContent : null,
      repair: shown("repair") ? (element("repair").disabled ? "off" : "on") : "hidden",
      error: shown("play-error") ? element("play-error").textContent : null,
    };
  });
}

const IDLE = {
  verify: "on",
  play: "on",
  progress: null,
  width: null,
  cancel: false,
  result: null,
  repair: "hidden",
  error: null,
};

async function ready(launcher) {
  await eventually(async () => assert.equal(await launcher.page.locator("#play").isEnabled(), true));
}

async function choose(launcher, name) {
  await launcher.page.getByRole("button", { name }).click();
  await eventually(async () => assert.equal(await launcher.text("#play-title"), "Play on " + name));
}

const focused = (launcher) => launcher.page.evaluate(() => document.activeElement?.id || null);

const verifyButton = (launcher) => launcher.page.getByRole("button", { name: "Verify files" });
const repairButton = (launcher) => launcher.page.getByRole("button", { name: "Repair" });

// Clicks Verify files and returns the pending check, its steps under way as the back end sends
// them: the listing's "checking", then the bytes read.
async function startVerify(launcher, read = 0, total = 0) {
  await ready(launcher);
  await verifyButton(launcher).click();
  const call = await launcher.next("verify_files");
  const step = { file: "", received: read, profileId: "production" };
  await launcher.emit("update", { ...step, stage: "checking", done: 0, total: 0 });
  await launcher.emit("update", { ...step, stage: "verifying", done: read, total });
  return call;
}

// ---- The check ------------------------------------------------------------------------------

for (const [read, total, text, width] of [
  [1234567, 12345678, "Verifying files - 1.2 MB of 12.3 MB", 10],
  [12345678, 12345678, "Verifying files - 12.3 MB of 12.3 MB", 100],
  [0, 0, "Verifying files - 0.0 MB of 0.0 MB", 0],
]) {
  pageTest(`a check at ${read} of ${total} bytes shows "${text}" at ${width}%`, answers(),
    async (launcher) => {
      const check = await startVerify(launcher, read, total);
      assert.deepEqual(check.args, { profileId: "production" });
      assert.deepEqual(await card(launcher), {
        ...IDLE,
        verify: "off",
        play: "off",
        progress: text,
        width,
        cancel: true,
      });
      assert.equal(await launcher.page.locator("#progress-speed").isHidden(), true);
      check.resolve({ files: 0, bytes: 0 });
    });
}

// What the check found, and where the focus goes: to Repair when it is offered, else it stays on
// Verify files.
for (const [found, result, repair, focus] of [
  [{ files: 0, bytes: 0 }, "All files are as published.", "hidden", "verify"],
  [{ files: 1, bytes: 500000 }, "1 file to repair, 0.5 MB.", "on", "repair"],
  [{ files: 3, bytes: 1234567 }, "3 files to repair, 1.2 MB.", "on", "repair"],
]) {
  pageTest(`a check that finds ${found.files} files says "${result}"`, answers(),
    async (launcher) => {
      const check = await startVerify(launcher, 2 * MB, 4 * MB);
      check.resolve(found);
      await eventually(async () => assert.equal((await card(launcher)).result, result));
      // The bar of the ended check is gone, and a step of it that trails its answer keeps it so.
      assert.deepEqual(await card(launcher), { ...IDLE, result, repair });
      assert.equal(await focused(launcher), focus);
      await launcher.emit("update", {
        stage: "verifying", file: "", done: 3 * MB, total: 4 * MB, received: 3 * MB,
        profileId: "production",
      });
      assert.deepEqual(await card(launcher), { ...IDLE, result, repair });
      assert.equal(
        await launcher.page.getByRole("status").filter({ hasText: result }).count(), 1);
    });
}

pageTest("a new check takes away the last one's findings while it runs", answers(),
  async (launcher) => {
    (await startVerify(launcher)).resolve({ files: 2, bytes: MB });
    await eventually(async () => assert.equal((await card(launcher)).repair, "on"));
    const again = await startVerify(launcher, MB, 4 * MB);
    const running = await card(launcher);
    assert.equal(running.result, null);
    assert.equal(running.repair, "hidden");
    again.resolve({ files: 0, bytes: 0 });
    await eventually(async () =>
      assert.equal((await card(launcher)).result, "All files are as published."));
  });

pageTest("Cancel stops the check, and the check's refusal shows under Play", answers(),
  async (launcher) => {
    const check = await startVerify(launcher, MB, 8 * MB);
    await launcher.page.locator("#cancel-update").click();
    const cancel = await launcher.next("cancel_update");
    assert.deepEqual(cancel.args, { profileId: "production" });
    cancel.resolve(null);
    check.reject("The check of the files was cancelled.");

    await eventually(async () =>
      assert.equal((await card(launcher)).error, "The check of the files was cancelled."));
    assert.deepEqual(await card(launcher), { ...IDLE, error: "The check of the files was cancelled." });

    // Verify again hides the old failure while it runs.
    const again = await startVerify(launcher);
    assert.equal((await card(launcher)).error, null);
    again.reject({ error: "Cannot reach http://127.0.0.1:5031: connection refused.", field: "" });
    await eventually(async () => assert.equal((await card(launcher)).error,
      "Cannot reach http://127.0.0.1:5031: connection refused."));
  });

// ---- The repair -----------------------------------------------------------------------------

// Finds `files` to repair and clicks Repair; returns the pending repair.
async function startRepair(launcher, files = 2) {
  (await startVerify(launcher)).resolve({ files, bytes: 3 * MB });
  await eventually(async () => assert.equal((await card(launcher)).repair, "on"));
  await repairButton(launcher).click();
  return launcher.next("repair_files");
}

for (const [fetched, result] of [
  [{ files: 2, bytes: 3 * MB }, "2 files repaired, 3.0 MB."],
  [{ files: 1, bytes: 1234567 }, "1 file repaired, 1.2 MB."],
  // The files may have been brought back meanwhile, by a Play or another launcher.
  [{ files: 0, bytes: 0 }, "All files are as published."],
]) {
  pageTest(`a repair that fetched ${fetched.files} files says "${result}"`, answers(),
    async (launcher) => {
      const repair = await startRepair(launcher);
      assert.deepEqual(repair.args, { profileId: "production" });
      const step = (payload) => launcher.emit("update", { ...payload, profileId: "production" });
      await step({ stage: "checking", file: "", done: 0, total: 0, received: 0 });
      // 1 MB/s for 3 s, as a Play's download shows it.
      for (let done = 0; done <= 3 * MB; done += MB / 10) {
        await step({ stage: "downloading", file: "data/a.pak", done, total: 30 * MB, received: done });
        await launcher.page.clock.runFor(REDRAW_MS);
      }
      assert.deepEqual(await card(launcher), {
        ...IDLE,
        verify: "off",
        play: "off",
        progress: "Downloading data/a.pak - 3.0 MB of 30.0 MB",
        width: 10,
        cancel: true,
        result: "2 files to repair, 3.0 MB.",
        repair: "off",
      });
      assert.match(await launcher.text("#progress-speed"), /^[\d.]+ [KM]B\/s - about \d+ s left$/);

      await step({ stage: "ready", file: "", done: 30 * MB, total: 30 * MB, received: 30 * MB });
      repair.resolve(fetched);
      await eventually(async () => assert.equal((await card(launcher)).result, result));
      assert.deepEqual(await card(launcher), {
        ...IDLE,
        progress: "The game is up to date.",
        width: 100,
        result,
      });
      assert.equal(await focused(launcher), "verify");
      assert.equal(await launcher.page.locator("#progress-speed").isHidden(), true);
    });
}

pageTest("a cancelled repair shows why and offers Repair again", answers(), async (launcher) => {
  const repair = await startRepair(launcher, 1);
  await launcher.emit("update", { stage: "checking", profileId: "production" });
  // The block comes back once the page's redraw time has passed.
  await launcher.page.clock.runFor(REDRAW_MS);
  await launcher.page.locator("#cancel-update").click();
  (await launcher.next("cancel_update")).resolve(null);
  repair.reject("The update was cancelled.");

  await eventually(async () =>
    assert.equal((await card(launcher)).error, "The update was cancelled."));
  const after = await card(launcher);
  assert.equal(after.result, "1 file to repair, 3.0 MB.");
  assert.equal(after.repair, "on");
  assert.equal(after.cancel, false);
  assert.equal(after.verify, "on");
  await repairButton(launcher).click();
  assert.deepEqual((await launcher.next("repair_files")).args, { profileId: "production" });
});

// ---- When Verify files is offered -----------------------------------------------------------

for (const [name, ownExe, verify] of [
  ["the downloaded client", "", "on"],
  ["an own client", "C:\\dev\\velmora\\build\\velmora-client.exe", "hidden"],
  ["an own client of blanks only", "  \t", "on"],
]) {
  pageTest(`Verify files with ${name}: ${verify}`, answers([{ ...PRODUCTION, own_exe: ownExe }]),
    async (launcher) => {
      await ready(launcher);
      assert.equal((await card(launcher)).verify, verify);
    });
}

pageTest("Verify files goes when the profile is saved with an own client", answers(),
  async (launcher) => {
    await ready(launcher);
    (await startVerify(launcher)).resolve({ files: 2, bytes: MB });
    await eventually(async () => assert.equal((await card(launcher)).repair, "on"));
    await launcher.fillForm({ own_exe: "/opt/velmora/client" });
    await launcher.page.getByRole("button", { name: "Save" }).click();
    await eventually(async () => assert.equal((await card(launcher)).verify, "hidden"));
    const after = await card(launcher);
    assert.equal(after.result, null);
    assert.equal(after.repair, "hidden");
  });

pageTest("Verify files waits for a running Play of its profile, not another's", answers(),
  async (launcher) => {
    (await startVerify(launcher)).resolve({ files: 2, bytes: MB });
    await eventually(async () => assert.equal((await card(launcher)).repair, "on"));
    await launcher.page.locator("#play").click();
    const play = await launcher.next("play");
    // The start's update brings the files back, so the check's findings go with it.
    assert.deepEqual(await card(launcher), { ...IDLE, verify: "off", play: "off" });

    await choose(launcher, "Staging");
    assert.equal((await card(launcher)).verify, "on");
    await choose(launcher, "Production");
    assert.equal((await card(launcher)).verify, "off");

    play.resolve(null);
    await eventually(async () => assert.equal((await card(launcher)).verify, "on"));
    await verifyButton(launcher).click();
    (await launcher.next("verify_files")).resolve({ files: 0, bytes: 0 });
  });

// Choosing a profile refreshes the card, which gives Play back to a signed-in player: not while
// that profile's files are being checked.
pageTest("Play waits for a check of its profile's files, not another's", answers(),
  async (launcher) => {
    const check = await startVerify(launcher, MB, 2 * MB);
    await choose(launcher, "Staging");
    const elsewhere = await card(launcher);
    assert.equal(elsewhere.play, "on");
    assert.equal(elsewhere.verify, "on");
    assert.equal(elsewhere.progress, null);
    await choose(launcher, "Production");
    const back = await card(launcher);
    assert.equal(back.play, "off");
    assert.equal(back.verify, "off");
    assert.equal(back.progress, "Verifying files - 1.0 MB of 2.0 MB");

    check.resolve({ files: 1, bytes: MB });
    await eventually(async () => assert.equal((await card(launcher)).play, "on"));
    await repairButton(launcher).click();
    const repair = await launcher.next("repair_files");
    assert.equal((await card(launcher)).play, "off");
    repair.reject("The update was cancelled.");
    await eventually(async () => assert.equal((await card(launcher)).play, "on"));
  });
