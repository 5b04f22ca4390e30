// A person's own service as they would run it: HTTPS with a certificate of their own CA, coturn
// beside it, open sign-up, no test hooks. In Chromium and Firefox ESR: the owner signs up, links
// the computer with the code its launcher's page makes, opens it from the dashboard and browses,
// downloads and uploads; a second user gets nothing of it until the owner shares it, then
// browses, and loses the open session when the owner takes access back.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { expectRows, LAUNCHER, Launcher, tempDir, waitUntil, writeTree } from "../e2e/harness.mjs";
import { BROWSERS, clickRow } from "../e2e/browsers.mjs";
import { AGENT, Coturn, IN_NETNS, OUR_ADDRESS, programsApart } from "./rtc_harness.mjs";

const skip = !IN_NETNS || !AGENT || !LAUNCHER ? "runs inside run-in-netns with CORVIA_AGENT and CORVIA_LAUNCHER set" : false;
const SERVICE = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "service", "corvia-service");
const PASSWORD = "correct horse battery";
const TREE = { "Docs": { "notes.txt": "the notes" }, "hello.txt": "hello" };
// What browsers report of refusals met on purpose, and of the session the service cut.
const EXPECTED = /status of (401|403|404)|WebSocket connection|net::ERR_FAILED|NS_ERROR|Firefox can.t establish/;

let base = null;
let coturn = null;
let tls = null;

// A CA of the test's own and a certificate it signed for the service's address.
function certificates(dir) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "pipe" });
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
          "-subj", "/CN=Corvia test CA", "-keyout", file("ca.key"), "-out", file("ca.pem"));
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=corvia service",
          "-keyout", file("service.key"), "-out", file("service.csr"));
  fs.writeFileSync(file("ext"), `subjectAltName=IP:${OUR_ADDRESS},IP:127.0.0.1,DNS:localhost\n`);
  openssl("x509", "-req", "-in", file("service.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
          "-CAcreateserial", "-days", "2", "-extfile", file("ext"), "-out", file("service.pem"));
  const publicKey = execFileSync("openssl", ["x509", "-in", file("service.pem"), "-pubkey", "-noout"]);
  const der = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: publicKey });
  const spki = execFileSync("openssl", ["dgst", "-sha256", "-binary"], { input: der }).toString("base64");
  return { file: file("ca.pem"), spki, cert: file("service.pem"), key: file("service.key") };
}

// The service as an operator runs it, on the namespace's address.
async function startService(dir) {
  const portFile = path.join(dir, "port");
  const output = path.join(dir, "service.log");
  const out = fs.openSync(output, "w");
  const process_ = spawn("/usr/bin/python3", [
    SERVICE, "--host", OUR_ADDRESS, "--port", "0", "--port-file", portFile, "--data-dir", path.join(dir, "data"),
    "--signup", "open", "--tls-cert", tls.cert, "--tls-key", tls.key, "--turn-secret", coturn.secret,
    "--turn-host", `${OUR_ADDRESS}:${coturn.port}`,
  ], { stdio: ["ignore", out, out] });
  fs.closeSync(out);
  const port = await waitUntil(() => {
    if (process_.exitCode !== null) throw new Error("the service exited:\n" + fs.readFileSync(output, "utf8"));
    return fs.existsSync(portFile) && fs.readFileSync(portFile, "utf8");
  }, "the service to listen");
  return { origin: `https://${OUR_ADDRESS}:${port}`, process: process_, exited: once(process_, "exit"), log: () => fs.readFileSync(output, "utf8") };
}

// The launcher (and the agent it starts) trust the CA through the system's store, as on a machine
// whose owner added it: inside a mount namespace of their own, the CA stands in for the store.
function startLauncher(dir, service) {
  const folder = path.join(dir, "Shared");
  writeTree(folder, TREE);
  const programs = programsApart(dir);
  const trustCA = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', tls.file];
  const launcher = new Launcher(folder, service, {
    program: path.join(programs, "launcher", path.basename(LAUNCHER)), prefix: trustCA,
    env: { CORVOS_TURN_HOST: OUR_ADDRESS, CORVOS_STUN_HOSTS: OUR_ADDRESS },
  });
  return launcher.start();
}

before(async () => {
  if (skip) return;
  base = tempDir("corvia-own-service-");
  tls = certificates(base);
  // The agent asks its TURN host on the standard port.
  coturn = await new Coturn().start({ port: 3478 });
});

after(async () => {
  await coturn?.stop();
  if (base) fs.rmSync(base, { recursive: true, force: true });
});

// In the page: fills the form `formId` with `values` (by input name) and submits it.
function submitForm(page, formId, values) {
  return page.evaluate(({ formId, values }) => {
    const form = document.getElementById(formId);
    for (const [name, value] of Object.entries(values)) form.elements[name].value = value;
    form.requestSubmit();
  }, { formId, values });
}

async function signUp(page, origin, person) {
  await page.goto(origin + "/signup");
  await waitUntil(() => page.evaluate(() => !document.getElementById("signup").hidden), "the sign-up form");
  await submitForm(page, "signup", { ...person, password: PASSWORD });
  await waitUntil(() => page.url() === origin + "/", "the dashboard after sign-up");
}

// In the signed-in page: a call to an account endpoint as the dashboard makes it.
function accountCall(page, method, url, payload) {
  return page.evaluate(async ({ method, url, payload }) => {
    const { csrf_token: csrf } = await (await fetch("/api/account/me")).json();
    const reply = await fetch(url, { method, headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
                                     body: payload === undefined ? undefined : JSON.stringify(payload) });
    return { status: reply.status, body: await reply.json().catch(() => null) };
  }, { method, url, payload });
}

