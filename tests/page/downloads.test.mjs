// The Download settings panel: opened from the side bar, filled from `download_settings` each time
// it opens, and what it sends back with `save_download_settings`.
import assert from "node:assert/strict";

import { ACCOUNT, downloadSettings, settings } from "./fixtures.mjs";
import { eventually, ok, usePage } from "./harness.mjs";

const { pageTest } = usePage();

const MASKED = "http://\u2022\u2022\u2022\u2022@proxy.example:3128";

// Every read of the download settings answers `record`.
const answering = (record) => () => ({
  settings: ok(settings()),
  account: ok(ACCOUNT),
  download_settings: ok(record),
});

// The start's read answers `record`; the panel's wait for the test.
const panelPending = (record = downloadSettings()) => () => {
  let reads = 0;
  return {
    settings: ok(settings()),
    account: ok(ACCOUNT),
    download_settings: () => (reads++ === 0 ? ok(record) : undefined),
  };
};

const opener = (launcher) => launcher.page.locator("#download-settings");
const panel = (launcher) => launcher.page.locator("#downloads");
const saveButton = (launcher) => launcher.page.locator("#downloads-save");
const focusedId = (launcher) => launcher.page.evaluate(() => document.activeElement?.id ?? null);

async function pageReady(launcher) {
  await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
}

// Opens the panel and waits for its form to be filled.
async function openPanel(launcher) {
  await pageReady(launcher);
  await opener(launcher).click();
  await eventually(async () => assert.equal(await saveButton(launcher).isEnabled(), true));
}

// The form as the player sees it: each value, and whether the inputs that depend on a choice can
// be used.
const shown = (launcher) =>
  launcher.page.$eval("#downloads-form", (form) => {
    const { limit, speed_cap, transfers, proxy } = form.elements;
    const chosen = form.querySelector("[name=proxy_mode]:checked");
    return {
      limit: limit.checked,
      mbps: speed_cap.value,
      mbpsEnabled: !speed_cap.disabled,
      transfers: transfers.value,
      proxy: chosen?.labels[0]?.textContent.trim() ?? null,
      url: proxy.value,
      urlEnabled: !proxy.disabled,
    };
  });

// Makes the choices in `choices`, each through the control a player would use.
async function choose(launcher, { limit, mbps, transfers, proxy, url }) {
  const { page } = launcher;
  if (limit !== undefined) await page.getByLabel("Limit the download speed").setChecked(limit);
  if (mbps !== undefined) await page.getByLabel("MB/s").fill(mbps);
  if (transfers !== undefined) await page.getByLabel("Files at once").fill(transfers);
  if (proxy !== undefined) await page.getByRole("radio", { name: proxy }).check();
  if (url !== undefined) await page.getByLabel("Proxy URL").fill(url);
}

const NO_CAP = { limit: false, mbps: "", mbpsEnabled: false };
const NO_PROXY = { proxy: "No proxy", url: "", urlEnabled: false };

// ---- Opening and closing -----------------------------------------------------------------------

pageTest("the side bar opens the panel, its heading and every control labelled",
  answering(downloadSettings()), async (launcher) => {
    await pageReady(launcher);
    assert.equal(await panel(launcher).isHidden(), true);
    assert.equal(await opener(launcher).getAttribute("aria-expanded"), "false");
    await launcher.fence();
    const before = launcher.calls.length;

    await opener(launcher).click();
    await eventually(async () => assert.equal(await saveButton(launcher).isEnabled(), true));
    assert.deepEqual(launcher.callsSince(before), [["download_settings", {}]]);
    assert.equal(await panel(launcher).isVisible(), true);
    assert.equal(await opener(launcher).getAttribute("aria-expanded"), "true");
    assert.equal(await launcher.page.getByRole("region", { name: "Download settings" })
      .locator("h2").textContent(), "Download settings");
    assert.equal(await focusedId(launcher), "speed-limit");
    assert.deepEqual(
      await launcher.page.$$eval("#downloads input", (inputs) =>
        inputs.map((input) => [
          input.id,
          [...input.labels].map((label) => label.textContent.trim()),
          input.closest("fieldset")?.querySelector("legend")?.textContent ?? null,
        ])),
      [
        ["speed-limit", ["Limit the download speed"], null],
        ["speed-cap", ["MB/s"], null],
        ["transfers", ["Files at once"], null],
        ["proxy-none", ["No proxy"], "Proxy"],
        ["proxy-system", ["The system's proxy"], "Proxy"],
        ["proxy-manual", ["This proxy:"], "Proxy"],
        ["proxy-url", ["Proxy URL"], "Proxy"],
      ],
    );
    assert.equal(await launcher.text("#downloads-status"), "");
  });

