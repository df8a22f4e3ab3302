// The checks every page test ends with: they must notice what the shell's policy refuses and
// what the page fails to handle, or a page that breaks under the policy would pass.
import assert from "node:assert/strict";

import { settings } from "./fixtures.mjs";
import { eventually, ok, usePage } from "./harness.mjs";

const { pageTest, server } = usePage();

const quiet = () => ({ settings: ok(settings()), account: ok(null) });

pageTest("the document comes with the shell's policy, and the page script runs under it", quiet,
  async (launcher) => {
    const response = await launcher.page.request.get(server().url);
    const policy = response.headers()["content-security-policy"];
    assert.equal(policy, server().policy);
    assert.match(policy, /connect-src 'none'/);
    const script = await launcher.page.request.get(server().url + "main.js");
    assert.equal(script.headers()["content-security-policy"], undefined);
    assert.equal(script.headers()["content-type"], "text/javascript");
    // The page script filled the list, so it was allowed to run.
    await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
  });

for (const [what, act, expected] of [
  ["an inline script", (page) => page.addScriptTag({ content: "window.ran = true" }).catch(() => {}),
    /content policy violations/],
  ["a request to a site", (page) => page.evaluate(() => fetch("/main.js").catch(() => {})),
    /content policy violations/],
  ["an inline style", (page) => page.evaluate(() =>
    document.body.insertAdjacentHTML("beforeend", '<p style="color: red">x</p>')),
    /content policy violations/],
  ["an uncaught error", (page) => page.evaluate(() => queueMicrotask(() => {
    throw new Error("boom");
  })), /uncaught page errors|unhandled/],
  ["an unhandled rejection", (page) => page.evaluate(() => {
    Promise.reject(new Error("nobody listens"));
  }), /unhandled promise rejections|uncaught page errors/],
]) {
  pageTest(`the checks catch ${what}`, quiet, async (launcher) => {
    await eventually(async () => assert.equal((await launcher.profileList()).length, 2));
    await launcher.assertClean();
    await act(launcher.page);
    await eventually(() => assert.rejects(launcher.assertClean(), expected));
    await launcher.forgetTrouble();
  });
}
