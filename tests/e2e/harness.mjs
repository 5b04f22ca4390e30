// Runs the real launcher on a temporary folder and drives the page in headless Chromium.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const LAUNCHER = process.env.CORVIA_LAUNCHER || "";
export const SHOTS = process.env.CORVIA_E2E_SHOTS || path.join(os.tmpdir(), "corvia-e2e-shots");
const DEADLINE = 30000;

const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// Polls `condition` until it gives a true value, which is returned.
export async function waitUntil(condition, what, timeout = DEADLINE) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Writes a tree given as {name: text | Buffer | {subtree}} under `root`.
export function writeTree(root, tree) {
  fs.mkdirSync(root, { recursive: true });
  for (const [name, value] of Object.entries(tree)) {
    const target = path.join(root, name);
    if (typeof value === "string" || Buffer.isBuffer(value)) fs.writeFileSync(target, value);
    else writeTree(target, value);
  }
}

const SERVICE_PROGRAM = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "service", "corvia-service");

// The devservice (the service stand-in) on a free loopback port, scripted through its test hooks.
export class DevService {
  // `flags`: more of the program's settings, say ["--signup", "open"].
  async start(flags = []) {
    this.base = tempDir("corvia-e2e-devservice-");
    const portFile = path.join(this.base, "port");
    const out = fs.openSync(path.join(this.base, "output"), "a");
    this.process = spawn("/usr/bin/python3", [SERVICE_PROGRAM, "--test-hooks", "--host", "127.0.0.1", "--port", "0",
                                              "--port-file", portFile, "--data-dir", path.join(this.base, "data"), ...flags],
                         { stdio: ["ignore", out, out] });
    fs.closeSync(out);
    this.exited = once(this.process, "exit");
    const port = await waitUntil(() => {
      if (this.process.exitCode !== null) throw new Error("devservice exited\n" + fs.readFileSync(path.join(this.base, "output"), "utf8"));
      return fs.existsSync(portFile) && fs.readFileSync(portFile, "utf8");
    }, "the devservice to listen");
    this.origin = "http://127.0.0.1:" + port;
    return this;
  }

  async call(method, apiPath, payload) {
    const init = payload === undefined ? { method } : { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(payload) };
    const response = await fetch(this.origin + apiPath, init);
    const body = await response.json();
    assert.ok(response.ok, apiPath + ": " + JSON.stringify(body));
    return body;
  }

  // Queues answers for `apiPath`, each {status, body or text, headers, delay}, one per request.
  script(apiPath, ...answers) { return this.call("POST", "/__test__/answers", { path: apiPath, answers }); }

  // The requests the service received for `apiPath`, oldest first.
  async requests(apiPath) { return (await this.call("GET", "/__test__/requests?path=" + encodeURIComponent(apiPath))).requests; }

  reset() { return this.call("POST", "/__test__/reset"); }

  // The address that signs a browser in (as `email`, the device's owner or guest) and then
  // opens `pagePath` of the service.
  signedIn(pagePath, { deviceId, email = "user@corvia.test", name = "Test user", role = "owner" } = {}) {
    const query = new URLSearchParams({ email, name, role, next: pagePath });
    if (deviceId) query.set("device_id", deviceId);
    return `${this.origin}/__test__/signin?${query}`;
  }

  async close() {
    if (this.process.exitCode === null) {
      this.process.kill("SIGTERM");
      await this.exited;
    }
    fs.rmSync(this.base, { recursive: true, force: true });
  }
}

export class Launcher {
  // `program`: the launcher to run (by default the build's); `prefix`: a command it runs under;
  // `env`: more of its environment.
  constructor(folder, service, { program = LAUNCHER, prefix = [], env = {} } = {}) {
    Object.assign(this, { service, program, prefix, extraEnv: env });
    this.base = tempDir("corvia-e2e-");
    this.folder = folder;
    this.appdir = path.join(this.base, "app");
    for (const dir of ["home", "app", "bin"]) fs.mkdirSync(path.join(this.base, dir), { recursive: true });
    // A stand-in for xdg-open, so that nothing opens a real browser.
    fs.writeFileSync(path.join(this.base, "bin", "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
    fs.writeFileSync(path.join(this.appdir, "folder.txt"), folder);
    this.process = null;
  }

  async start() {
    if (!this.program) throw new Error("CORVIA_LAUNCHER (the launcher binary) is not set");
    fs.rmSync(path.join(this.appdir, "port.txt"), { force: true });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("CORVIA_") && k !== "LD_PRELOAD"));
    Object.assign(env, {
      HOME: path.join(this.base, "home"),
      CORVIA_APPDIR: this.appdir,
      CORVIA_NO_AUTOSTART: "1",
      // Any free port (port.txt names it); a restart asks for the same one, so an open page finds it again.
      CORVIA_FILES_PORT: String(this.port || 0),
      CORVIA_SERVICE_ORIGIN: this.service.origin,
      PATH: path.join(this.base, "bin") + ":" + (process.env.PATH || "/usr/bin:/bin"),
    });
    const err = fs.openSync(path.join(this.base, "stderr"), "a");
    Object.assign(env, this.extraEnv);
    const [command, ...args] = [...this.prefix, this.program, "--login"];
    this.process = spawn(command, args, { env, cwd: this.base, stdio: ["ignore", err, err] });
    fs.closeSync(err);
    this.exited = once(this.process, "exit");
    await waitUntil(async () => {
      if (this.process.exitCode !== null) throw new Error("launcher exited\n" + this.diagnostics());
      const port = Number(fs.readFileSync(path.join(this.appdir, "port.txt"), { encoding: "utf8", flag: "a+" }).trim());
      if (!port) return false;
      try {
        return (await fetch(`http://127.0.0.1:${port}/`)).ok && (this.port = port);
      } catch {
        return false;
      }
    }, "the launcher to serve");
    return this;
  }