for (const [what, record, form] of [
  ["no cap and no proxy", downloadSettings(), { ...NO_CAP, transfers: "8", ...NO_PROXY }],
  ["a cap of 2.5 MB/s", downloadSettings({ speed_cap: 2500000, transfers: 3 }),
    { limit: true, mbps: "2.5", mbpsEnabled: true, transfers: "3", ...NO_PROXY }],
  ["the system's proxy", downloadSettings({ transfers: 32, proxy: "system" }),
    { ...NO_CAP, transfers: "32", proxy: "The system's proxy", url: "", urlEnabled: false }],
  ["a proxy with masked credentials",
    downloadSettings({ speed_cap: 100000, transfers: 1, proxy: MASKED }),
    { limit: true, mbps: "0.1", mbpsEnabled: true, transfers: "1", proxy: "This proxy:", url: MASKED,
      urlEnabled: true }],
]) {
  pageTest(`the panel shows ${what}`, answering(record), async (launcher) => {
    await openPanel(launcher);
    assert.deepEqual(await shown(launcher), form);
  });
}

pageTest("the panel shows the record read as it opens, not what was read at start",
  panelPending(downloadSettings({ speed_cap: 2500000 })), async (launcher) => {
    await pageReady(launcher);
    await opener(launcher).click();
    const read = await launcher.next("download_settings");
    assert.equal(await saveButton(launcher).isDisabled(), true, "nothing to save before the read");
    read.resolve(downloadSettings({ transfers: 4, proxy: "system" }));
    await eventually(async () => assert.equal(await saveButton(launcher).isEnabled(), true));
    assert.deepEqual(await shown(launcher),
      { ...NO_CAP, transfers: "4", proxy: "The system's proxy", url: "", urlEnabled: false });
  });

pageTest("a read that fails as the panel opens says why and offers no Save",
  panelPending(), async (launcher) => {
    await pageReady(launcher);
    await opener(launcher).click();
    (await launcher.next("download_settings")).reject("The settings file cannot be read.");
    await eventually(async () =>
      assert.equal(await launcher.text("#downloads-status"), "The settings file cannot be read."));
    assert.equal(await saveButton(launcher).isDisabled(), true);
  });

for (const [how, close] of [
  ["Close", (launcher) => launcher.page.getByRole("button", { name: "Close" }).click()],
  ["Escape", (launcher) => launcher.page.keyboard.press("Escape")],
]) {
  pageTest(`${how} closes the panel; it opens again with what is stored`,
    answering(downloadSettings({ transfers: 6 })), async (launcher) => {
      await openPanel(launcher);
      await choose(launcher, { transfers: "20", proxy: "The system's proxy" });
      await close(launcher);
      assert.equal(await panel(launcher).isHidden(), true);
      assert.equal(await opener(launcher).getAttribute("aria-expanded"), "false");
      assert.equal(await focusedId(launcher), "download-settings");
      await launcher.fence();
      const before = launcher.calls.length;

      await opener(launcher).click();
      await eventually(async () =>
        assert.deepEqual(launcher.callsSince(before), [["download_settings", {}]]));
      await eventually(async () => assert.equal((await shown(launcher)).transfers, "6"));
      assert.deepEqual(await shown(launcher), { ...NO_CAP, transfers: "6", ...NO_PROXY });
    });
}

pageTest("the side bar entry closes the open panel, and Escape does nothing more once closed",
  answering(downloadSettings()), async (launcher) => {
    await openPanel(launcher);
    await opener(launcher).click();
    assert.equal(await panel(launcher).isHidden(), true);
    await launcher.fence();
    const before = launcher.calls.length;
    await launcher.page.keyboard.press("Escape");
    await launcher.fence();
    assert.deepEqual(launcher.callsSince(before), []);
    assert.equal(await panel(launcher).isHidden(), true);
  });

// ---- Saving ----------------------------------------------------------------------------------

for (const [what, stored, choices, sent] of [
  ["a cap and fewer files at once", downloadSettings(), { limit: true, mbps: "2.5", transfers: "4" },
    { speed_cap: 2500000, transfers: 4, proxy: "" }],
  // 4.1 × 1,000,000 is 4099999.9999999995 in floating point.
  ["a cap of 4.1 MB/s, in whole bytes", downloadSettings(), { limit: true, mbps: "4.1" },
    { speed_cap: 4100000, transfers: 8, proxy: "" }],
  ["the cap unchecked", downloadSettings({ speed_cap: 2500000 }), { limit: false },
    { speed_cap: 0, transfers: 8, proxy: "" }],
  ["the system's proxy", downloadSettings(), { proxy: "The system's proxy" },
    { speed_cap: 0, transfers: 8, proxy: "system" }],
  ["a proxy typed, without the spaces around it", downloadSettings({ proxy: "system" }),
    { proxy: "This proxy:", url: "  socks5h://127.0.0.1:1080 " },
    { speed_cap: 0, transfers: 8, proxy: "socks5h://127.0.0.1:1080" }],
  ["a masked proxy left as it came", downloadSettings({ transfers: 16, proxy: MASKED }), {},
    { speed_cap: 0, transfers: 16, proxy: MASKED }],
  ["no proxy instead of a masked one", downloadSettings({ speed_cap: 700000, proxy: MASKED }),
    { proxy: "No proxy" }, { speed_cap: 700000, transfers: 8, proxy: "" }],
]) {
  pageTest(`saving sends ${what}, then says "Saved."`, answering(stored), async (launcher) => {
    await openPanel(launcher);
    await choose(launcher, choices);
    await saveButton(launcher).click();
    const save = await launcher.next("save_download_settings");
    assert.deepEqual(save.args, { settings: sent });
    assert.equal(await saveButton(launcher).isDisabled(), true);
    assert.equal(await launcher.text("#downloads-status"), "");

    save.resolve(null);
    await eventually(async () => assert.equal(await launcher.text("#downloads-status"), "Saved."));
    assert.equal(await saveButton(launcher).isEnabled(), true);
    assert.equal(await panel(launcher).isVisible(), true);
  });
}

