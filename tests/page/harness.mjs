// Drives the launcher's page in Debian's Chromium as the shell shows it: the page served by
// velmora-page-server through the shell's own delivery rules and headers, and a scripted
// stand-in for the shell's bridge.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { get } from "node:http";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
// CTest names the build's program; by hand the release build's is used.
const pageServer =
  process.env.VELMORA_PAGE_SERVER ??
  path.join(root, "build/release/tools/pageserve/velmora-page-server");
// VELMORA_PAGE_DIR serves another copy of the page, e.g. a deliberately broken one, to check
// that these tests notice.
const pageDir = process.env.VELMORA_PAGE_DIR;

// One answer, on a connection of its own so that none is left open when the server stops.
function fetchWhole(url) {
  return new Promise((resolve, reject) => {
    get(url, { agent: false }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ headers: response.headers, body: Buffer.concat(chunks) }));
      response.on("error", reject);
    }).on("error", reject);
  });
}

// Starts the page server and waits for the URL it names; it ends when its input does.
function startServer() {
  const server = spawn(pageServer, pageDir ? ["--dir", pageDir] : [], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const ended = new Promise((resolve) => {
    server.once("exit", (code, signal) => resolve(`ended (${signal ?? code})`));
    server.once("error", (error) =>
      resolve(`${error.message}: build velmora-page-server or set VELMORA_PAGE_SERVER`),
    );
  });
  const url = new Promise((resolve, reject) => {
    ended.then((why) => reject(new Error(`${pageServer}: ${why} before naming its URL`)));
    createInterface({ input: server.stdout }).once("line", resolve);
  });
  const close = () => {
    server.stdin.end();
    return ended;
  };
  return { url, close };
}

// The policy the page runs under is the one the server sends with the document; it must allow
// the very script the server serves, by its hash.
async function documentPolicy(url) {
  const policy = (await fetchWhole(url)).headers["content-security-policy"];
  const script = (await fetchWhole(url + "main.js")).body;
  const hash = createHash("sha256").update(script).digest("base64");
  const scriptSources = policy
    ?.split(";")
    .map((directive) => directive.trim().split(" "))
    .find(([name]) => name === "script-src");
  assert.ok(scriptSources?.includes(`'sha256-${hash}'`), `the document's policy: ${policy}`);
  return policy;
}

export async function servePage() {
  const server = startServer();
  try {
    const url = await server.url;
    return { url, policy: await documentPolicy(url), close: server.close };
  } catch (error) {
    await server.close();
    throw error;
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Outcomes of a command, for answer tables.
export const ok = (value = null) => ({ ok: true, value });
export const fail = (value) => ({ ok: false, value });

const FENCE = "\u0000fence";

// Runs in the page before its scripts, in place of what the shell injects. Every invocation
// goes to Node (window.__velmoraHost), which records it and answers it from the test's script,
// now or later. It also keeps what the test must find empty: policy violations and unhandled
// promise rejections.
function installBridge() {
  const handlers = new Map();
  const seen = { violations: [], rejections: [] };
  document.addEventListener(
    "securitypolicyviolation",
    (event) =>
      seen.violations.push(
        `${event.violatedDirective} refused ${event.blockedURI || "inline"}` +
          ` at ${event.sourceFile}:${event.lineNumber}`,
      ),
    true,
  );
  window.addEventListener("unhandledrejection", (event) =>
    seen.rejections.push(String(event.reason?.stack ?? event.reason)),
  );
  Object.defineProperty(window, "__velmoraTest", {
    value: Object.freeze({
      seen,
      emit(event, payload) {
        const listeners = [...(handlers.get(event) ?? [])];
        for (const handler of listeners) handler({ event, payload });
        return listeners.length;
      },
    }),
  });
  window.__velmora = Object.freeze({
    invoke(cmd, args) {
      // The shell's channel carries JSON; anything that does not survive it must not matter.
      const sent = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
      return window
        .__velmoraHost(cmd, sent)
        .then((outcome) => (outcome.ok ? outcome.value : Promise.reject(outcome.value)));
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
  });
}

// Retries a check until it passes, for page changes that follow an answer asynchronously. The
// limit only keeps a broken page from hanging the run; no check depends on how fast it is.
export async function eventually(check, limitMs = 5000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 15));
    }
  }
}

// One page with its own bridge script.
export class Launcher {
  constructor(page, answers) {
    this.page = page;
    this.answers = answers;
    this.calls = []; // {cmd, args}, in the order the page made them
    this.pendingCalls = [];
    this.waiters = [];
    this.fences = [];
    this.pageErrors = [];
    this.consoleErrors = [];
    page.on("pageerror", (error) => this.pageErrors.push(String(error.stack ?? error)));
    page.on("console", (message) => {
      if (message.type() === "error") this.consoleErrors.push(message.text());
    });
  }