  get url() { return `http://127.0.0.1:${this.port}/`; }

  diagnostics() {
    const read = (file) => { try { return fs.readFileSync(file, "utf8").slice(-3000); } catch { return ""; } };
    return "launcher.log:\n" + read(path.join(this.appdir, "launcher.log")) + "\nstderr:\n" + read(path.join(this.base, "stderr"));
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null) return;
    this.process.kill("SIGTERM");
    await this.exited;
  }
}

// A fresh Chromium profile with one page whose console errors and page errors are collected.
export async function openBrowser({ width = 1280, height = 800, colorScheme = "light", hasTouch = false, args = [] } = {}) {
  const profile = tempDir("corvia-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
    viewport: { width, height },
    colorScheme,
    hasTouch,
    acceptDownloads: true,
  });
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  page.on("console", (message) => { if (message.type() === "error") problems.push("console: " + message.text()); });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  return {
    context, page, problems,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), animations: "disabled" });
}

// The names of the drawn rows, in order (`page` of either driver, or a frame).
export function rowNames(page) {
  return page.evaluate(() => [...document.querySelectorAll("#rows .row .name")].map((node) => node.textContent));
}

// Runs `body` with an open browser, then fails on any console or page error that `allow` (a
// pattern) does not excuse; the browser is closed in any case.
export async function checked(browser, body, allow) {
  try {
    await body(browser);
    assert.deepEqual(browser.problems.filter((problem) => !(allow && allow.test(problem))), []);
  } finally {
    await browser.close();
  }
}

// The page of `session` in a fresh browser (options as for openBrowser, plus `allow`), for `body`.
export async function withPage(session, options, body) {
  if (typeof options === "function") [options, body] = [{}, options];
  const { allow, ...browserOptions } = options;
  await checked(await openPage(session, browserOptions), body, allow);
}

// Waits until the drawn rows are exactly `names`, in order.
export async function expectRows(page, names) {
  const want = JSON.stringify(names);
  let seen = "";
  try {
    await waitUntil(async () => (seen = JSON.stringify(await rowNames(page))) === want, "rows " + want);
  } catch {
    throw new Error("rows " + seen + ", expected " + want);
  }
}

// The file name a download would be saved under.
export async function downloadName(page, action) {
  const [download] = await Promise.all([page.waitForEvent("download"), action()]);
  const name = download.suggestedFilename();
  await download.cancel();
  return name;
}

// A launcher serving a fresh folder holding `tree`, pointed at its own devservice; `options`
// as for Launcher.
export async function serveTree(tree, options = {}) {
  const folder = path.join(tempDir("corvia-e2e-folder-"), "Shared");
  writeTree(folder, tree);
  const service = await new DevService().start();
  const launcher = new Launcher(folder, service, options);
  try {
    await launcher.start();
  } catch (error) {
    await launcher.stop();
    await service.close();
    throw error;
  }
  return {
    folder, service, launcher,
    async stop() {
      await launcher.stop();
      await service.close();
      for (const dir of [path.dirname(folder), launcher.base]) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Waits until the page has drawn its listing and nothing more is due: the change stream's first
// "changed" has been followed by a ping and the loader is idle.
export async function settled(page) {
  await page.locator("#count").filter({ hasText: /\d+ items?/ }).waitFor();
  await page.evaluate(() => new Promise((resolve) => eventSource.addEventListener("message", (e) => e.data === "ping" && resolve())));
  await page.waitForFunction(() => !loading.running && !loading.timer && !loading.again);
}

// Opens the page and waits until it has settled.
export async function openPage(session, options) {
  const browser = await openBrowser(options);
  await browser.page.goto(session.launcher.url);
  await settled(browser.page);
  return browser;
}
