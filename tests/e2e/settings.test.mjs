// Settings against the service stand-in: link codes, the update check, the onboarding banner.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { screenshot, serveTree, withPage } from "./harness.mjs";

let session;
before(async () => { session = await serveTree({ "a.txt": "a" }); });
after(() => session.stop());

const VERSION_PATH = "/api/desktop/version";
const MINT_PATH = "/api/desktop/mint_code";

test("the update check compares versions part by part and offers this system's download", async () => {
  const cases = [
    [{ latest: "1.10.0", download: { linux: "https://dl.example/linux", macos: "https://dl.example/mac" } },
     "Update available (1.10.0)", true],
    [{ latest: "1.2.0" }, "Up to date", false],
    [{ latest: "1.2" }, "Up to date", false],
  ];
  for (const [reply, status, available] of cases) {
    session.service.replies[VERSION_PATH] = [200, reply];
    await withPage(session, async ({ page }) => {
      await page.locator("#settingsBtn").click();
      await page.locator("#updateStatus").filter({ hasText: status }).waitFor();
      assert.equal(await page.locator("#updateDot").isVisible(), available, reply.latest);
      assert.equal(await page.locator("#updateBtn").isEnabled(), available, reply.latest);
      if (available) {
        await screenshot(page, "settings-update");
        await page.context().route("https://dl.example/**", (route) => route.fulfill({ body: "installer" }));
        const [popup] = await Promise.all([page.context().waitForEvent("page"), page.locator("#updateBtn").click()]);
        assert.equal(popup.url(), "https://dl.example/linux");
        await popup.close();
      }
      assert.ok(await page.locator("#exitSection").isHidden(), "no exit button outside the host page");
    });
  }
  session.service.replies[VERSION_PATH] = [200, { latest: "1.2.0" }];
});

test("a link code is shown with a copy button; a linked computer and a refusal say so", async () => {
  // The refusals are answered with error statuses, which the browser reports itself.
  await withPage(session, { allow: /status of (409|500)/ }, async ({ page }) => {
    await page.locator("#banner").waitFor();
    await page.getByRole("button", { name: "Link this folder" }).click();
    await page.getByRole("button", { name: "Generate code" }).click();
    await page.locator("#linkCode").filter({ hasText: "K7Q-4XM" }).waitFor();
    assert.equal(await page.locator("#genCode").textContent(), "Generate new code");
    assert.equal(await page.locator("#serviceHost").textContent(), "corvia.example");
    await screenshot(page, "settings-code");

    session.service.replies[MINT_PATH] = [500, { detail: "service is resting" }];
    await page.locator("#genCode").click();
    await page.locator("#linkNote.failed").filter({ hasText: "service is resting" }).waitFor();
    assert.ok(await page.locator("#codeBox").isHidden());

    session.service.replies[MINT_PATH] = [409, { detail: "already linked" }];
    await page.locator("#genCode").click();
    await page.locator("#linkNote.claimed").filter({ hasText: "This PC is already linked to an account." }).waitFor();
    await page.locator("#banner").waitFor({ state: "hidden" });
    await page.keyboard.press("Escape");

    const onboard = page.waitForResponse((response) => response.url().endsWith("/api/onboard"));
    await page.reload();
    assert.deepEqual(await (await onboard).json(), { show: false });
    await page.locator("#count").filter({ hasText: "1 item" }).waitFor();
    assert.ok(await page.locator("#banner").isHidden(), "the dismissal is kept by the server");
  });
  session.service.replies[MINT_PATH] = [200, { code: "K7Q-4XM" }];
});
