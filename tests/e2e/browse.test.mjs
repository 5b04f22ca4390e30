// Browsing: listing order, details, navigation into folders and back, paging.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { expectRows, rowNames, screenshot, serveTree, withPage } from "./harness.mjs";

let session;
before(async () => {
  const many = Object.fromEntries(Array.from({ length: 250 }, (_, i) => ["f" + String(i).padStart(3, "0") + ".txt", "x"]));
  session = await serveTree({
    "b.txt": "bee", "apple.md": "x", "Docs": { "a.txt": "a", "Inner": {}, "z.json": "{}" }, "zeta": {}, "Many": many,
  });
});
after(() => session.stop());

test("lists folders first, navigates in through a row and back through the up button and crumbs", async () => {
  await withPage(session, async ({ page }) => {
    assert.deepEqual(await rowNames(page), ["Docs", "Many", "zeta", "apple.md", "b.txt"]);
    assert.equal(await page.locator("#count").textContent(), "5 items");
    assert.deepEqual(await page.locator("#rows .row .detail").allTextContents(),
                     ["folder", "folder", "folder", "MD · 1 B", "TXT · 3 B"]);
    assert.equal(await page.locator("#crumbs").textContent(), "Shared");
    assert.ok(await page.locator("#upBtn").isHidden());
    await screenshot(page, "light-wide-list");

    await page.locator("#rows .row", { hasText: "Docs" }).click();
    await page.locator("#crumbs").filter({ hasText: "Shared / Docs" }).waitFor();
    await expectRows(page, ["Inner", "a.txt", "z.json"]);
    await page.locator("#rows .row", { hasText: "Inner" }).click();
    await page.locator("#rows .empty").filter({ hasText: "This folder is empty. Add a file to get started." }).waitFor();
    assert.equal(await page.locator("#count").textContent(), "0 items");

    await page.locator("#upBtn").click();
    await page.locator("#crumbs").filter({ hasText: /^Shared \/ Docs$/ }).waitFor();
    // The crumbs are drawn again when the folder's listing arrives: a click before that can land
    // on a crumb that is then replaced.
    await expectRows(page, ["Inner", "a.txt", "z.json"]);
    await page.locator("#crumbs a", { hasText: "Shared" }).click();
    await page.locator("#upBtn").waitFor({ state: "hidden" });
    await expectRows(page, ["Docs", "Many", "zeta", "apple.md", "b.txt"]);
    assert.equal(page.url(), session.launcher.url, "navigation leaves the address alone");
  });
});

test("a folder of 250 entries shows 100 rows at a time", async () => {
  await withPage(session, async ({ page }) => {
    await page.locator("#rows .row", { hasText: "Many" }).click();
    await page.locator("#count").filter({ hasText: "250 items" }).waitFor();
    assert.equal(await page.locator("#rows .row").count(), 100);
    const more = page.locator(".show-more");
    assert.equal(await more.textContent(), "Show more (150 remaining)");
    await more.click();
    assert.equal(await more.textContent(), "Show more (50 remaining)");
    await more.click();
    assert.equal(await page.locator("#rows .row").count(), 250);
    assert.equal(await more.count(), 0);
  });
});

test("load requests close together are merged into one listing request", async () => {
  await withPage(session, async ({ page }) => {
    const idle = () => page.waitForFunction(() => !loading.running && !loading.timer && !loading.again);
    const lists = [];
    page.on("request", (request) => { if (new URL(request.url()).pathname === "/api/list") lists.push(request); });
    // Two requests inside the 60 ms window, as an action's own reload and its change event.
    await Promise.all([page.waitForResponse((response) => new URL(response.url()).pathname === "/api/list"),
                       page.evaluate(() => { requestLoad(); requestLoad(); })]);
    await idle();
    assert.equal(lists.length, 1);
  });
});
