// A public share link opened in Chromium: the devservice asks the real agent for the file, the
// agent relays it from a stand-in local application in parallel chunks, and the download the
// browser saves is the source file, byte for byte, under the shared file's name.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { DevService, LAUNCHER, checked, openBrowser, tempDir, waitUntil } from "./harness.mjs";

const MiB = 1048576;
const DEVICE = { device_id: "pc-SHARE0000001", device_secret: "s".repeat(64) };
// Three chunks, the last one short, so they can reach the service in any order.
const SOURCE = crypto.randomBytes(20 * MiB + 12345);

let service;
let localApp;
let agent;
let base;

// The appliance's local application as the relay uses it: the file for any token it was given.
async function startLocalApp(tokens) {
  const server = http.createServer((request, response) => {
    const token = new URL(request.url, "http://local").searchParams.get("token");
    if (!request.url.startsWith("/api/internal/public_download?") || !tokens.has(token)) {
      response.writeHead(404).end("no such share");
      return;
    }
    response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": SOURCE.length });
    response.end(SOURCE);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, tokens, url: "http://127.0.0.1:" + server.address().port };
}

function startAgent() {
  const err = path.join(base, "agent.err");
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(DEVICE_|CORVOS_|VPS_|FLASK_)/.test(k)));
  Object.assign(env, {
    DEVICE_ID: DEVICE.device_id, DEVICE_SECRET: DEVICE.device_secret, VPS_URL: service.origin,
    FLASK_URL: localApp.url, CORVOS_CONFIG_DIR: path.join(base, "creds"),
  });
  const out = fs.openSync(err, "a");
  // The agent is built beside the launcher, which starts it from there.
  const child = spawn(path.join(path.dirname(LAUNCHER), "corvos_agent"), [], { env, stdio: ["ignore", "ignore", out] });
  fs.closeSync(out);
  return { child, exited: once(child, "exit"), log: () => fs.readFileSync(err, "utf8") };
}

before(async () => {
  if (!LAUNCHER) throw new Error("CORVIA_LAUNCHER (the launcher binary, beside the agent) is not set");
  base = tempDir("corvia-e2e-share-");
  service = await new DevService().start();
  await service.call("POST", "/__test__/devices", DEVICE);
  localApp = await startLocalApp(new Set());
  agent = startAgent();
  await waitUntil(() => agent.log().includes("[WS] Connected!"), "the agent to connect");
});

after(async () => {
  if (agent && agent.child.exitCode === null) {
    agent.child.kill("SIGTERM");
    await agent.exited;
  }
  localApp?.server.close();
  await service?.close();
  if (base) fs.rmSync(base, { recursive: true, force: true });
});

test("a share link downloads the whole file through the agent's relay", async () => {
  const share = await service.call("POST", "/__test__/share", { device_id: DEVICE.device_id, path: "Holiday/Fotos \u00fc.bin" });
  localApp.tokens.add(share.token);
  await checked(await openBrowser(), async ({ page }) => {
    // A page elsewhere with the link in it, as someone who was sent the link would open it.
    await page.setContent(`<a id="shared" href="${service.origin + share.url}">Holiday photos</a>`);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#shared")]);
    const saved = await download.path();
    assert.equal(await download.failure(), null);
    assert.equal(download.suggestedFilename(), "Fotos \u00fc.bin");
    assert.ok(SOURCE.equals(fs.readFileSync(saved)), "the saved file is the source file");
  });
  await waitUntil(() => agent.log().includes("[Share] Relay complete for req="), "the relay's summary");
  assert.match(agent.log(), /\[Share\] Relay complete for req=\w{8}: 3 chunks, 20\.0 MB total\n/);
  assert.ok(!agent.log().includes(share.token), "the token stays out of the log");
});
