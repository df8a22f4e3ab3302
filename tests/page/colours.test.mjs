// Colours that tell something: an empty input's hint, dimmed so that it does not pass for a value,
// and a high-contrast theme (Windows' forced colours, which Chromium emulates), which paints every
// background alike and every border in the text's colour, so that the page must draw what tells a
// state apart in colours of the theme's own.
import assert from "node:assert/strict";

import { ACCOUNT, downloadSettings, settings } from "./fixtures.mjs";
import { eventually, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const REDRAW_MS = 100;

const answers = (account) => () => ({
  settings: ok(settings()),
  account: ok(account),
  download_settings: ok(downloadSettings()),
});

async function forced(launcher) {
  await launcher.page.emulateMedia({ forcedColors: "active" });
  // Away from every control, whose hover look is not what is tested.
  await launcher.page.mouse.move(0, 0);
}

// The lines drawn round an element, as the theme leaves them: each side's border and the outline,
// left out where they are drawn in nothing.
const lines = (launcher, selector) =>
  launcher.page.$eval(selector, (element) => {
    const style = getComputedStyle(element);
    const drawn = (width, kind, colour) =>
      parseFloat(width) > 0 && kind !== "none" && kind !== "hidden" && !/rgba\(.*, 0\)$/.test(colour)
        ? `${width} ${kind} ${colour}` : null;
    const sides = ["top", "right", "bottom", "left"].map((side) =>
      drawn(style[`border-${side}-width`], style[`border-${side}-style`], style[`border-${side}-color`]));
    return {
      border: sides,
      outline: drawn(style.outlineWidth, style.outlineStyle, style.outlineColor),
      background: style.backgroundColor,
    };
  });

pageTest("a placeholder is in the dimmed colour, not in a value's", answers(ACCOUNT), async (launcher) => {
  await eventually(async () => assert.equal(await launcher.page.locator("#sign-out").isVisible(), true));
  const [hint, value, dim] = await launcher.page.evaluate(() => {
    const input = document.querySelector("#profile-form [name=own_exe]");
    return [
      getComputedStyle(input, "::placeholder").color,
      getComputedStyle(input).color,
      getComputedStyle(document.getElementById("play-where")).color,
    ];
  });
  assert.equal(hint, dim);
  assert.notEqual(hint, value);
});

pageTest("the progress fill is of another colour than its track", answers(ACCOUNT), async (launcher) => {
  await eventually(async () => assert.equal(await launcher.page.locator("#play").isEnabled(), true));
  await forced(launcher);
  await launcher.emit("update", { stage: "downloading", file: "data/a.pak", done: 12300000, total: 30800000 });
  await launcher.page.clock.runFor(REDRAW_MS);
  const [fill, track] = await launcher.page.evaluate(() =>
    ["#bar-fill", ".bar"].map((selector) => getComputedStyle(document.querySelector(selector)).backgroundColor));
  assert.notEqual(fill, track);
  assert.doesNotMatch(fill, /, 0\)$/, "the fill is painted");
  // The track's edge shows where the fill would end.
  assert.ok((await lines(launcher, ".bar")).border.every(Boolean));
});

// Each chosen thing beside one that is not: the chosen one has a line of a colour the other lacks.
for (const { what, account, reach, chosen, other } of [
  { what: "the chosen tab", account: null, chosen: "#account-tab-in", other: "#account-tab-up" },
  {
    what: "the current profile",
    account: ACCOUNT,
    chosen: "#profiles li:nth-child(1) button",
    other: "#profiles li:nth-child(2) button",
  },
  {
    what: "Download settings while its panel is open",
    account: ACCOUNT,
    chosen: "#download-settings",
    other: "#new-profile",
    reach: async (launcher) => {
      await launcher.page.locator("#download-settings").focus();
      await launcher.page.keyboard.press("Enter");
      await eventually(async () =>
        assert.equal(await launcher.page.locator("#downloads-save").isEnabled(), true));
    },
  },
]) {
  pageTest(`${what} is framed or underlined apart from the others`, answers(account), async (launcher) => {
    await eventually(async () =>
      assert.equal(await launcher.page.locator(account ? "#sign-out" : "#account-tab-up").isVisible(), true));
    await forced(launcher);
    await reach?.(launcher);
    const [mine, theirs] = [await lines(launcher, chosen), await lines(launcher, other)];
    const colours = ({ border, outline }) => new Set([...border, outline].filter(Boolean).map((line) =>
      line.replace(/^\S+ \S+ /, "")));
    const own = [...colours(mine)].filter((colour) => !colours(theirs).has(colour));
    assert.ok(own.length > 0, `${chosen} ${JSON.stringify(mine)} beside ${other} ${JSON.stringify(theirs)}`);
  });
}

pageTest("Download settings is framed only while its panel is open", answers(ACCOUNT), async (launcher) => {
  await eventually(async () => assert.equal(await launcher.page.locator("#sign-out").isVisible(), true));
  await forced(launcher);
  const closed = await lines(launcher, "#download-settings");
  await launcher.page.locator("#download-settings").focus();
  await launcher.page.keyboard.press("Enter");
  await eventually(async () => assert.equal(await launcher.page.locator("#downloads-save").isEnabled(), true));
  const open = await lines(launcher, "#download-settings");
  assert.notDeepEqual(open, closed);
  await launcher.page.keyboard.press("Escape");
  await eventually(async () => assert.equal(await launcher.page.locator("#downloads").isHidden(), true));
  await launcher.page.locator("#new-profile").focus();
  assert.deepEqual(await lines(launcher, "#download-settings"), closed);
});

// Play, Save and the account's submit are drawn on their colour alone, which the theme takes away.
for (const [account, selectors] of [
  [null, ["#account form button.primary", "#play", "#profile-form button.primary"]],
  [ACCOUNT, ["#play", "#profile-form button.primary"]],
]) {
  pageTest(`primary buttons have a border in the theme, ${account ? "signed in" : "signed out"}`,
    answers(account), async (launcher) => {
      await eventually(async () =>
        assert.equal(await launcher.page.locator(account ? "#sign-out" : "#account-tab-up").isVisible(), true));
      await forced(launcher);
      for (const selector of selectors) {
        const { border, background } = await lines(launcher, selector);
        assert.ok(border.every((line) => line !== null && !line.endsWith(background)),
          `${selector}: ${JSON.stringify(border)} on ${background}`);
      }
    });
}

// The border takes no room: nothing moves when the theme comes on.
pageTest("the theme's borders move nothing", answers(ACCOUNT), async (launcher) => {
  await eventually(async () => assert.equal(await launcher.page.locator("#play").isEnabled(), true));
  const places = () => launcher.page.evaluate(() =>
    ["#verify", "#play-where", "#delete-profile", "#profile-form", "main > .card:last-child"].map((selector) => {
      const { left, top, width, height } = document.querySelector(selector).getBoundingClientRect();
      return `${selector} ${left},${top} ${width}x${height}`;
    }));
  const before = await places();
  await forced(launcher);
  assert.deepEqual(await places(), before);
});
