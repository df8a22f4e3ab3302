// The play card: the button, the line under the title, and the update's progress.
import assert from "node:assert/strict";

import { ACCOUNT, LOCAL, PRODUCTION, settings } from "./fixtures.mjs";
import { eventually, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const playCard = (launcher) =>
  launcher.page.evaluate(() => ({
    title: document.getElementById("play-title").textContent,
    where: document.getElementById("play-where").textContent,
    button: document.getElementById("play").textContent,
    disabled: document.getElementById("play").disabled,
  }));

// Steps that follow one another closely are drawn once the page's redraw time has passed, which
// passes only as the test moves the page's clock.
const REDRAW_MS = 100;

const progress = async (launcher) => {
  await launcher.page.clock.runFor(REDRAW_MS);
  return launcher.page.evaluate(() => ({
    hidden: document.getElementById("progress").hidden,
    text: document.getElementById("progress-text").textContent,
    // The browser keeps "10.0%" as "10%"; the number is what matters.
    width: parseFloat(document.getElementById("bar-fill").style.width),
    unit: document.getElementById("bar-fill").style.width.replace(/[\d.]/g, ""),
    now: document.querySelector('[role="progressbar"]').getAttribute("aria-valuenow"),
  }));
};

const answers = (account, selected = "production") => () => ({
  settings: ok(settings({ selected })),
  account: ok(account),
});

for (const [profile, account, where] of [
  [PRODUCTION, ACCOUNT, "203.0.113.17:5017"],
  [PRODUCTION, null, "203.0.113.17:5017 - sign in to play"],
  [LOCAL, ACCOUNT, "127.0.0.1:5017 - own client"],
  [LOCAL, null, "127.0.0.1:5017 - own client - sign in to play"],
]) {
  const state = account ? "signed in" : "signed out";
  pageTest(`${profile.name}, ${state}: "${where}"`, answers(account, profile.id), async (launcher) => {
    await eventually(async () => assert.equal(await launcher.text("#account h2, #account strong"),
      account ? ACCOUNT.username : "Your Velmora account"));
    assert.deepEqual(await playCard(launcher), {
      title: "Play on " + profile.name,
      where,
      button: "Play",
      disabled: !account,
    });
  });
}

pageTest("Play is off while the account is being checked", () => ({
  settings: ok(settings()),
}), async (launcher) => {
  const check = await launcher.next("account");
  await eventually(async () => assert.equal(await launcher.text("#play-title"), "Play on Production"));
  assert.equal((await playCard(launcher)).disabled, true);
  check.resolve(ACCOUNT);
  await eventually(async () => assert.equal((await playCard(launcher)).disabled, false));
});

pageTest("Play starts the game, shows Playing for 4 seconds, then is ready again",
  answers(ACCOUNT), async (launcher) => {
    await eventually(async () => assert.equal((await playCard(launcher)).disabled, false));
    await launcher.page.locator("#play").click();
    const play = await launcher.next("play");
    assert.deepEqual(play.args, { profileId: "production" });
    assert.deepEqual(await playCard(launcher), {
      title: "Play on Production",
      where: "203.0.113.17:5017",
      button: "Starting...",
      disabled: true,
    });

    play.resolve(null);
    await eventually(async () => assert.equal(await launcher.text("#play"), "Playing"));
    assert.equal((await playCard(launcher)).disabled, true);
    await launcher.page.clock.runFor(3999);
    assert.equal(await launcher.text("#play"), "Playing");
    await launcher.page.clock.runFor(1);
    assert.deepEqual(await playCard(launcher), {
      title: "Play on Production",
      where: "203.0.113.17:5017",
      button: "Play",
      disabled: false,
    });
    assert.equal(await launcher.page.locator("#play-error").isHidden(), true);
  });

pageTest("a failed start shows why at once and lets the player try again", answers(ACCOUNT),
  async (launcher) => {
    await eventually(async () => assert.equal((await playCard(launcher)).disabled, false));
    const button = launcher.page.locator("#play");
    await button.click();
    (await launcher.next("play")).reject({ error: "The client is missing.", field: "" });

    await eventually(async () => assert.equal(await launcher.text("#play-error"), "The client is missing."));
    assert.equal(await launcher.page.locator("#play-error").isVisible(), true);
    assert.deepEqual(await playCard(launcher), {
      title: "Play on Production",
      where: "203.0.113.17:5017",
      button: "Play",
      disabled: false,
    });

    // Trying again hides the old failure while it starts.
    await button.click();
    const again = await launcher.next("play");
    assert.equal(await launcher.page.locator("#play-error").isHidden(), true);
    again.resolve(null);
    await eventually(async () => assert.equal(await launcher.text("#play"), "Playing"));
  });

for (const [payload, text, width, now] of [
  [{ stage: "downloading", file: "data/a.pak", done: 1234567, total: 12345678 },
    "Downloading data/a.pak - 1.2 MB of 12.3 MB", 10, "10"],
  [{ stage: "downloading", file: "client.exe", done: 1, total: 3 },
    "Downloading client.exe - 0.0 MB of 0.0 MB", 33.3, "33.3"],
  [{ stage: "downloading", file: "empty.bin", done: 0, total: 0 },
    "Downloading empty.bin - 0.0 MB of 0.0 MB", 0, "0"],
  [{ stage: "checking" }, "Checking for updates...", 0, "0"],
  [{ stage: "ready" }, "The game is up to date.", 100, "100"],
]) {
  const amount = payload.total === undefined ? "" : ` ${payload.done} of ${payload.total}`;
  pageTest(`progress "${payload.stage}"${amount} shows "${text}" at ${width}%`,
    answers(null), async (launcher) => {
      await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
      assert.equal((await progress(launcher)).hidden, true);

      assert.equal(await launcher.emit("update", payload), 1);
      assert.deepEqual(await progress(launcher), { hidden: false, text, width, unit: "%", now });
    });
}

pageTest("each update replaces the last one", answers(null), async (launcher) => {
  await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
  await eventually(async () => assert.equal(await launcher.emit("update", { stage: "checking" }), 1));
  await launcher.emit("update", { stage: "downloading", file: "b", done: 500000, total: 1000000 });
  assert.deepEqual(await progress(launcher), {
    hidden: false, text: "Downloading b - 0.5 MB of 1.0 MB", width: 50, unit: "%", now: "50",
  });
  await launcher.emit("update", { stage: "ready" });
  assert.equal((await progress(launcher)).width, 100);
});

pageTest("steps that come within the redraw time are drawn once, as the latest of them",
  answers(null), async (launcher) => {
    await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
    await eventually(async () => assert.equal(await launcher.emit("update", { stage: "checking" }), 1));
    await launcher.emit("update", { stage: "downloading", file: "a", done: 1000000, total: 4000000 });
    await launcher.emit("update", { stage: "downloading", file: "b", done: 2000000, total: 4000000 });
    const shown = () => launcher.text("#progress-text");
    assert.equal(await shown(), "Checking for updates...");
    await launcher.page.clock.runFor(REDRAW_MS - 1);
    assert.equal(await shown(), "Checking for updates...");
    await launcher.page.clock.runFor(1);
    assert.equal(await shown(), "Downloading b - 2.0 MB of 4.0 MB");

    // A step after a quiet spell is drawn at once.
    await launcher.page.clock.runFor(2 * REDRAW_MS);
    await launcher.emit("update", { stage: "ready" });
    assert.equal(await shown(), "The game is up to date.");
  });

pageTest("files downloaded at once each show their own name as their steps come", answers(null),
  async (launcher) => {
    await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
    await eventually(async () => assert.equal(await launcher.emit("update", { stage: "checking" }), 1));
    const steps = [
      ["data/a.pak", 0, "Downloading data/a.pak - 0.0 MB of 4.0 MB", 0],
      ["data/b.pak", 0, "Downloading data/b.pak - 0.0 MB of 4.0 MB", 0],
      ["data/a.pak", 1000000, "Downloading data/a.pak - 1.0 MB of 4.0 MB", 25],
      ["data/c.pak", 1000000, "Downloading data/c.pak - 1.0 MB of 4.0 MB", 25],
      ["data/b.pak", 3000000, "Downloading data/b.pak - 3.0 MB of 4.0 MB", 75],
      ["data/a.pak", 4000000, "Downloading data/a.pak - 4.0 MB of 4.0 MB", 100],
    ];
    for (const [file, done, text, width] of steps) {
      await launcher.emit("update", { stage: "downloading", file, done, total: 4000000 });
      const shown = await progress(launcher);
      assert.equal(shown.text, text);
      assert.equal(shown.width, width);
    }
    await launcher.emit("update", { stage: "ready" });
    assert.equal((await progress(launcher)).text, "The game is up to date.");
  });

// The block tells of one profile's client: another profile's was never checked or downloaded.
pageTest("the progress shows only under the profile whose Play drew it", () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
  save_settings: ok(),
}), async (launcher) => {
  await eventually(async () => assert.equal((await playCard(launcher)).disabled, false));
  await launcher.page.locator("#play").click();
  const play = await launcher.next("play");
  // Each step names the profile whose start it belongs to, as the back end sends it.
  const step = (payload) => launcher.emit("update", { ...payload, profileId: "production" });
  await step({ stage: "checking" });
  await step({ stage: "downloading", file: "a", done: 1000000, total: 2000000 });

  // Chosen while its download runs: the other profile's steps stay out of sight.
  await launcher.page.getByRole("button", { name: "Local" }).click();
  await eventually(async () => assert.equal((await progress(launcher)).hidden, true));
  await step({ stage: "ready" });
  assert.equal((await progress(launcher)).hidden, true);
  play.resolve(null);
  await eventually(async () => assert.equal(await launcher.text("#play"), "Playing"));
  assert.equal((await progress(launcher)).hidden, true);

  // Back on the profile that played, its block is there again, as it last was.
  await launcher.page.getByRole("button", { name: "Production" }).click();
  await eventually(async () => assert.deepEqual(await progress(launcher), {
    hidden: false, text: "The game is up to date.", width: 100, unit: "%", now: "100",
  }));
});

