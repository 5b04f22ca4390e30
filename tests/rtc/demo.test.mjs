// `make demo` (scripts/demo) in a network namespace whose only address besides loopback is the
// test address: Chromium and Firefox ESR as shipped open the printed device page, relayed through
// the demo's coturn, and see the demo folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { expectRows, LAUNCHER, SHOTS, tempDir, waitUntil } from "../e2e/harness.mjs";
import { BROWSERS } from "../e2e/browsers.mjs";
import { AGENT, IN_NETNS, programsApart } from "./rtc_harness.mjs";

const DEMO = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "scripts", "demo");
const skip = !IN_NETNS || !AGENT || !LAUNCHER ? "runs inside run-in-netns with CORVIA_AGENT and CORVIA_LAUNCHER set" : false;
let demo = null;

before(async () => {
  if (skip) return;
  const base = tempDir("corvia-demo-test-");
  const env = { ...process.env, DEMO_DIR: path.join(base, "demo") };
  for (const name of ["DEMO_HOST", "DEMO_TURN_HOST", "DEMO_PORT"]) delete env[name];
  const process_ = spawn(DEMO, [programsApart(base)], { env, stdio: ["ignore", "pipe", "pipe"] });
  demo = { base, process: process_, exited: once(process_, "exit"), output: "" };
  process_.stdout.on("data", (chunk) => { demo.output += chunk; });
  process_.stderr.on("data", (chunk) => { demo.output += chunk; });
  await waitUntil(() => {
    if (process_.exitCode !== null) throw new Error("the demo ended:\n" + demo.output);
    return /Ctrl-C stops the demo/.test(demo.output);
  }, "the demo to start", 90000);
});

after(async () => {
  if (!demo) return;
  if (demo.process.exitCode === null) demo.process.kill("SIGINT");
  await demo.exited;
  fs.rmSync(demo.base, { recursive: true, force: true });
});

const printed = (label) => demo.output.match(new RegExp("^  " + label + " +(\\S+)", "m"))?.[1];

test("the demo puts coturn on an address other than loopback and says where", { skip }, () => {
  const coturn = printed("coturn");
  assert.match(coturn, /^10\.231\.0\.[12]:3478$/, "one of the namespace's test addresses");
  const page = new URL(printed("this device"));
  assert.equal(page.host, "127.0.0.1:8000", "the pages stay on loopback, a secure context");
  assert.deepEqual(page.searchParams.getAll("ice"), [`turn:${coturn}?transport=udp`]);
});

for (const [name, open] of Object.entries(BROWSERS)) {
  test(`${name} as shipped opens the demo's device page through the demo's TURN server`, { skip }, async () => {
    const browser = await open();
    try {
      const { page } = browser;
      await page.goto(printed("sign in"));
      // Relay only: the page connects only if the browser takes the demo's TURN server.
      await page.goto(printed("this device") + "&iceTransportPolicy=relay");
      await waitUntil(() => page.evaluate(() => window.hostPage && window.hostPage.state().link === "connected"),
        "the device page to connect", 60000);
      assert.equal(await page.evaluate(() => window.hostPage.state().type), "relay");
      const frame = await waitUntil(() => page.frames().find((f) => f.url().includes("/remote/")), "the framed interface");
      await expectRows(frame, ["Documents", "Pictures", "hello.txt", "large.bin"]);
      fs.mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS, "demo-" + name + ".png") });
    } finally {
      await browser.close();
    }
  });
}
