// Theme and layout are remembered in the browser; screenshots of the main looks.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, serveTree, withPage } from "./harness.mjs";

let session;
before(async () => {
  session = await serveTree({
    "Photos": {}, "Projects": {}, "notes.md": "# Notes\n\nPlain text.\n", "report.pdf": "%PDF-1.4\n", "song.mp3": "",
    "data.csv": "a,b\n1,2\n", "archive.zip": "", "script.py": "print('hi')\n", "movie.mp4": "", "blob.bin": "",
  });
});
after(() => session.stop());

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);

test("theme follows the system until chosen, then stays across reloads", async () => {
  await withPage(session, { colorScheme: "dark" }, async ({ page }) => {
    assert.equal(await theme(page), "dark", "the default follows the system");
    await page.locator("#settingsBtn").click();
    await page.locator("#settingsLayer").waitFor();
    await page.locator("#themeLight").click();
    assert.equal(await theme(page), "light");
    assert.match(await page.locator("#themeLight").getAttribute("class"), /outlined/);
    await screenshot(page, "settings-light");
    await page.keyboard.press("Escape");
    await page.locator("#settingsLayer").waitFor({ state: "hidden" });

    await page.reload();
    await page.locator("#count").filter({ hasText: "10 items" }).waitFor();
    assert.equal(await theme(page), "light");
    assert.equal(await page.evaluate(() => localStorage.getItem("corvia_files_theme")), "light");

    await page.locator("#settingsBtn").click();
    await page.locator("#themeDark").click();
    await page.locator("#settingsClose").click();
    await page.reload();
    await page.locator("#count").filter({ hasText: "10 items" }).waitFor();
    assert.equal(await theme(page), "dark");
    await screenshot(page, "dark-wide-list");
    await page.getByRole("button", { name: "List / tiles" }).click();
    await page.locator("#rows.grid").waitFor();
    await screenshot(page, "dark-wide-grid");
  });
});

test("the grid layout is remembered and shows tiles with a menu", async () => {
  await withPage(session, async ({ page }) => {
    assert.equal(await page.locator("#rows.grid").count(), 0);
    await page.getByRole("button", { name: "List / tiles" }).click();
    await page.locator("#rows.grid").waitFor();
    await page.reload();
    await page.locator("#count").filter({ hasText: "10 items" }).waitFor();
    assert.equal(await page.locator("#rows.grid").count(), 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("corvia_files_layout")), "grid");
    await screenshot(page, "light-wide-grid");

    await page.getByRole("button", { name: "More actions for notes.md" }).click();
    const menu = page.locator("#tileMenu");
    assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Download", "Rename", "Move to", "Delete"]);
    await screenshot(page, "grid-menu");
    await page.mouse.click(5, 790);
    await menu.waitFor({ state: "hidden" });
  });
});

test("narrow windows in light and dark, list and grid", async () => {
  for (const colorScheme of ["light", "dark"]) {
    await withPage(session, { width: 390, height: 800, colorScheme }, async ({ page }) => {
      assert.ok(await page.locator(".sidebar").isHidden());
      assert.ok(await page.locator("#fabUpload").isVisible());
      await screenshot(page, "narrow-" + colorScheme + "-list");
      await page.getByRole("button", { name: "List / tiles" }).click();
      await screenshot(page, "narrow-" + colorScheme + "-grid");
    });
  }
});

test("the viewer shows text files and closes on Escape", async () => {
  await withPage(session, async ({ page }) => {
    await page.locator("#rows .row", { hasText: "notes.md" }).click();
    await page.locator("#viewer pre").filter({ hasText: "Plain text." }).waitFor();
    await screenshot(page, "viewer-text");
    await page.keyboard.press("Escape");
    await page.locator("#viewer").waitFor({ state: "hidden" });
    await page.locator("#rows .row", { hasText: "blob.bin" }).click();
    await page.locator("#viewer").getByText("No preview for this file type.").waitFor();
    await page.keyboard.press("Escape");
  });
});