pageTest("the panel can be opened, filled and saved from the keyboard",
  answering(downloadSettings()), async (launcher) => {
    const { keyboard } = launcher.page;
    await pageReady(launcher);
    await opener(launcher).focus();
    await keyboard.press("Enter");
    await eventually(async () => assert.equal(await saveButton(launcher).isEnabled(), true));
    assert.equal(await focusedId(launcher), "speed-limit");
    await keyboard.press("Space");
    await keyboard.press("Tab");
    assert.equal(await focusedId(launcher), "speed-cap");
    await keyboard.type("1.5");
    await keyboard.press("Tab");
    assert.equal(await focusedId(launcher), "transfers");
    await keyboard.press("Backspace");
    await keyboard.type("12");
    await keyboard.press("Tab");
    assert.equal(await focusedId(launcher), "proxy-none");
    await keyboard.press("ArrowDown");
    await keyboard.press("ArrowDown");
    await keyboard.press("Tab");
    assert.equal(await focusedId(launcher), "proxy-url");
    await keyboard.type("http://proxy.example:3128");
    await keyboard.press("Enter");
    const save = await launcher.next("save_download_settings");
    assert.deepEqual(save.args.settings,
      { speed_cap: 1500000, transfers: 12, proxy: "http://proxy.example:3128" });
    save.resolve(null);
    await eventually(async () => assert.equal(await launcher.text("#downloads-status"), "Saved."));
  });

const FIELDS = {
  speed_cap: { input: "speed-cap", error: "speed-cap-error" },
  transfers: { input: "transfers", error: "transfers-error" },
  proxy: { input: "proxy-url", error: "proxy-error" },
};

// Each input's aria-invalid and aria-describedby, and each field error line shown.
const marks = (launcher) =>
  launcher.page.$eval("#downloads", (card) => ({
    marked: [...card.querySelectorAll("input")]
      .filter((input) => input.hasAttribute("aria-invalid") || input.hasAttribute("aria-describedby"))
      .map((input) => [input.id, input.getAttribute("aria-invalid"),
        input.getAttribute("aria-describedby")]),
    errors: [...card.querySelectorAll("p.error")].filter((error) => !error.hidden)
      .map((error) => [error.id, error.textContent]),
  }));

for (const [field, text, choices] of [
  ["speed_cap", "Set a speed cap of at least 0.1 MB/s, or none.", { limit: true, mbps: "0.1" }],
  ["transfers", "Choose from 1 to 32 files at once.", { transfers: "32" }],
  ["proxy", "Give the proxy as http://, https:// or socks5h:// and its host.",
    { proxy: "This proxy:", url: "http://" }],
]) {
  pageTest(`a refusal naming ${field} is shown at its field, which takes the focus`,
    answering(downloadSettings()), async (launcher) => {
      const { input, error } = FIELDS[field];
      await openPanel(launcher);
      await choose(launcher, choices);
      await saveButton(launcher).click();
      (await launcher.next("save_download_settings")).reject({ error: text, field });

      await eventually(async () => assert.equal(await focusedId(launcher), input));
      assert.deepEqual(await marks(launcher),
        { marked: [[input, "true", error]], errors: [[error, text]] });
      assert.equal(await launcher.page.locator("#" + error).isVisible(), true);
      assert.equal(await launcher.text("#downloads-status"), "");
      assert.equal(await saveButton(launcher).isEnabled(), true);

      // The next try starts unmarked.
      await saveButton(launcher).click();
      const retry = await launcher.next("save_download_settings");
      assert.deepEqual(await marks(launcher), { marked: [], errors: [] });
      retry.resolve(null);
      await eventually(async () => assert.equal(await launcher.text("#downloads-status"), "Saved."));
    });
}

for (const [what, refusal, text] of [
  ["a text", "The settings file cannot be written.", "The settings file cannot be written."],
  ["a failure naming no field of the panel", { error: "Too many changes.", field: "name" },
    "Too many changes."],
  ["null", null, "Something failed."],
]) {
  pageTest(`a save refused with ${what} says "${text}" in the status line`,
    answering(downloadSettings()), async (launcher) => {
      await openPanel(launcher);
      await saveButton(launcher).click();
      (await launcher.next("save_download_settings")).reject(refusal);
      await eventually(async () => assert.equal(await launcher.text("#downloads-status"), text));
      assert.deepEqual(await marks(launcher), { marked: [], errors: [] });
      assert.equal(await saveButton(launcher).isEnabled(), true);
    });
}
