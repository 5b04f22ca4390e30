// Drag and drop onto the main area uploads files from outside, never a drag from inside the page.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { expectRows, serveTree, tempDir, withPage, writeTree } from "./harness.mjs";

let session;
before(async () => { session = await serveTree({ "a.txt": "a" }); });
after(() => session.stop());

// Fires a drag of `names` (as new files) over the main area, optionally started inside the page.
function drag(page, names, { inside = false, drop = true } = {}) {
  return page.evaluate(({ names, inside, drop }) => {
    const data = new DataTransfer();
    for (const name of names) data.items.add(new File(["dropped " + name], name));
    const main = document.getElementById("main");
    if (inside) document.querySelector("#rows .row").dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: data }));
    const fire = (type) => main.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    fire("dragenter");
    fire("dragover");
    const outlined = document.getElementById("card").classList.contains("dropping");
    if (drop) fire("drop");
    if (inside) document.dispatchEvent(new DragEvent("dragend", { bubbles: true }));
    return outlined;
  }, { names, inside, drop });
}

test("dropped files are uploaded; a drag from inside the page is not", async () => {
  await withPage(session, async ({ page }) => {
    assert.equal(await drag(page, ["x.txt"], { inside: true }), false);
    assert.equal(await drag(page, ["one.txt", "two.txt"]), true);
    await expectRows(page, ["a.txt", "one.txt", "two.txt"]);
    assert.equal(fs.readFileSync(path.join(session.folder, "two.txt"), "utf8"), "dropped two.txt");
    assert.ok(!fs.existsSync(path.join(session.folder, "x.txt")));
    assert.ok(!await page.locator("#card.dropping").count());
  });
});

test("a dropped folder is skipped with a message; the files dropped with it are uploaded", async () => {
  const outside = tempDir("corvia-e2e-drop-");
  writeTree(outside, { "Album": { "in.txt": "in" }, "loose.txt": "loose" });
  try {
    await withPage(session, async ({ page }) => {
      const card = await page.locator("#card").boundingBox();
      const at = { x: card.x + card.width / 2, y: card.y + card.height / 2 };
      // A real drag from the system: the browser sees the folder as a directory entry.
      const data = { items: [], files: [path.join(outside, "Album"), path.join(outside, "loose.txt")], dragOperationsMask: 1 };
      const input = await page.context().newCDPSession(page);
      for (const type of ["dragEnter", "dragOver", "drop"]) await input.send("Input.dispatchDragEvent", { type, ...at, data });
      await page.locator("#toast").filter({ hasText: "Folders are skipped - drop files to upload them" }).waitFor();
      await page.locator("#rows .row", { hasText: "loose.txt" }).waitFor();
      assert.equal(fs.readFileSync(path.join(session.folder, "loose.txt"), "utf8"), "loose");
      assert.ok(!fs.existsSync(path.join(session.folder, "Album")));
    });
  } finally {
    fs.rmSync(outside, { recursive: true, force: true });
  }
});
