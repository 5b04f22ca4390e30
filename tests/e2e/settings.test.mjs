// Settings against the devservice: link codes, the update check, the onboarding banner.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { checked, openBrowser, screenshot, serveTree, withPage } from "./harness.mjs";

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
    await session.service.script(VERSION_PATH, { status: 200, body: reply });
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
});

test("a link code is minted with the device's identity; a refusal and a linked computer say so", async () => {
  // The refusals are answered with error statuses, which the browser reports itself.
  await withPage(session, { allow: /status of (409|500)/ }, async ({ page }) => {
    await page.locator("#banner").waitFor();
    // The launcher tells the page which service it talks to.
    const service = new URL(session.service.origin);
    assert.equal(await page.locator("#bannerLink").getAttribute("href"), service.origin + "/register/");
    assert.equal(await page.locator("#bannerLink").textContent(), service.host);
    await page.getByRole("button", { name: "Link this folder" }).click();
    assert.equal(await page.locator("#serviceHost").textContent(), service.host);
    await page.getByRole("button", { name: "Generate code" }).click();
    const shown = page.locator("#linkCode").filter({ hasText: /^[A-Z2-9]{4}-[A-Z2-9]{4}$/ });
    await shown.waitFor();
    const code = await shown.textContent();
    assert.equal(await page.locator("#genCode").textContent(), "Generate new code");
    const identity = (name) => fs.readFileSync(path.join(session.launcher.appdir, name), "utf8").trim();
    const mints = await session.service.requests(MINT_PATH);
    assert.deepEqual(mints.map((request) => request.json), [{ device_id: identity("device.id"), device_secret: identity("device.key") }]);
    await screenshot(page, "settings-code");

    await session.service.script(MINT_PATH, { status: 500, body: { detail: "service is resting" } });
    await page.locator("#genCode").click();
    await page.locator("#linkNote.failed").filter({ hasText: "service is resting" }).waitFor();
    assert.ok(await page.locator("#codeBox").isHidden());

    // What the website does when the signed-in user enters the code.
    await session.service.call("POST", "/api/desktop/link", { code });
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
});

test("framed by the host page, Settings offer Exit to dashboard, which takes the top window there", async () => {
  const hostURL = session.service.origin + "/host/";
  const frame = `<title>Host</title><iframe id="app" src="${session.launcher.url}" style="width:1200px;height:760px;border:0"></iframe>`;
  // No icon requests: the stand-in service has none to give.
  const html = (text) => ({ status: 200, text: '<!doctype html><link rel="icon" href="data:,">' + text, headers: { "Content-Type": "text/html" } });
  // Served by the service itself: the browser lets a loopback page frame another loopback page.
  await session.service.script("/host/", html(frame));
  await session.service.script("/dashboard/", html("<title>Dashboard</title>"));
  await checked(await openBrowser(), async ({ page }) => {
    await page.goto(hostURL);
    const app = page.frameLocator("#app");
    await app.locator("#count").filter({ hasText: "1 item" }).waitFor();
    await app.locator("#settingsBtn").click();
    await app.locator("#exitSection").waitFor();
    await screenshot(page, "settings-framed");
    await app.getByRole("button", { name: "Exit to dashboard" }).click();
    await page.waitForURL(session.service.origin + "/dashboard/");
  });
});
