// The listing follows changes made outside the page, through the change events.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { expectRows, serveTree, withPage } from "./harness.mjs";

let session;
before(async () => { session = await serveTree({ "Sub": {}, "old.txt": "old" }); });
after(() => session.stop());

test("files added, removed and renamed outside appear without a reload", async () => {
  await withPage(session, async ({ page }) => {
    assert.equal(await page.locator("#liveWord").textContent(), "live");
    fs.writeFileSync(path.join(session.folder, "new.txt"), "new");
    await expectRows(page, ["Sub", "new.txt", "old.txt"]);
    fs.rmSync(path.join(session.folder, "old.txt"));
    await expectRows(page, ["Sub", "new.txt"]);
    assert.equal(await page.locator("#count").textContent(), "2 items");

    await page.locator("#rows .row", { hasText: "Sub" }).click();
    await page.locator("#crumbs").filter({ hasText: "Shared / Sub" }).waitFor();
    fs.writeFileSync(path.join(session.folder, "Sub", "inside.txt"), "in");
    await expectRows(page, ["inside.txt"]);
    fs.writeFileSync(path.join(session.folder, "elsewhere.txt"), "x");
    fs.renameSync(path.join(session.folder, "Sub", "inside.txt"), path.join(session.folder, "Sub", "renamed.txt"));
    await expectRows(page, ["renamed.txt"]);
    assert.equal(await page.locator("#liveWord").textContent(), "live");
  });
});