pageTest("Playing gives Play back after 4 s even when the player signed out meanwhile", () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
  sign_out: ok(),
  play: ok(),
}), async (launcher) => {
  await eventually(async () => assert.equal((await playCard(launcher)).disabled, false));
  await launcher.page.locator("#play").click();
  await eventually(async () => assert.equal(await launcher.text("#play"), "Playing"));
  launcher.answers.account = ok(null);
  await launcher.page.locator("#sign-out").click();
  await eventually(async () =>
    assert.equal((await playCard(launcher)).where, "203.0.113.17:5017 - sign in to play"));

  await launcher.page.clock.runFor(4000);
  assert.deepEqual(await playCard(launcher), {
    title: "Play on Production",
    where: "203.0.113.17:5017 - sign in to play",
    button: "Play",
    disabled: false,
  });
});

// A refresh gives Play back to a signed-in player while "Playing" is shown or a start is still
// running, so a second start can overlap the first. Whenever the first one's answer comes, the
// button stays with the second until that one has played and shown "Playing" for its 4 s.
for (const [how, answeredFirst, answer] of [
  ["played before it", true, (call) => call.resolve(null)],
  ["played while it runs", false, (call) => call.resolve(null)],
  ["failed while it runs", false, (call) => call.reject("The client is missing.")],
]) {
  pageTest(`a second Play keeps the button when the first one ${how}`, () => ({
    settings: ok(settings()),
    account: ok(ACCOUNT),
    save_settings: ok(),
  }), async (launcher) => {
    await eventually(async () => assert.equal((await playCard(launcher)).disabled, false));
    const button = launcher.page.locator("#play");
    await button.click();
    const first = await launcher.next("play");
    if (answeredFirst) {
      answer(first);
      await eventually(async () => assert.equal(await launcher.text("#play"), "Playing"));
    }
    // Choosing the current profile again saves and refreshes, which gives Play back.
    await launcher.page.getByRole("button", { name: "Production" }).click();
    await eventually(async () => assert.equal((await playCard(launcher)).disabled, false));
    await button.click();
    const second = await launcher.next("play");
    if (!answeredFirst) answer(first);
    await launcher.fence();

    const starting = {
      title: "Play on Production",
      where: "203.0.113.17:5017",
      button: "Starting...",
      disabled: true,
    };
    await launcher.page.clock.runFor(4000);
    assert.deepEqual(await playCard(launcher), starting);
    assert.equal(await launcher.page.locator("#play-error").isHidden(), true);

    second.resolve(null);
    await eventually(async () => assert.equal(await launcher.text("#play"), "Playing"));
    await launcher.page.clock.runFor(3999);
    assert.deepEqual(await playCard(launcher), { ...starting, button: "Playing" });
    await launcher.page.clock.runFor(1);
    assert.deepEqual(await playCard(launcher), { ...starting, button: "Play", disabled: false });
  });
}
