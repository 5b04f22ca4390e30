// Uploads inside the host page: the single relay stream and the striped streams, over real data
// channels of a stand-in host page whose far ends record every message.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { checked, openBrowser, screenshot, serveTree, tempDir, waitUntil } from "./harness.mjs";

const HOST_PAGE = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "relay_host.html"));
const MiB = 1048576;
let session;
let source;
before(async () => {
  session = await serveTree({ "keep.txt": "k" });
  source = tempDir("corvia-e2e-relay-");
});
after(async () => {
  await session.stop();
  fs.rmSync(source, { recursive: true, force: true });
});

function sourceFile(name, size) {
  const file = path.join(source, name);
  if (!fs.existsSync(file)) fs.writeFileSync(file, crypto.randomBytes(size));
  return file;
}
const digest = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

// The launcher's page framed by the stand-in host page, served from the launcher's own origin, for `body`.
async function withHost(body) {
  const browser = await openBrowser();
  const hostURL = session.launcher.url + "relay-host";
  await browser.page.route(hostURL, (route) => route.fulfill({ body: HOST_PAGE, contentType: "text/html" }));
  await browser.page.goto(hostURL);
  await browser.page.evaluate(() => window.relayReady);
  const app = browser.page.frameLocator("#app");
  await app.locator("#count").filter({ hasText: /\d+ items?/ }).waitFor();
  const relayLog = () => browser.page.evaluate(() => window.relayLog);
  await checked(browser, () => body({ page: browser.page, app, relayLog }));
}

async function published(name, file) {
  const target = path.join(session.folder, name);
  await waitUntil(() => fs.existsSync(target) && fs.statSync(target).size === fs.statSync(file).size, name + " to be published", 120000);
  assert.equal(digest(target), digest(file));
  fs.rmSync(target);
}

const byOffset = (starts) => [...starts].sort((a, b) => Number(a.headers["X-Chunk-Offset"]) - Number(b.headers["X-Chunk-Offset"]));
const frameCount = (log, start) => log.frames[start.id.replace(/-/g, "")];

test("a 10 MiB file goes as one stream of 175 frames on the data channel", async () => {
  await withHost(async ({ page, app, relayLog }) => {
    const file = sourceFile("ten.bin", 10 * MiB);
    await app.locator("#filePicker").setInputFiles(file);
    await published("ten.bin", file);
    const log = await relayLog();
    assert.equal(log.starts.length, 1);
    const [start] = log.starts;
    assert.equal(start.channel, "control");
    assert.match(start.url, /^\/api\/upload_stream\?off=0&id=[^&]+&path=$/);
    assert.deepEqual({ ...start.headers, "X-Upload-ID": "" },
                     { "Content-Type": "application/octet-stream", "X-Stream-Upload": "true", "X-Upload-ID": "", "X-Chunk-Offset": "0" });
    assert.equal(frameCount(log, start), 175);
    assert.deepEqual(log.ends.map((end) => end.channel), ["corvos_data"]);
    assert.equal(log.acquired, 0, "a small file is never striped");
    await screenshot(page, "relay-host");
  });
});

test("without a receiver map the framed page sends its file by the fetch pipeline, in 48 KiB chunks", async () => {
  await withHost(async ({ page, app, relayLog }) => {
    await page.evaluate(() => { delete window._dlReceivers; });
    const chunks = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname === "/api/upload_chunk") chunks.push(Number(url.searchParams.get("off")));
    });
    const file = sourceFile("pipeline.bin", 100 * 1024);
    await app.locator("#filePicker").setInputFiles(file);
    await published("pipeline.bin", file);
    assert.deepEqual(chunks.sort((a, b) => a - b), [0, 49152, 98304]);
    assert.equal((await relayLog()).starts.length, 0);
  });
});

test("a 100 MiB file is striped over the data channel and two auxiliary channels", async () => {
  await withHost(async ({ app, relayLog }) => {
    const file = sourceFile("hundred.bin", 100 * MiB);
    await app.locator("#filePicker").setInputFiles(file);
    await published("hundred.bin", file);
    const log = await relayLog();
    const starts = byOffset(log.starts);
    assert.deepEqual(starts.map((s) => s.channel), ["corvos_data", "aux1", "aux2"]);
    assert.deepEqual(starts.map((s) => Number(s.headers["X-Chunk-Offset"])), [0, 34952534, 69905068]);
    assert.deepEqual(starts.map((s) => new URL(s.url, "http://x").searchParams.get("off")), ["0", "34952534", "69905068"]);
    assert.deepEqual(log.ends.map((e) => e.channel).sort(), ["aux1", "aux2", "corvos_data"]);
    assert.deepEqual([log.acquired, log.released], [1, 1]);
  });
});