  host(cmd, args) {
    if (cmd === FENCE) {
      this.fences.shift()?.();
      return ok();
    }
    this.calls.push({ cmd, args });
    const answer = this.answers[cmd];
    const outcome = typeof answer === "function" ? answer(args) : answer;
    if (outcome) return outcome;
    return new Promise((settle) => {
      const call = {
        cmd,
        args,
        resolve: (value) => settle(ok(value)),
        reject: (value) => settle(fail(value)),
      };
      const waiter = this.waiters.findIndex((w) => w.cmd === cmd);
      if (waiter >= 0) this.waiters.splice(waiter, 1)[0].take(call);
      else this.pendingCalls.push(call);
    });
  }

  // The oldest unanswered call of `cmd` (waiting for it), for the test to answer.
  next(cmd, limitMs = 5000) {
    const index = this.pendingCalls.findIndex((call) => call.cmd === cmd);
    if (index >= 0) return Promise.resolve(this.pendingCalls.splice(index, 1)[0]);
    return new Promise((resolve, reject) => {
      const waiter = { cmd, take: (call) => (clearTimeout(timer), resolve(call)) };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`the page made no "${cmd}" call; calls: ${JSON.stringify(this.calls)}`));
      }, limitMs);
      this.waiters.push(waiter);
    });
  }

  // Returns once every call the page made before now has been recorded: bridge calls reach
  // Node in order, so a call made from the test after them arrives last.
  async fence() {
    const arrived = new Promise((resolve) => this.fences.push(resolve));
    await this.page.evaluate((fence) => window.__velmora.invoke(fence), FENCE);
    await arrived;
  }

  // Calls recorded from `from` on, as [cmd, args] pairs.
  callsSince(from) {
    return this.calls.slice(from).map(({ cmd, args }) => [cmd, args]);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__velmoraTest.emit(e, p), [event, payload]);
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  async assertClean() {
    const seen = await this.page.evaluate(() => window.__velmoraTest.seen);
    assert.deepEqual(seen.violations, [], "content policy violations");
    assert.deepEqual(seen.rejections, [], "unhandled promise rejections");
    assert.deepEqual(this.pageErrors, [], "uncaught page errors");
    assert.deepEqual(this.consoleErrors, [], "console errors");
  }

  // For tests of these checks themselves, once they have seen the trouble they caused.
  async forgetTrouble() {
    await this.page.evaluate(() => {
      window.__velmoraTest.seen.violations.length = 0;
      window.__velmoraTest.seen.rejections.length = 0;
    });
    this.pageErrors.length = 0;
    this.consoleErrors.length = 0;
  }
}

// The fixed moment the page's clock shows; timers run only when a test moves the clock.
export const NOW = Date.UTC(2026, 0, 2, 3, 4, 5, 678);

// Sets up one browser and one server for the test file; `pageTest` runs a test on a fresh page
// and fails it on any policy violation or page error, even if its own checks passed.
// `contextOptions` go to each test's browser context.
export function usePage(contextOptions = {}) {
  let browser;
  let server;
  before(async () => {
    server = await servePage();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  async function open(context, answers) {
    const page = await context.newPage();
    // A missing element fails in seconds, not after the default half minute.
    page.setDefaultTimeout(5000);
    const launcher = new Launcher(page, answers);
    await page.exposeFunction("__velmoraHost", (cmd, args) => launcher.host(cmd, args));
    await page.addInitScript(installBridge);
    await page.clock.install({ time: NOW - 1000 });
    await page.clock.pauseAt(NOW);
    await page.goto(server.url);
    return launcher;
  }

  // `options` go to node:test, e.g. {todo: "why"} for a known fault of the page.
  function pageTest(name, answers, body, options = {}) {
    test(name, options, async () => {
      const context = await browser.newContext(contextOptions);
      try {
        const launcher = await open(context, typeof answers === "function" ? answers() : answers);
        await body(launcher);
        await launcher.fence();
        await launcher.assertClean();
      } finally {
        await context.close();
      }
    });
  }

  return { pageTest, server: () => server };
}

// ---- What the tests read off the page ------------------------------------------------------

Launcher.prototype.profileList = function () {
  return this.page.$$eval("#profiles li button", (buttons) =>
    buttons.map((button) => ({
      name: button.firstChild?.textContent ?? "",
      address: button.querySelector("small")?.textContent ?? null,
      current: button.getAttribute("aria-current"),
    })),
  );
};

Launcher.prototype.form = function () {
  return this.page.$eval("#profile-form", (form) => ({
    name: form.elements.name.value,
    web_url: form.elements.web_url.value,
    address: form.elements.address.value,
    own_exe: form.elements.own_exe.value,
    log: form.elements.log.checked,
    connect: form.elements.connect.checked,
  }));
};

// Types into the profile form; `values` may name any of its fields.
Launcher.prototype.fillForm = async function (values) {
  for (const [name, value] of Object.entries(values)) {
    const input = this.page.locator(`#profile-form [name="${name}"]`);
    if (typeof value === "boolean") await input.setChecked(value);
    else await input.fill(value);
  }
};
