// Downloads: a row's link, a tile's menu, the selection's download as one file, one folder or
// several items; and the ways rows are selected (rubber band, long press).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { downloadName, screenshot, serveTree, withPage } from "./harness.mjs";

let session;
before(async () => { session = await serveTree({ "Trip": { "a.txt": "a" }, "b.txt": "bee", "c.txt": "sea" }); });
after(() => session.stop());

const row = (page, name) => page.locator("#rows .row", { hasText: name });

test("download names come from the server for a link, a file, a folder and several items", async () => {
  await withPage(session, async ({ page }) => {
    const link = row(page, "b.txt").getByRole("link", { name: "Download" });
    assert.equal(await link.getAttribute("download"), null, "the server names the file, not the link");
    assert.equal(await downloadName(page, () => link.click()), "b.txt");

    const selectionCases = [
      [["c.txt"], "c.txt"],
      [["Trip"], "Trip.zip"],
      [["Trip", "b.txt"], "corvia-files.zip"],
    ];
    for (const [names, expected] of selectionCases) {
      for (const name of names) await row(page, name).click({ button: "right" });
      assert.equal(await page.locator("#selCount").textContent(), names.length + " selected");
      if (names.length === 2) await screenshot(page, "selection");
      assert.equal(await downloadName(page, () => page.locator("#selDownload").click()), expected, names.join(","));
      await page.locator("#selCancel").click();
      await page.locator("#selbar").waitFor({ state: "hidden" });
    }
    assert.equal(await downloadName(page, () => row(page, "Trip").getByRole("button", { name: "Download as ZIP" }).click()),
                 "Trip.zip");
  });
});

test("a rubber band from an empty part of the main area selects the rows it touches", async () => {
  await withPage(session, async ({ page }) => {
    const last = await row(page, "c.txt").boundingBox();
    const middle = await row(page, "b.txt").boundingBox();
    const card = await page.locator("#card").boundingBox();
    const start = { x: card.x + card.width - 20, y: last.y + last.height + 30 };
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    await page.mouse.move(start.x - 200, middle.y + 10, { steps: 5 });
    assert.ok(await page.locator("#band").isVisible());
    await screenshot(page, "rubber-band");
    await page.mouse.up();
    assert.ok(await page.locator("#band").isHidden());
    assert.equal(await page.locator("#selCount").textContent(), "2 selected");
    assert.equal(await page.locator("#rows .row.selected").count(), 2);
    await page.mouse.click(start.x, start.y);
    await page.locator("#selbar").waitFor({ state: "hidden" });
  });
});

test("the grid tile menu downloads a folder as a zip and a file as itself", async () => {
  await withPage(session, async ({ page }) => {
    await page.getByRole("button", { name: "List / tiles" }).click();
    await page.locator("#rows.grid").waitFor();
    for (const [name, expected] of [["Trip", "Trip.zip"], ["b.txt", "b.txt"]]) {
      await page.getByRole("button", { name: "More actions for " + name }).click();
      const download = page.locator("#tileMenu").getByRole("menuitem", { name: "Download" });
      assert.equal(await downloadName(page, () => download.click()), expected, name);
      await page.locator("#tileMenu").waitFor({ state: "hidden" });
    }
  });
});

test("a long press on a row in a narrow touch window enters selection mode", async () => {
  await withPage(session, { width: 390, height: 800, hasTouch: true }, async ({ page }) => {
    await page.evaluate(() => {
      window.vibrations = [];
      navigator.vibrate = (ms) => { window.vibrations.push(ms); return true; };
    });
    const box = await row(page, "b.txt").boundingBox();
    const touch = await page.context().newCDPSession(page);
    await touch.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: box.x + 60, y: box.y + box.height / 2 }] });
    await page.locator("#selbar").waitFor();
    await touch.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    // Whatever the release turns into (a tap or the browser's long press) has been handled by then.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.ok(await page.locator("#viewer").isHidden(), "the release does not open the file");
    assert.equal(await page.locator("#selCount").textContent(), "1 selected");
    assert.deepEqual(await page.locator("#rows .row.selected .name").allTextContents(), ["b.txt"]);
    assert.deepEqual(await page.evaluate(() => window.vibrations), [40]);
    await screenshot(page, "narrow-selection");
  });
});
