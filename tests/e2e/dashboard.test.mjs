// The signed-in dashboard against the real service: linking a computer with its code, renaming,
// sharing and taking access back, removing it, the account's own controls, and what a lost
// session or a lost connection does to the page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { DevService, checked, openBrowser, screenshot, tempDir, waitUntil } from "./harness.mjs";

const PASSWORD = "correct horse battery";
const REFRESH_MS = 15000;
// Refusals met on purpose (the account page asks who is signed in before anyone is): the
// browser reports each failed request itself.
const REFUSED = /status of (401|403|404)/;

let service;
// Open to sign-up by anyone, unlike the default.
before(async () => { service = await new DevService().start(["--signup", "open"]); });
after(() => service?.close());

let devices = 0;

// A computer known to the service, as its launcher makes it known, and a fresh code for it.
async function newComputer() {
  const device = { device_id: `pc-${String(++devices).padStart(12, "0")}`, device_secret: "s".repeat(64) };
  await service.call("POST", "/api/desktop/register", device);
  const { code } = await service.call("POST", "/api/desktop/mint_code", device);
  return { id: device.device_id, code };
}

async function signUp(page, { name, email }) {
  await page.goto(service.origin + "/signup");
  const form = page.locator("#signup");
  await form.getByLabel("Name").fill(name);
  await form.getByLabel("E-mail address").fill(email);
  await form.getByLabel("Password").fill(PASSWORD);
  await form.getByRole("button", { name: "Sign up" }).click();
  await page.waitForURL(service.origin + "/");
  await page.locator("#user-email").filter({ hasText: email }).waitFor();
}

async function signIn(page, email, password = PASSWORD) {
  await page.goto(service.origin + "/signin?next=/");
  const form = page.locator("#signin");
  await form.getByLabel("E-mail address").fill(email);
  await form.getByLabel("Password").fill(password);
  await form.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL(service.origin + "/");
}

// A browser whose timers the test moves, so that "the next refresh" comes when the test says.
async function dashboardBrowser(options = {}) {
  const browser = await openBrowser(options);
  await browser.page.clock.install();
  return browser;
}

// Lets the list's refresh timer run until `condition` holds.
async function afterRefresh(page, condition, what) {
  await waitUntil(async () => {
    await page.clock.fastForward(REFRESH_MS);
    return condition();
  }, what);
}

// The reply to the list's next refresh.
async function nextRefresh(page) {
  const reply = page.waitForResponse((response) => new URL(response.url()).pathname === "/api/devices");
  await page.clock.fastForward(REFRESH_MS);
  return reply;
}

const listed = (page) => page.evaluate(async () => (await (await fetch("/api/devices")).json()).devices);

// The sign-in page, to come back to the dashboard.
const isSignInPage = (url) => url.pathname === "/signin" && url.searchParams.get("next") === "/";
const entry = (page, id) => page.locator(`.device[data-device="${id}"]`);
const shownIds = (page) => page.locator(".device").evaluateAll((nodes) => nodes.map((node) => node.dataset.device));

async function linkCode(page, code) {
  const form = page.locator("#link");
  await form.getByLabel("Link code").fill(code);
  await form.getByRole("button", { name: "Link" }).click();
}

test("an owner links, renames, shares and removes a computer; the guest sees it come and go", async () => {
  const owner = { name: "Ada Owner", email: "ada@example.org" };
  const guest = { name: "Grace Guest", email: "grace@example.org" };
  await checked(await dashboardBrowser(), async ({ page }) => {
    await signUp(page, owner);
    assert.equal(await page.locator("#user-name").textContent(), owner.name);
    await page.locator("#no-devices").filter({ hasText: "Link a PC" }).waitFor();
    await screenshot(page, "dashboard-empty");

    const computer = await newComputer();
    await linkCode(page, "ZZZZ-ZZZZ");
    await page.locator("#link .error").filter({ hasText: "This code is unknown or has expired" }).waitFor();
    // Typed as people type it: lower case, no dash.
    await linkCode(page, computer.code.replace("-", "").toLowerCase());
    const mine = entry(page, computer.id);
    await mine.waitFor();
    assert.ok(await page.locator("#link .error").isHidden());
    assert.ok(await page.locator("#no-devices").isHidden());
    assert.equal(await mine.locator(".role").textContent(), "Yours");
    assert.equal(await mine.locator(".pill").getAttribute("data-state"), "offline");
    assert.match(await mine.locator(".state").textContent(), /^Offline · last seen (just now|\d+ min ago)$/);
    assert.equal(await mine.getByRole("link", { name: /^Open/ }).getAttribute("href"), `/device/${computer.id}`);

    await mine.getByRole("button", { name: /^Manage/ }).click();
    const name = mine.getByLabel("Name", { exact: true });
    assert.equal(await name.inputValue(), computer.id);
    await name.fill("Studio PC");
    await name.press("Enter");
    await mine.locator(".device-name").filter({ hasText: /^Studio PC$/ }).waitFor();
    await mine.getByText("Only you can open this computer.").waitFor();

    await mine.getByLabel("Share with (e-mail address)").fill(guest.email);
    await mine.getByRole("button", { name: "Share", exact: true }).click();
    await mine.locator(".grant .email").filter({ hasText: guest.email }).waitFor();
    await screenshot(page, "dashboard-owner");
    // A spent code links nothing more.
    await linkCode(page, computer.code);
    await page.locator("#link .error").filter({ hasText: "unknown or has expired" }).waitFor();

    await checked(await dashboardBrowser({ width: 390, height: 844 }), async ({ page: other }) => {
      await signUp(other, guest);
      const shared = entry(other, computer.id);
      await shared.waitFor();
      assert.equal(await shared.locator(".device-name").textContent(), "Studio PC");
      assert.equal(await shared.locator(".role").textContent(), "Shared with you");
      assert.equal(await shared.getByRole("button", { name: /^Manage/ }).count(), 0);
      await screenshot(other, "dashboard-guest-phone");
      // Nor does the service let a guest rename it behind the page's back.
      const refusal = await other.evaluate(async (id) => {
        const { csrf_token: csrf } = await (await fetch("/api/account/me")).json();
        const reply = await fetch(`/api/devices/${id}/name`, { method: "POST", body: JSON.stringify({ name: "Mine now" }),
                                                                headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf } });
        return [reply.status, (await reply.json()).detail];
      }, computer.id);
      assert.deepEqual(refusal, [403, "You do not own this computer."]);

      await mine.getByRole("button", { name: `Revoke access for ${guest.email}` }).click();
      await mine.getByText("Only you can open this computer.").waitFor();
      await afterRefresh(other, async () => (await shownIds(other)).length === 0, "the revoked computer to leave the guest's list");
      assert.ok(await other.locator("#no-devices").isVisible());
    }, REFUSED);

    page.once("dialog", (dialog) => dialog.accept());
    await mine.getByRole("button", { name: /^Remove/ }).click();
    await mine.waitFor({ state: "detached" });
    await page.locator("#no-devices").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "computers-title", "the focus stays in the list");
    assert.deepEqual(await listed(page), []);

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.waitForURL(service.origin + "/signin");
    await page.goto(service.origin + "/");
    await page.waitForURL(isSignInPage);
  }, REFUSED);
});

