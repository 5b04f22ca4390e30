// Downloads leave the page where it is, so its change stream and live refresh go on, in Chromium
// and in Firefox ESR; a change stream the browser closes is opened again.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { expectRows, serveTree, waitUntil } from "./harness.mjs";
import { BROWSERS, clickRow, pageSettled, wholeZip } from "./browsers.mjs";

const FOLDER = { "Trip": { "a.txt": "a" }, "b.txt": "bee", "data.bin": "\x00\x01" };
const LISTED = ["Trip", "b.txt", "data.bin"];
let session;
before(async () => { session = await serveTree(FOLDER); });
after(() => session.stop());

const isBin = (bytes) => bytes.equals(Buffer.from([0, 1]));
async function fromViewer(page, selector) {
  await page.click(`#rows .row[data-path="data.bin"]`);
  await page.click(selector);
  await page.click("#viewerClose");
}

// What starts each download, the name it is saved under, and when its bytes are whole.
const DOWNLOADS = [
  [(page) => clickRow(page, "b.txt", "Download"), "b.txt", (bytes) => bytes.toString() === "bee"],
  [(page) => clickRow(page, "Trip", "Download as ZIP"), "Trip.zip", (bytes) => wholeZip(bytes) && bytes.includes("Trip/a.txt")],
  [(page) => fromViewer(page, "#viewerBody a.btn"), "data.bin", isBin],
  [(page) => fromViewer(page, "#viewerDownload"), "data.bin", isBin],
];

const toast = (page) => page.evaluate(() => { const box = document.getElementById("toast"); return box.hidden ? "" : box.textContent; });

for (const [name, open] of Object.entries(BROWSERS)) {
  test(`${name}: downloads do not navigate the page, and files made afterwards appear by live refresh`, async () => {
    const browser = await open();
    const made = [];
    const make = async (page) => {
      made.push("z" + made.length + ".txt");
      fs.writeFileSync(path.join(session.folder, made.at(-1)), "x");
      await expectRows(page, [...LISTED, ...made]);
    };
    try {
      const { page } = browser;
      await page.goto(session.launcher.url);
      await pageSettled(page);
      await page.evaluate(() => {
        window.unloads = 0;
        window.addEventListener("beforeunload", () => { window.unloads += 1; });
      });
      for (const [start, saved, whole] of DOWNLOADS) {
        await start(page);
        await browser.saved(saved, whole);
        await make(page);
      }
      assert.equal(await page.evaluate(() => window.unloads), 0, "the page was never about to be left");

      // A download that fails says why, and the page stays.
      await page.evaluate(() => startDownload(api.downloadURL("gone.txt", true)));
      await waitUntil(async () => (await toast(page)) === "Download failed (not found)", "the failure's message");

      // A download the page did not start: Firefox closes the change stream, which comes back.
      await page.evaluate(() => window.location.assign(api.downloadURL("b.txt", true)));
      await browser.saved("b.txt");
      await make(page);
      assert.equal(page.url(), session.launcher.url);
      assert.deepEqual(browser.problems.filter((problem) => !/status of 404/.test(problem)), [], "only the failed download's 404");
    } finally {
      await browser.close();
      for (const file of made) fs.rmSync(path.join(session.folder, file), { force: true });
    }
  });
}

for (const [name, open] of Object.entries(BROWSERS)) {
  test(`${name}: a change stream closed by an error reply is opened again and the listing catches up`, async () => {
    const browser = await open();
    try {
      const { page } = browser;
      // What a relay answers while it has lost the computer: the browser gives the stream up.
      await browser.failNext("/api/events?", 503, 2);
      await page.goto(session.launcher.url);
      await expectRows(page, LISTED);
      fs.writeFileSync(path.join(session.folder, "later.txt"), "x");
      await expectRows(page, [...LISTED, "later.txt"]);
      await pageSettled(page);
      // Each browser reports the refused streams in its own words.
      const refused = /status of 503|can’t establish a connection to the server at .*\/api\/events/;
      assert.deepEqual(browser.problems.filter((problem) => !refused.test(problem)), []);
    } finally {
      await browser.close();
      fs.rmSync(path.join(session.folder, "later.txt"), { force: true });
    }
  });
}
