// Downloads: a row's link, and the selection's download as one file, one folder or several items.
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
