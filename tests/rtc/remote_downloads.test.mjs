// Downloads in the framed interface of the devservice's device page, over the real agent and
// launcher, in Chromium and Firefox ESR with their default settings (mDNS host candidates on):
// the frame is never navigated, and changes on the computer keep appearing by live refresh. The
// frame asks nothing that only the computer itself may ask (onboarding, link codes).
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { expectRows, LAUNCHER, waitUntil } from "../e2e/harness.mjs";
import { BROWSERS, clickRow, wholeZip } from "../e2e/browsers.mjs";
import { AGENT, IN_NETNS, startRemoteStack, stopRemoteStack } from "./rtc_harness.mjs";

const skip = !IN_NETNS || !AGENT || !LAUNCHER ? "runs inside run-in-netns with CORVIA_AGENT and CORVIA_LAUNCHER set" : false;
const DEVICE = { device_id: "pc-D0WNL0ADS001", device_secret: "d".repeat(64) };
const BIG = crypto.randomBytes(6 * 1048576);
const LISTED = ["Trip", "b.txt", "big.bin"];
let stack = null;

before(async () => {
  if (skip) return;
  stack = await startRemoteStack("corvia-remote-downloads-", { "Trip": { "a.txt": "a" }, "b.txt": "bee", "big.bin": BIG },
                                 DEVICE);
});

after(() => stopRemoteStack(stack));

const DOWNLOADS = [
  [["b.txt", "Download"], "b.txt", (bytes) => bytes.toString() === "bee"],
  [["Trip", "Download as ZIP"], "Trip.zip", (bytes) => wholeZip(bytes) && bytes.includes("Trip/a.txt")],
  [["big.bin", "Download"], "big.bin", (bytes) => bytes.length === BIG.length],
];

for (const [name, open] of Object.entries(BROWSERS)) {
  test(`${name}: downloads through the device page leave the frame in place and live refresh going; nothing computer-only is asked`, { skip }, async () => {
    const browser = await open();
    const made = [];
    try {
      const { page } = browser;
      await page.goto(stack.service.signedIn(`/device/${DEVICE.device_id}`, { deviceId: DEVICE.device_id }));
      await waitUntil(() => page.evaluate(() => window.hostPage && window.hostPage.state().link === "connected"), "the session", 60000);
      const frame = await waitUntil(() => page.frames().find((f) => f.url().includes("/remote/")), "the framed interface");
      await expectRows(frame, LISTED);
      await frame.evaluate(() => {
        window.unloads = 0;
        window.addEventListener("beforeunload", () => { window.unloads += 1; });
      });
      for (const [[row, control], saved, whole] of DOWNLOADS) {
        await clickRow(frame, row, control);
        const bytes = await browser.saved(saved, whole);
        if (saved === "big.bin") assert.ok(bytes.equals(BIG), "the large file arrives whole");
        made.push("z" + made.length + ".txt");
        fs.writeFileSync(path.join(stack.folder, made.at(-1)), "x");
        await expectRows(frame, [...LISTED, ...made]);
      }
      assert.equal(await frame.evaluate(() => window.unloads), 0, "the frame was never about to be left");
      assert.deepEqual((await page.evaluate(() => window.hostPage.state())).errors, []);
      const asked = (await page.evaluate(() => window.hostPage.history())).map((t) => t.url);
      assert.deepEqual(asked.filter((url) => /^\/api\/(onboard|link_code)/.test(url)), []);
      assert.ok(await frame.evaluate(() => document.getElementById("banner").hidden && document.getElementById("linkSection").hidden));
      assert.deepEqual(browser.problems, []);
    } finally {
      await browser.close();
      for (const file of made) fs.rmSync(path.join(stack.folder, file), { force: true });
    }
  });
}
