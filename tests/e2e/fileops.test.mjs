// New folder, rename, move and delete through their dialogs, with the prompt's validation.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { expectRows, screenshot, serveTree, tempDir, withPage, writeTree } from "./harness.mjs";

let session;
before(async () => { session = await serveTree({ "Dest": { "Deeper": {} }, "a.txt": "a", "b.txt": "b", "keep.txt": "k" }); });
after(() => session.stop());

const row = (page, name) => page.locator("#rows .row", { hasText: name });

// Counts the page's requests to one API path.
function countCalls(page, apiPath) {
  const calls = [];
  page.on("request", (request) => { if (new URL(request.url()).pathname === apiPath) calls.push(request); });
  return calls;
}

test("the prompt refuses bad names without a request, then creates and renames", async () => {
  await withPage(session, { allow: /409/ }, async ({ page }) => {
    const mkdirs = countCalls(page, "/api/mkdir");
    await page.getByRole("button", { name: "New folder" }).click();
    const input = page.locator("#promptInput");
    assert.equal(await input.getAttribute("placeholder"), "Folder name");
    const refusals = [["", "Enter a name"], ["a/b", "A name cannot contain \\ or /"], ["a\\b", "A name cannot contain \\ or /"],
                      [".", "Choose another name"], ["..", "Choose another name"]];
    for (const [value, message] of refusals) {
      await input.fill(value);
      await input.press("Enter");
      assert.equal(await page.locator("#promptError").textContent(), message, JSON.stringify(value));
    }
    await screenshot(page, "prompt-error");
    assert.equal(mkdirs.length, 0);
    await input.fill("  Fresh  ");
    await page.getByRole("button", { name: "Create" }).click();
    await expectRows(page, ["Dest", "Fresh", "a.txt", "b.txt", "keep.txt"]);
    assert.ok(fs.statSync(path.join(session.folder, "Fresh")).isDirectory());

    const renames = countCalls(page, "/api/rename");
    await row(page, "a.txt").getByRole("button", { name: "Rename" }).click();
    assert.deepEqual(await input.evaluate((node) => [node.selectionStart, node.selectionEnd]), [0, 1], "the stem is selected");
    await input.press("Enter");
    await page.locator("#promptLayer").waitFor({ state: "hidden" });
    assert.equal(renames.length, 0, "an unchanged name makes no request");
    await row(page, "a.txt").getByRole("button", { name: "Rename" }).click();
    await input.fill("c.txt");
    await input.press("Enter");
    await expectRows(page, ["Dest", "Fresh", "b.txt", "c.txt", "keep.txt"]);
    await row(page, "b.txt").getByRole("button", { name: "Rename" }).click();
    await input.fill("keep.txt");
    await input.press("Enter");
    await page.locator("#toast").filter({ hasText: "A file with that name already exists" }).waitFor();
  });
});

test("move picks a folder in its own dialog; delete asks first", async () => {
  await withPage(session, async ({ page }) => {
    await row(page, "c.txt").click({ button: "right" });
    await row(page, "Fresh").click({ button: "right" });
    await page.locator("#selMove").click();
    assert.equal(await page.locator("#moveTitle").textContent(), "Move 2 items to");
    // The dialog lists the folders once its own listing has arrived.
    await page.locator("#moveList button").first().waitFor();
    assert.deepEqual(await page.locator("#moveList button").allTextContents(), ["Dest"], "the moved folder is not offered");
    await page.locator("#moveList button", { hasText: "Dest" }).click();
    await page.locator("#moveList button", { hasText: "Deeper" }).waitFor();
    await page.locator("#moveList button", { hasText: "Deeper" }).click();
    await page.locator("#moveList").filter({ hasText: "No subfolders here. Use \"Move here\"." }).waitFor();
    await screenshot(page, "move-dialog");
    await page.getByRole("button", { name: "Move here" }).click();
    await expectRows(page, ["Dest", "b.txt", "keep.txt"]);
    assert.ok(fs.existsSync(path.join(session.folder, "Dest", "Deeper", "c.txt")));
    assert.ok(await page.locator("#selbar").isHidden());

    await row(page, "b.txt").getByRole("button", { name: "Delete" }).click();
    assert.equal(await page.locator("#confirmTitle").textContent(), "Delete");
    assert.equal(await page.locator("#confirmText").textContent(), "Delete b.txt? This cannot be undone.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "confirmCancel");
    await screenshot(page, "confirm-delete");
    await page.keyboard.press("Escape");
    await page.locator("#confirmLayer").waitFor({ state: "hidden" });
    assert.ok(fs.existsSync(path.join(session.folder, "b.txt")), "Escape refuses");
    await row(page, "b.txt").getByRole("button", { name: "Delete" }).click();
    await page.locator("#confirmOk").click();
    await expectRows(page, ["Dest", "keep.txt"]);

    await page.locator("#rows .row", { hasText: "keep.txt" }).click({ button: "right" });
    await page.locator("#selAll").click();
    assert.equal(await page.locator("#selCount").textContent(), "2 selected");
    await page.locator("#selDelete").click();
    assert.equal(await page.locator("#confirmTitle").textContent(), "Delete 2 items");
    await page.locator("#confirmOk").click();
    await page.locator("#rows .empty").waitFor();
    assert.deepEqual(fs.readdirSync(session.folder), []);
  });
});

test("a batch delete the server refuses item by item says how many items stayed", async () => {
  const outside = tempDir("corvia-e2e-outside-");
  const inner = path.join(session.folder, "Inner");
  writeTree(inner, { "x.txt": "x", "y.txt": "y" });
  try {
    await withPage(session, { allow: /403/ }, async ({ page }) => {
      await row(page, "Inner").click();
      await expectRows(page, ["x.txt", "y.txt"]);
      await row(page, "x.txt").click({ button: "right" });
      await page.locator("#selAll").click();
      await page.locator("#selDelete").click();
      // The folder now leads out of the shared folder, so the server refuses each of its items.
      fs.renameSync(inner, path.join(outside, "Inner"));
      fs.symlinkSync(path.join(outside, "Inner"), inner);
      await page.locator("#confirmOk").click();
      await page.locator("#toast").filter({ hasText: "2 items could not be deleted" }).waitFor();
      assert.deepEqual(fs.readdirSync(path.join(outside, "Inner")), ["x.txt", "y.txt"]);
    });
  } finally {
    fs.rmSync(inner, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  }
});
