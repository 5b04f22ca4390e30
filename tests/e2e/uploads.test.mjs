// Uploads of the local page by the fetch pipeline: chunking, several files, an empty file, cancel,
// and a full disk in Chromium and Firefox ESR.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { expectRows, screenshot, serveTree, tempDir, waitUntil, withPage } from "./harness.mjs";
import { BROWSERS, pageSettled } from "./browsers.mjs";

let session;
let source;
before(async () => {
  session = await serveTree({ "Inbox": {} });
  source = tempDir("corvia-e2e-upload-");
});
after(async () => {
  await session.stop();
  fs.rmSync(source, { recursive: true, force: true });
});

function sourceFile(name, bytes) {
  const file = path.join(source, name);
  fs.writeFileSync(file, bytes);
  return file;
}
const folderNames = () => fs.readdirSync(session.folder);
const pattern = (size) => Buffer.from(Array.from({ length: size }, (_, i) => (i * 7 + 3) % 251));

test("the local page sends 1 MiB chunks; an empty file needs none; several files go one after another", async () => {
  await withPage(session, async ({ page }) => {
    const chunks = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname === "/api/upload_chunk") chunks.push(Number(url.searchParams.get("off")));
    });
    await page.locator("#rows .row", { hasText: "Inbox" }).click();
    await page.locator("#crumbs").filter({ hasText: "Inbox" }).waitFor();
    // The server publishes only a fully covered file, so the offsets and the content say it all.
    const sizes = [
      ["small.bin", 100 * 1024, [0]],
      ["big.bin", 2.5 * 1048576, [0, 1048576, 2097152]],
    ];
    const names = [];
    for (const [name, size, offsets] of sizes) {
      chunks.length = 0;
      const bytes = pattern(size);
      await page.locator("#filePicker").setInputFiles([sourceFile(name, bytes)]);
      names.push(name);
      await expectRows(page, names.sort());
      assert.deepEqual(chunks.sort((a, b) => a - b), offsets, name);
      assert.ok(fs.readFileSync(path.join(session.folder, "Inbox", name)).equals(bytes), name);
    }

    chunks.length = 0;
    await page.locator("#filePicker").setInputFiles([sourceFile("empty.txt", ""), sourceFile("one.txt", "1"), sourceFile("two.txt", "22")]);
    await expectRows(page, ["big.bin", "empty.txt", "one.txt", "small.bin", "two.txt"]);
    assert.equal(fs.statSync(path.join(session.folder, "Inbox", "empty.txt")).size, 0);
    assert.equal(fs.readFileSync(path.join(session.folder, "Inbox", "two.txt"), "utf8"), "22");
    assert.deepEqual(chunks, [0, 0], "the empty file sends no chunk");
  });
});

test("cancel stops the run, tells the server and shows the message", async () => {
  await withPage(session, { allow: /ERR_FAILED/ }, async ({ page }) => {
    // Hold the chunk requests so that the run is still going when cancel is pressed.
    const held = [];
    await page.route("**/api/upload_chunk*", (route) => held.push(route));
    const cancels = [];
    page.on("request", (request) => { if (new URL(request.url()).pathname === "/api/upload_cancel") cancels.push(request.url()); });
    await page.locator("#filePicker").setInputFiles([sourceFile("slow.bin", pattern(300 * 1024))]);
    await page.locator("#uploadPanel").waitFor();
    await waitUntil(() => held.length > 0, "a chunk request");
    assert.equal(await page.locator("#upLabel").textContent(), "slow.bin");
    await screenshot(page, "upload-panel");
    await page.getByRole("button", { name: "Cancel upload" }).click();
    await page.locator("#toast").filter({ hasText: "Upload cancelled" }).waitFor();
    await page.locator("#uploadPanel").waitFor({ state: "hidden" });
    await waitUntil(() => cancels.length === 1, "the upload_cancel call");
    for (const route of held) await route.abort().catch(() => {});
    assert.ok(!fs.existsSync(path.join(session.folder, "slow.bin")));
  });
});

test("folders picked as files are left out with a message and the rest is uploaded", async () => {
  await withPage(session, async ({ page }) => {
    const picker = await page.context().newCDPSession(page);
    const { result } = await picker.send("Runtime.evaluate", { expression: "document.getElementById('filePicker')" });
    const cases = [
      [["Album"], "after1.txt", "\"Album\" is a folder or app bundle - zip it first, then upload the .zip"],
      [["Album", "App.app"], "after2.txt", "2 folders/apps skipped - zip them first, then upload the .zip"],
    ];
    for (const [folders, file, message] of cases) {
      const picked = folders.map((name) => path.join(source, name));
      for (const folder of picked) fs.mkdirSync(folder, { recursive: true });
      // The system dialog hands a folder over as a file that cannot be read; only the browser's own picker can make one.
      await picker.send("DOM.setFileInputFiles", { objectId: result.objectId, files: [...picked, sourceFile(file, file)] });
      await page.locator("#toast").filter({ hasText: message }).waitFor();
      await page.locator("#rows .row", { hasText: file }).waitFor();
      assert.equal(fs.readFileSync(path.join(session.folder, file), "utf8"), file);
    }
    assert.ok(folderNames().every((name) => !["Album", "App.app"].includes(name)));
  });
});

// The fault library stops writes in folders named "*.writefail" at 64 KiB with ENOSPC.
const FAULTS = process.env.CORVIA_READFAIL_LIB || "";
const FULL = "Full.writefail";
const toastText = (page) => page.evaluate(() => { const box = document.getElementById("toast"); return box.hidden ? "" : box.textContent; });
const panelHidden = (page) => page.evaluate(() => document.getElementById("uploadPanel").hidden);

for (const [name, open] of Object.entries(BROWSERS)) {
  test(`${name}: a full disk shows its message and leaves no temporary file behind`, { skip: !FAULTS && "CORVIA_READFAIL_LIB is not set" }, async () => {
    const full = await serveTree({ [FULL]: {} }, { env: { LD_PRELOAD: FAULTS, ASAN_OPTIONS: "verify_asan_link_order=0" } });
    const browser = await open();
    try {
      const { page } = browser;
      await page.goto(full.launcher.url);
      await pageSettled(page);
      await page.click(`#rows .row[data-path="${FULL}"]`);
      await waitUntil(async () => (await page.evaluate(() => state.folder)) === FULL, "the full folder to open");
      await browser.pickFile(sourceFile("large.bin", pattern(200 * 1024)));
      await waitUntil(async () => (await toastText(page)) === "Upload failed (Not enough disk space)", "the disk-full message");
      await waitUntil(() => panelHidden(page), "the progress panel to close");
      await waitUntil(() => fs.readdirSync(path.join(full.folder, FULL)).length === 0, "the temporary upload file to go");
      assert.deepEqual(browser.problems.filter((problem) => !/507/.test(problem)), [], "only the refused chunk's 507");
    } finally {
      await browser.close();
      await full.stop();
    }
  });
}
