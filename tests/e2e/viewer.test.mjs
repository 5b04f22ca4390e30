// The viewer for each kind, stepping through a group with the arrow keys, and keyboard use.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { screenshot, serveTree, withPage } from "./harness.mjs";

const IMAGE = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "launcher", "web", "corvia.png"));
let session;
before(async () => {
  session = await serveTree({
    "a.png": IMAGE, "b.mp4": "not a real video", "c.png": IMAGE, "song.mp3": "not a real song", "long.txt": "x".repeat(400010), "data.json": "{\"k\": 1}",
    "blob.bin": "\u0000", "Clips": {},
  });
});
after(() => session.stop());

const viewer = (page) => page.locator("#viewer");

test("each kind opens in its own way", async () => {
  await withPage(session, async ({ page }) => {
    const cases = [
      ["a.png", "#viewerBody img"], ["b.mp4", "#viewerBody video"], ["song.mp3", "#viewerBody audio"],
      ["data.json", "#viewerBody pre"], ["blob.bin", "#viewerBody .viewer-note"],
    ];
    for (const [name, selector] of cases) {
      await page.locator("#rows .row", { hasText: name }).click();
      await page.locator(selector).waitFor();
      assert.equal(await page.locator("#viewerTitle").textContent(), name);
      if (name === "a.png") await screenshot(page, "viewer-image");
      await page.keyboard.press("Escape");
      await viewer(page).waitFor({ state: "hidden" });
    }
    await page.locator("#rows .row", { hasText: "data.json" }).click();
    assert.equal(await page.locator("#viewerBody pre").textContent(), "{\"k\": 1}", "the raw text, not parsed JSON");
    await page.keyboard.press("Escape");

    await page.locator("#rows .row", { hasText: "long.txt" }).click();
    const text = await page.locator("#viewerBody pre").textContent();
    assert.equal(text, "x".repeat(400000) + "\n\n... (truncated)");
    await page.mouse.click(20, 400);
    await viewer(page).waitFor({ state: "hidden" });
  });
});

test("images and videos form one group that the arrows step through and wrap", async () => {
  await withPage(session, async ({ page }) => {
    await page.locator("#rows .row", { hasText: "a.png" }).click();
    await page.locator("#viewerNext").waitFor();
    const titles = [];
    for (const key of ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft"]) {
      await page.keyboard.press(key);
      titles.push(await page.locator("#viewerTitle").textContent());
    }
    assert.deepEqual(titles, ["b.mp4", "c.png", "a.png", "c.png"]);
    await page.keyboard.press("Escape");
    await page.locator("#rows .row", { hasText: "song.mp3" }).click();
    await page.locator("#viewerBody audio").waitFor();
    assert.ok(await page.locator("#viewerNext").isHidden(), "a lone audio file has no neighbours");
  });
});

test("rows open and select from the keyboard", async () => {
  await withPage(session, async ({ page }) => {
    const row = page.locator("#rows .row", { hasText: "blob.bin" });
    await row.focus();
    await page.keyboard.press("Space");
    assert.equal(await page.locator("#selCount").textContent(), "1 selected");
    await page.keyboard.press("Space");
    await page.locator("#selbar").waitFor({ state: "hidden" });
    await page.keyboard.press("Enter");
    await viewer(page).waitFor();
    await page.keyboard.press("Escape");
    for (const button of await page.locator("button").all()) {
      const label = (await button.getAttribute("aria-label")) || (await button.textContent()).trim();
      assert.ok(label, "every button has an accessible name: " + (await button.evaluate((b) => b.outerHTML.slice(0, 80))));
    }
  });
});

// A short playable WebM clip, recorded from a canvas by the browser itself: no media tool needed.
function recordClip(page) {
  return page.evaluate(async () => {
    const canvas = Object.assign(document.createElement("canvas"), { width: 320, height: 180 });
    const paint = canvas.getContext("2d");
    const recorder = new MediaRecorder(canvas.captureStream(30), { mimeType: "video/webm" });
    const parts = [];
    recorder.ondataavailable = (e) => parts.push(e.data);
    const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
    recorder.start();
    for (let frame = 0; frame < 150; frame++) {
      paint.fillStyle = `hsl(${(frame * 3) % 360} 65% 55%)`;
      paint.fillRect(0, 0, 320, 180);
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
    recorder.stop();
    await stopped;
    return [...new Uint8Array(await new Blob(parts).arrayBuffer())];
  });
}

test("Escape stops a playing video", async () => {
  await withPage(session, async ({ page }) => {
    fs.writeFileSync(path.join(session.folder, "Clips", "clip.webm"), Buffer.from(await recordClip(page)));
    await page.locator("#rows .row", { hasText: "Clips" }).click();
    await page.locator("#rows .row", { hasText: "clip.webm" }).click();
    const video = await page.locator("#viewerBody video").elementHandle();
    await page.waitForFunction((node) => !node.paused && node.currentTime > 0, video);
    await screenshot(page, "viewer-video");
    await page.keyboard.press("Escape");
    await viewer(page).waitFor({ state: "hidden" });
    assert.deepEqual(await video.evaluate((node) => [node.paused, node.hasAttribute("src")]), [true, false]);
  });
});