test("a password change signs out the account's other browsers, whose dashboard then goes to sign in", async () => {
  const user = { name: "Linus Two-Browsers", email: "linus@example.org" };
  const newPassword = "a brand new passphrase";
  await checked(await dashboardBrowser(), async ({ page }) => {
    await signUp(page, user);
    await checked(await dashboardBrowser(), async ({ page: elsewhere }) => {
      await signIn(elsewhere, user.email);
      await elsewhere.locator("#no-devices").waitFor();

      await page.getByRole("button", { name: "Change password" }).click();
      const form = page.locator("#password");
      await form.getByLabel("Current password").fill("not the password");
      await form.getByLabel("New password").fill(newPassword);
      await form.getByRole("button", { name: "Save password" }).click();
      await form.locator(".error").filter({ hasText: "The current password is wrong." }).waitFor();
      await form.getByLabel("Current password").fill(PASSWORD);
      await form.getByRole("button", { name: "Save password" }).click();
      await page.locator("#password-done").filter({ hasText: "Password changed" }).waitFor();
      assert.ok(await form.isHidden());

      // Its list was drawn long ago, so its next refresh is already on the timer.
      await elsewhere.clock.fastForward(REFRESH_MS);
      await elsewhere.waitForURL(isSignInPage);
      await signIn(elsewhere, user.email, newPassword);
      // The dashboard fills in who is signed in once its first call answers.
      await elsewhere.locator("#user-email").filter({ hasText: user.email }).waitFor();
    }, REFUSED);
    // This browser stays signed in.
    assert.equal((await nextRefresh(page)).status(), 200);
    assert.equal(page.url(), service.origin + "/");
  }, REFUSED);
});

test("names are shown as text; a refresh updates entries in place, and a lost connection is reported without losing them", async () => {
  const user = { name: "<img src=x onerror=window.injected=1>Eve", email: "eve@example.org" };
  await checked(await dashboardBrowser(), async ({ page }) => {
    await signUp(page, user);
    assert.equal(await page.locator("#user-name").textContent(), user.name);
    const computer = await newComputer();
    await linkCode(page, computer.code);
    const mine = entry(page, computer.id);
    await mine.getByRole("button", { name: /^Manage/ }).click();
    const name = '<b id="bold">PC</b>';
    await mine.getByLabel("Name", { exact: true }).fill(name);
    await mine.getByRole("button", { name: "Save name" }).click();
    await mine.locator(".device-name").filter({ hasText: name }).waitFor();
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll("img, #bold").length, window.injected]), [0, undefined]);

    // The computer's agent comes online (as the service would say once it holds its signalling
    // connection): the entry changes in place.
    const [device] = await listed(page);
    await page.route("**/api/devices", (route) => route.fulfill({ json: { devices: [{ ...device, online: true }] } }));
    await afterRefresh(page, async () => await mine.locator(".pill").getAttribute("data-state") === "online", "the computer to show online");
    assert.equal(await mine.locator(".state").textContent(), "Online");
    assert.ok(await mine.locator(".manage").isVisible(), "the open panel stays open");

    await page.unrouteAll();
    await page.route("**/api/devices", (route) => route.abort("connectionrefused"));
    await afterRefresh(page, () => page.locator("#list-error").filter({ hasText: "Could not reach the service" }).isVisible(),
                       "the refresh to fail");
    assert.deepEqual(await shownIds(page), [computer.id]);
    await mine.getByLabel("Share with (e-mail address)").fill("friend@example.org");
    await page.route("**/grants", (route) => route.abort("connectionrefused"));
    await mine.getByRole("button", { name: "Share", exact: true }).click();
    await mine.locator(".share .error").filter({ hasText: "Could not reach the service" }).waitFor();
    await page.unrouteAll();
    await afterRefresh(page, () => page.locator("#list-error").isHidden(), "the list to refresh again");
    assert.deepEqual(await shownIds(page), [computer.id]);
  }, new RegExp(`${REFUSED.source}|ERR_CONNECTION_REFUSED`));
});
