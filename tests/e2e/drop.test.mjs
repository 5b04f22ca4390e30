// Drag and drop onto the main area uploads files from outside, never a drag from inside the page.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { expectRows, serveTree, withPage } from "./harness.mjs";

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
