// The page zoomed to 200% in the smallest window: the window's 820x560 is then a CSS viewport of
// 410x280, and 490x320 is a window a little larger; 640x400 is one zoomed less. Nothing may scroll sideways or stick out of its
// card, and no word of a button or heading may be broken to fit; at the normal size the page keeps
// its two-column form and the play card's single row.
import assert from "node:assert/strict";

import { ACCOUNT, LOCAL, PRODUCTION, downloadSettings, settings } from "./fixtures.mjs";
import { eventually, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const REDRAW_MS = 100;

const playReady = (launcher) =>
  eventually(async () => assert.equal(await launcher.page.locator("#play").isEnabled(), true));

// What a narrow page must not do, as found in it: each fault a line. `words`: whether each word of
// a button or heading must be whole, which a word longer than the line cannot be.
const faults = (launcher, words = true) =>
  launcher.page.evaluate((words) => {
    const found = [];
    const shown = (element) => element.getClientRects().length > 0;
    for (const element of [document.documentElement, document.body, document.querySelector("main")]) {
      if (element.scrollWidth > element.clientWidth) {
        found.push(`${element.tagName} scrolls sideways: ${element.scrollWidth} > ${element.clientWidth}`);
      }
    }
    const name = (element) =>
      `${element.tagName.toLowerCase()}${element.id ? "#" + element.id : ""} "${element.textContent.trim()}"`;
    for (const control of document.querySelectorAll("input, button")) {
      const box = control.closest(".card, aside");
      if (!shown(control) || control.closest(".unseen")) continue;
      const inner = box.getBoundingClientRect();
      const own = control.getBoundingClientRect();
      if (own.left < inner.left - 0.5 || own.right > inner.right + 0.5) {
        found.push(`${name(control)} sticks out of its card: ${own.left}-${own.right} in ${inner.left}-${inner.right}`);
      }
    }
    // Each word on one line: a Range over it has its boxes on a single line.
    for (const element of document.querySelectorAll("button, h2, .brand")) {
      if (!shown(element) || !words) continue;
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        for (const { 0: word, index } of text.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(text, index);
          range.setEnd(text, index + word.length);
          const tops = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
          if (tops.size > 1) found.push(`${name(element)}: "${word}" is broken over ${tops.size} lines`);
        }
      }
      if (element.scrollWidth > element.clientWidth + 1) {
        found.push(`${name(element)} is narrower than its words: ${element.scrollWidth} > ${element.clientWidth}`);
      }
    }
    return found;
  }, words);

// A profile and an account error whose texts hold long words: a long URL wraps inside its card.
const LONG = Object.freeze({
  ...PRODUCTION,
  id: "long",
  name: "Staging",
  address: "gateway-of-the-staging-cluster-in-the-north.velmora.example:5017",
  web_url: "https://accounts.staging-cluster-in-the-north.velmora.example/launcher",
});

const STATES = [
  {
    state: "signed out",
    answers: { account: ok(null) },
    reach: async (launcher) => {
      await eventually(async () => assert.equal(await launcher.page.locator("#account-tab-up").isVisible(), true));
    },
  },
  {
    state: "signed out, creating an account",
    answers: { account: ok(null) },
    reach: async (launcher) => {
      await launcher.page.locator("#account-tab-up").click();
    },
  },
  {
    state: "signed in, a start downloading with Cancel",
    answers: {},
    reach: async (launcher) => {
      await playReady(launcher);
      await launcher.page.locator("#play").click();
      await launcher.emit("update", { stage: "checking" });
      await launcher.emit("update",
        { stage: "downloading", file: "data/a.pak", done: 12300000, total: 30800000 });
      await launcher.page.clock.runFor(REDRAW_MS);
      await eventually(async () => assert.equal(await launcher.page.locator("#cancel-update").isVisible(), true));
    },
  },
  {
    state: "signed in, a check's finding with Repair",
    answers: { verify_files: ok({ files: 3, bytes: 1234567 }) },
    reach: async (launcher) => {
      await playReady(launcher);
      await launcher.page.locator("#verify").click();
      await eventually(async () => assert.equal(await launcher.page.locator("#repair").isVisible(), true));
    },
  },
  {
    state: "download settings open with a field error",
    answers: {
      download_settings: ok(downloadSettings({ proxy: "http://proxy.example:3128" })),
      save_download_settings: {
        ok: false,
        value: { error: "The proxy must be http://, https://, socks5:// or socks5h://.", field: "proxy" },
      },
    },
    reach: async (launcher) => {
      await playReady(launcher);
      await launcher.page.locator("#download-settings").click();
      const save = launcher.page.locator("#downloads-save");
      await eventually(async () => assert.equal(await save.isEnabled(), true));
      await save.click();
      await eventually(async () => assert.equal(await launcher.page.locator("#proxy-error").isVisible(), true));
    },
  },
  {
    state: "long words: a profile's address and site, an account error naming its URL",
    words: false,
    answers: {
      settings: ok(settings({ profiles: [LONG, LOCAL], selected: "long" })),
      account: {
        ok: false,
        value: `Cannot reach ${LONG.web_url}/api/v1/account-status-of-the-player: timed out.`,
      },
    },
    reach: async (launcher) => {
      await eventually(async () => assert.equal(await launcher.page.locator("#retry").isVisible(), true));
    },
  },
];

// 640x400: the side bar still full, where the play card's buttons leave its title little room.
for (const [width, height] of [[410, 280], [490, 320], [640, 400]]) {
  for (const { state, answers, reach, words } of STATES) {
    pageTest(`at ${width}x${height}, ${state}: nothing scrolls sideways, sticks out or breaks a word`,
      () => ({ settings: ok(settings()), account: ok(ACCOUNT), save_settings: ok(), ...answers }),
      async (launcher) => {
        await launcher.page.setViewportSize({ width, height });
        await reach(launcher);
        assert.deepEqual(await faults(launcher, words), []);
      });
  }
}

// A word longer than its line wraps where it must, at the normal size too.
pageTest("at 820x560 a long address and URL wrap inside the side bar and their cards", () => ({
  settings: ok(settings({ profiles: [LONG, LOCAL], selected: "long" })),
  account: { ok: false, value: `Cannot reach ${LONG.web_url}/api/v1/account-status-of-the-player: timed out.` },
}), async (launcher) => {
  await launcher.page.setViewportSize({ width: 820, height: 560 });
  await eventually(async () => assert.equal(await launcher.page.locator("#retry").isVisible(), true));
  assert.deepEqual(await faults(launcher, false), []);
});

// The normal size keeps its layout: fields two by two, and the play card's title, Verify files
// and Play on one row.
pageTest("at 820x560 the profile form has two columns and the play card one row", () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
}), async (launcher) => {
  await launcher.page.setViewportSize({ width: 820, height: 560 });
  await playReady(launcher);
  const boxes = await launcher.page.evaluate(() =>
    ["#profile-form [name=name]", "#profile-form [name=web_url]", "#play-title", "#verify", "#play"]
      .map((selector) => document.querySelector(selector).getBoundingClientRect())
      .map(({ left, right, top, bottom }) => ({ left, right, middle: (top + bottom) / 2 })));
  const [name, site, title, verify, play] = boxes;
  assert.equal(name.middle, site.middle, "Name and Accounts site side by side");
  assert.ok(name.right < site.left);
  assert.ok(title.right < verify.left && verify.right < play.left, JSON.stringify(boxes));
  assert.ok(Math.abs(verify.middle - play.middle) < 1, JSON.stringify(boxes));
  assert.deepEqual(await faults(launcher), []);
});