// What a signed-in user who may not open `deviceId` gets of it.
function outsiderView(page, deviceId) {
  return page.evaluate(async (deviceId) => {
    const status = async (url) => (await fetch(url)).status;
    const signalling = await new Promise((resolve) => {
      const ws = new WebSocket(`wss://${location.host}/ws/signal/browser?device_id=${deviceId}`);
      ws.onmessage = (e) => resolve("message: " + e.data);
      ws.onclose = () => resolve("closed");
    });
    return {
      devices: (await (await fetch("/api/devices")).json()).devices,
      turn: await status(`/api/browser/turn/credentials?device_id=${deviceId}`),
      page: await status(`/device/${deviceId}`),
      signalling,
    };
  }, deviceId);
}

// The device page of `deviceId`, connected, its interface listing `names`; returns that frame.
async function openComputer(page, origin, deviceId, names, query = "") {
  await page.goto(`${origin}/device/${deviceId}${query}`);
  await waitUntil(() => page.evaluate(() => window.hostPage?.state().link === "connected"), "the session", 60000);
  const frame = await waitUntil(() => page.frames().find((f) => f.url().includes("/remote/")), "the framed interface");
  await expectRows(frame, names);
  return frame;
}

for (const [name, open] of Object.entries(BROWSERS)) {
  test(`${name}: sign up, link, browse, share and take back on one's own service`, { skip, timeout: 300000 }, async () => {
    const dir = fs.mkdtempSync(path.join(base, name + "-"));
    const service = await startService(dir);
    const launcher = await startLauncher(dir, service);
    const owner = await open({ ca: tls });
    const guest = await open({ ca: tls });
    try {
      const ada = { name: "Ada Owner", email: `ada-${name}@example.org` };
      const grace = { name: "Grace Guest", email: `grace-${name}@example.org` };
      await signUp(owner.page, service.origin, ada);

      // The code the launcher's own page makes, entered on the dashboard.
      await owner.page.goto(launcher.url);
      await owner.page.evaluate(() => document.getElementById("genCode").click());
      const code = await waitUntil(() => owner.page.evaluate(() => document.getElementById("linkCode").textContent.trim()),
                                   "the launcher's link code");
      await owner.page.goto(service.origin + "/");
      // Its script fills in who is signed in once it has taken over the forms.
      await waitUntil(() => owner.page.evaluate(() => document.getElementById("user-email")?.textContent), "the dashboard");
      await submitForm(owner.page, "link", { code });
      const deviceId = fs.readFileSync(path.join(launcher.appdir, "device.id"), "utf8").trim();
      await waitUntil(() => owner.page.evaluate((id) => !!document.querySelector(`.device[data-device="${id}"]`), deviceId),
                      "the linked computer on the dashboard");

      // Relayed only: the TURN server and credentials the service names, coturn accepts.
      let frame = await openComputer(owner.page, service.origin, deviceId, ["Docs", "hello.txt"], "?iceTransportPolicy=relay");
      assert.equal(await owner.page.evaluate(() => window.hostPage.state().type), "relay");
      await clickRow(frame, "hello.txt", "Download");
      assert.equal((await owner.saved("hello.txt", (bytes) => bytes.length > 0)).toString(), "hello");
      await frame.evaluate(() => {
        const picker = document.getElementById("filePicker");
        const files = new DataTransfer();
        files.items.add(new File(["from afar"], "uploaded.txt"));
        picker.files = files.files;
        picker.dispatchEvent(new Event("change", { bubbles: true }));
      });
      await expectRows(frame, ["Docs", "hello.txt", "uploaded.txt"]);
      assert.equal(fs.readFileSync(path.join(launcher.folder, "uploaded.txt"), "utf8"), "from afar");

      // Someone else with an account gets nothing of the computer...
      await signUp(guest.page, service.origin, grace);
      assert.deepEqual(await outsiderView(guest.page, deviceId), { devices: [], turn: 404, page: 404, signalling: "closed" });

      // ...until the owner shares it: then they browse.
      const shared = await accountCall(owner.page, "POST", `/api/devices/${deviceId}/grants`, { email: grace.email });
      assert.equal(shared.status, 201);
      frame = await openComputer(guest.page, service.origin, deviceId, ["Docs", "hello.txt", "uploaded.txt"]);
      await frame.evaluate(() => document.querySelector('#rows .row[data-path="Docs"]').click());
      await expectRows(frame, ["notes.txt"]);

      // Taking access back ends the open session, and it does not come back.
      const revoked = await accountCall(owner.page, "POST", `/api/devices/${deviceId}/grants/revoke`, { email: grace.email });
      assert.equal(revoked.status, 200);
      await waitUntil(() => guest.page.evaluate(() => window.hostPage.state().link === "disconnected"), "the guest's session to end");
      const agentLog = path.join(launcher.appdir, "agent.log");
      await waitUntil(() => /closed: its user lost access/.test(fs.readFileSync(agentLog, "utf8")), "the agent to end the session");
      assert.deepEqual(await outsiderView(guest.page, deviceId), { devices: [], turn: 404, page: 404, signalling: "closed" });
      assert.deepEqual(owner.problems.filter((p) => !EXPECTED.test(p)), []);
    } finally {
      await owner.close();
      await guest.close();
      await launcher.stop();
      service.process.kill("SIGTERM");
      await service.exited;
    }
  });
}