test("a range whose auxiliary channel closes is sent again on the first channel", async () => {
  await withHost(async ({ page, app, relayLog }) => {
    await page.evaluate(() => { window.relayHooks.closeAuxAfterFrames = 40; });
    const file = sourceFile("hundred.bin", 100 * MiB);
    await app.locator("#filePicker").setInputFiles(file);
    await published("hundred.bin", file);
    const log = await relayLog();
    assert.equal(log.starts.length, 4);
    const offsets = log.starts.map((s) => s.headers["X-Chunk-Offset"]);
    const repeated = offsets.find((o, i) => offsets.indexOf(o) !== i);
    assert.ok(repeated && repeated !== "0", "one auxiliary range starts twice: " + offsets);
    const retry = log.starts.filter((s) => s.headers["X-Chunk-Offset"] === repeated);
    assert.ok(retry[0].channel.startsWith("aux"));
    assert.equal(retry[1].channel, "corvos_data");
    assert.notEqual(retry[0].id, retry[1].id);
    assert.deepEqual(fs.readdirSync(session.folder), ["keep.txt"], "the file is published once, no temporary is left");
  });
});

test("cancel during a striped upload cancels every pending range and the server's file", async () => {
  await withHost(async ({ page, app, relayLog }) => {
    await page.evaluate(() => { window.relayHooks.holdReplies = true; });
    const cancels = [];
    page.on("request", (request) => { if (new URL(request.url()).pathname === "/api/upload_cancel") cancels.push(request.url()); });
    const file = sourceFile("hundred.bin", 100 * MiB);
    await app.locator("#filePicker").setInputFiles(file);
    await waitUntil(async () => (await relayLog()).starts.length === 3, "three ranges to start");
    await app.getByRole("button", { name: "Cancel upload" }).click();
    await app.locator("#toast").filter({ hasText: "Upload cancelled" }).waitFor();
    const log = await waitUntil(async () => { const l = await relayLog(); return l.cancels.length >= 3 && l; }, "the cancel messages");
    assert.deepEqual(log.cancels.map((c) => c.id).sort(), log.starts.map((s) => s.id).sort());
    assert.ok(log.cancels.every((c) => c.channel === "control"));
    await waitUntil(() => cancels.length >= 1, "upload_cancel");
    assert.equal(log.released, 1);
    await waitUntil(() => fs.readdirSync(session.folder).length === 1, "the temporary file to go");
    assert.deepEqual(fs.readdirSync(session.folder), ["keep.txt"]);
  });
});

test("a single stream whose data channel closes fails the upload and publishes nothing", async () => {
  await withHost(async ({ page, app, relayLog }) => {
    await page.evaluate(() => { window.relayHooks.closeDataAfterFrames = 20; });
    await app.locator("#filePicker").setInputFiles(sourceFile("ten.bin", 10 * MiB));
    await app.locator("#toast").filter({ hasText: /^Upload failed \(DC closed( during upload)?\)$/ }).waitFor();
    await app.locator("#uploadPanel").waitFor({ state: "hidden" });
    const log = await relayLog();
    assert.equal(log.starts.length, 1);
    assert.deepEqual(log.ends, [], "no stream end follows a lost channel");
    // The server's sweep, not the page, removes the temporary file of a failed stream.
    const left = fs.readdirSync(session.folder).filter((name) => name !== "keep.txt");
    assert.ok(left.every((name) => name.startsWith(".corvia-upl-")), "nothing is published: " + left);
    for (const name of left) fs.rmSync(path.join(session.folder, name));
  });
});

test("with the striping switch off a large file goes as one stream", async () => {
  await withHost(async ({ page, app, relayLog }) => {
    // The framed page shares this origin's storage.
    await page.evaluate(() => localStorage.setItem("corvos_files_stripe", "off"));
    const file = sourceFile("sixtyfour.bin", 64 * MiB);
    await app.locator("#filePicker").setInputFiles(file);
    await published("sixtyfour.bin", file);
    const log = await relayLog();
    assert.deepEqual(log.starts.map((s) => s.channel), ["control"]);
    assert.deepEqual(log.ends.map((e) => e.channel), ["corvos_data"]);
    assert.equal(log.acquired, 0);
  });
});
