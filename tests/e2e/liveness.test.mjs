// The live indicator: reconnecting and offline while the server is away, live again once it is back.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, serveTree, withPage } from "./harness.mjs";

let session;
before(async () => { session = await serveTree({ "a.txt": "a" }); });
after(() => session.stop());

test("the indicator turns reconnecting, then offline, and back to live", async () => {
  await withPage(session, { allow: /ERR_CONNECTION_REFUSED|Failed to load resource/ }, async ({ page }) => {
    const live = page.locator("#live");
    assert.equal(await live.getAttribute("data-state"), "live");
    await session.launcher.stop();
    await page.locator("#live[data-state=reconnecting]").waitFor({ timeout: 20000 });
    assert.equal(await page.locator("#liveWord").textContent(), "reconnecting");
    await page.locator("#live[data-state=offline]").waitFor({ timeout: 60000 });
    assert.equal(await page.locator("#liveWord").textContent(), "offline");
    await screenshot(page, "offline");
    await session.launcher.start();
    await page.locator("#live[data-state=live]").waitFor({ timeout: 20000 });
    assert.equal(await page.locator("#liveWord").textContent(), "live");
    // While the server is away the browser reports the refused connections itself.
  });
});
