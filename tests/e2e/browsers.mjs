// Firefox ESR (the Debian package) driven over WebDriver BiDi by puppeteer-core, and one face for
// it and Chromium where a test runs in both: a page, its problems, the files it saved.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { openBrowser, tempDir, waitUntil } from "./harness.mjs";

const FIREFOX = "/usr/bin/firefox-esr";

// A fresh profile with Firefox's own settings: puppeteer adds only its usual automation prefs (no
// update checks, telemetry, safe browsing lookups or first-run pages), nothing about WebRTC or
// mDNS. Firefox runs as root here given a HOME of its own, and saves downloads to HOME/Downloads.
// `ca`: {file, spki} of a certificate authority the profile trusts, as a person would add their own.
export async function openFirefox({ width = 1280, height = 800, ca = null } = {}) {
  const home = tempDir("corvia-firefox-");
  const profile = path.join(home, "profile");
  if (ca) {
    fs.mkdirSync(profile);
    for (const args of [["-N", "--empty-password"], ["-A", "-n", "corvia test CA", "-t", "C,,", "-i", ca.file]]) {
      execFileSync("certutil", [...args, "-d", "sql:" + profile], { stdio: "pipe" });
    }
  }
  const browser = await puppeteer.launch({
    browser: "firefox", protocol: "webDriverBiDi", executablePath: FIREFOX, headless: true,
    userDataDir: profile, env: { ...process.env, HOME: home },
    defaultViewport: { width, height },
  });
  const page = (await browser.pages())[0] || await browser.newPage();
  const problems = [];
  page.on("console", (message) => { if (message.type() === "error") problems.push("console: " + message.text()); });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  const folder = path.join(home, "Downloads");
  return {
    browser, page, problems,
    // Picks `file` in the page's upload picker, as the system dialog would.
    async pickFile(file) { await (await page.$("#filePicker")).uploadFile(file); },
    // The next `count` requests whose URL has `part` in it are answered with `status`.
    async failNext(part, status, count) {
      await page.setRequestInterception(true);
      page.on("request", (request) => {
        if (request.isInterceptResolutionHandled()) return;
        if (count > 0 && request.url().includes(part)) {
          count -= 1;
          request.respond({ status, contentType: "text/plain", body: "unavailable" });
        } else {
          request.continue();
        }
      });
    },
    // The bytes of the download saved as `name` once Firefox has finished it (it writes into
    // NAME.part and keeps an empty NAME until then); the file is removed, so the next download
    // of that name gets it again.
    async saved(name, complete = () => true) {
      const target = path.join(folder, name);
      const bytes = await waitUntil(() => {
        if (!fs.existsSync(target) || fs.existsSync(target + ".part")) return null;
        const read = fs.readFileSync(target);
        return complete(read) ? read : null;
      }, "Firefox to save " + name);
      fs.rmSync(target);
      return bytes;
    },
    async close() {
      await browser.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// Chromium through playwright-core (harness.mjs), with the same `failNext` and `saved`; a `ca`
// is trusted through the key of the certificate it signed (`spki`), which Chromium takes as valid.
export async function openChromium({ ca = null, ...options } = {}) {
  const args = ca ? [`--ignore-certificate-errors-spki-list=${ca.spki}`] : [];
  const opened = await openBrowser({ ...options, args });
  const downloads = [];
  opened.page.on("download", (download) => downloads.push(download));
  return {
    ...opened,
    pickFile(file) { return opened.page.setInputFiles("#filePicker", file); },
    failNext(part, status, count) {
      return opened.page.route((url) => url.href.includes(part), (route) => {
        if (count-- > 0) route.fulfill({ status, contentType: "text/plain", body: "unavailable" });
        else route.continue();
      });
    },
    async saved(name, complete = () => true) {
      const at = await waitUntil(() => downloads.findIndex((d) => d.suggestedFilename() === name) + 1, "Chromium to save " + name);
      const [download] = downloads.splice(at - 1, 1);
      const failure = await download.failure();
      if (failure) throw new Error("the download of " + name + " failed: " + failure);
      const bytes = fs.readFileSync(await download.path());
      if (!complete(bytes)) throw new Error("the download of " + name + " is not what was expected");
      return bytes;
    },
  };
}

export const BROWSERS = { chromium: openChromium, firefox: openFirefox };

// A saved zip is whole once its end record is there.
export const wholeZip = (bytes) => bytes.lastIndexOf(Buffer.from("PK\x05\x06", "latin1")) >= 0;

// The selector of the control labelled `label` in the row of `path`.
export const rowControl = (path, label) => `#rows .row[data-path="${path}"] [aria-label="${label}"]`;

// Clicks the control labelled `label` in the row of `path`, found and clicked in one step in the
// page: a live refresh that redraws the rows between finding and clicking cannot detach it.
export function clickRow(page, path, label) {
  return page.evaluate((selector) => document.querySelector(selector).click(), rowControl(path, label));
}

// Waits until the listing is drawn, the change stream is open and the loader is idle.
export function pageSettled(page) {
  return waitUntil(() => page.evaluate(() => /\d+ items?/.test(document.getElementById("count").textContent) &&
    eventSource && eventSource.readyState === EventSource.OPEN && !loading.running && !loading.timer && !loading.again),
  "the page to settle");
}
