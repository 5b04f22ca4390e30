// The page in Firefox ESR as shipped: browsing, the viewer, a new folder through the prompt, an
// upload by the fetch pipeline, its download back, and live refresh of changes made on disk.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { expectRows, SHOTS, serveTree, tempDir, waitUntil } from "./harness.mjs";
import { clickRow, openFirefox, pageSettled } from "./browsers.mjs";

let session;
before(async () => { session = await serveTree({ "Docs": { "notes.md": "# notes", "Inner": {} }, "b.txt": "bee", "Apple.txt": "a" }); });
after(() => session.stop());

const text = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const visible = (page, selector) => page.evaluate((s) => { const n = document.querySelector(s); return !!n && !n.closest("[hidden]"); }, selector);

test("firefox: browses, previews, makes a folder, uploads, downloads and follows changes on disk", async () => {
  const browser = await openFirefox();
  const source = tempDir("corvia-firefox-upload-");
  try {
    const { page } = browser;
    await page.goto(session.launcher.url);
    await pageSettled(page);
    await expectRows(page, ["Docs", "Apple.txt", "b.txt"]);
    assert.equal(await text(page, "#count"), "3 items");
    assert.equal(await text(page, "#liveWord"), "live");
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, "firefox-list.png") });

    await page.click('#rows .row[data-path="Docs"]');
    await expectRows(page, ["Inner", "notes.md"]);
    assert.equal(await text(page, "#crumbs"), "Shared / Docs");
    await page.click('#rows .row[data-path="Docs/notes.md"]');
    await waitUntil(() => visible(page, "#viewerBody pre"), "the text preview");
    assert.equal(await text(page, "#viewerBody pre"), "# notes");
    await page.keyboard.press("Escape");
    await waitUntil(async () => !(await visible(page, "#viewer")), "the viewer to close");

    await page.click("#newFolderBtn");
    await page.type("#promptInput", "Made");
    await page.keyboard.press("Enter");
    await expectRows(page, ["Inner", "Made", "notes.md"]);
    assert.ok(fs.statSync(path.join(session.folder, "Docs", "Made")).isDirectory());

    const bytes = crypto.randomBytes(3 * 1048576 + 17);
    fs.writeFileSync(path.join(source, "sent.bin"), bytes);
    await (await page.$("#filePicker")).uploadFile(path.join(source, "sent.bin"));
    await expectRows(page, ["Inner", "Made", "notes.md", "sent.bin"]);
    assert.ok(fs.readFileSync(path.join(session.folder, "Docs", "sent.bin")).equals(bytes));
    await clickRow(page, "Docs/sent.bin", "Download");
    assert.ok((await browser.saved("sent.bin", (saved) => saved.length === bytes.length)).equals(bytes));

    fs.writeFileSync(path.join(session.folder, "Docs", "outside.txt"), "x");
    fs.rmSync(path.join(session.folder, "Docs", "notes.md"));
    await expectRows(page, ["Inner", "Made", "outside.txt", "sent.bin"]);

    await page.click("#upBtn");
    await expectRows(page, ["Docs", "Apple.txt", "b.txt"]);
    assert.equal(page.url(), session.launcher.url, "navigation leaves the address alone");
    assert.equal(await text(page, "#liveWord"), "live");
    assert.deepEqual(browser.problems, []);
  } finally {
    await browser.close();
    fs.rmSync(source, { recursive: true, force: true });
  }
});
