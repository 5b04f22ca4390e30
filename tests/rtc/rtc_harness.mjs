// The test peer and coturn for browser interop tests, inside the test's network namespace
// (run-in-netns): ICE on 10.231.0.1, control endpoints on 127.0.0.1.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { DevService, LAUNCHER, Launcher, tempDir, waitUntil, writeTree } from "../e2e/harness.mjs";

export const PEER = process.env.CORVIA_TEST_PEER || "";
export const IN_NETNS = process.env.CORVIA_IN_NETNS === "1";
export const OUR_ADDRESS = "10.231.0.1";
// The getaddrinfo fault that holds mDNS names (tests/integration/faults/slowmdns.c).
export const SLOWMDNS = process.env.CORVIA_SLOWMDNS || "";

export class TestPeer {
  async start() {
    this.dir = tempDir("corvia-peer-");
    const portFile = path.join(this.dir, "port");
    this.log = fs.openSync(path.join(this.dir, "peer.log"), "w");
    this.process = spawn(PEER, ["--port-file", portFile, "--address", OUR_ADDRESS], { stdio: ["ignore", this.log, this.log] });
    await waitUntil(() => fs.existsSync(portFile), "the test peer to listen");
    this.url = "http://127.0.0.1:" + fs.readFileSync(portFile, "utf8").trim();
    return this;
  }

  async call(method, route, payload) {
    const reply = await fetch(this.url + route, { method, body: payload === undefined ? undefined : JSON.stringify(payload) });
    return { status: reply.status, body: await reply.json() };
  }

  async stats() {
    return (await this.call("GET", "/stats")).body;
  }

  async stop() {
    const alive = this.process.exitCode === null;
    this.process.kill("SIGKILL");
    fs.closeSync(this.log);
    if (!alive) throw new Error("the test peer died:\n" + fs.readFileSync(path.join(this.dir, "peer.log"), "utf8"));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// coturn cannot listen on port 0 and tell its port, so each one of this process takes the next
// fixed port above the standard 3478: the namespace is this test file's own, and the kernel
// never hands out ports below its ephemeral range, so nothing else can hold it.
let nextTurnPort = 3479;

// coturn with time-limited credentials from a shared secret (--use-auth-secret).
export class Coturn {
  // `port`: the agent asks its TURN host on the standard 3478; other tests take the next port.
  async start({ port = 0 } = {}) {
    this.secret = crypto.randomBytes(16).toString("hex");
    this.port = port || nextTurnPort++;
    this.dir = tempDir("corvia-turn-");
    fs.chmodSync(this.dir, 0o777);  // coturn drops to nobody
    const minPort = 50000 + Math.floor(Math.random() * 5000);
    this.process = spawn("turnserver", [
      "-c", "/dev/null", "-n", `--listening-ip=${OUR_ADDRESS}`, `--relay-ip=${OUR_ADDRESS}`,
      `--listening-port=${this.port}`, `--min-port=${minPort}`, `--max-port=${minPort + 200}`,
      "--realm=corvia.test", "--use-auth-secret", `--static-auth-secret=${this.secret}`, "--fingerprint",
      "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers", `--db=${this.dir}/turndb`,
      `--pidfile=${this.dir}/turn.pid`, "--log-file=stdout", "--simple-log",
      ...(process.getuid() === 0 ? ["--proc-user=nobody", "--proc-group=nogroup"] : []),
    ], { stdio: ["ignore", "pipe", "pipe"] });
    this.output = "";
    this.process.stdout.on("data", (chunk) => { this.output += chunk; });
    this.process.stderr.on("data", (chunk) => { this.output += chunk; });
    await waitUntil(() => /Total General servers/.test(this.output) || this.process.exitCode !== null,
      "coturn to listen");
    if (this.process.exitCode !== null) throw new Error("coturn exited:\n" + this.output);
    return this;
  }

  // An RTCIceServer entry valid for an hour.
  iceServer(transport = "udp") {
    const username = `${Math.floor(Date.now() / 1000) + 3600}:corvia`;
    const credential = crypto.createHmac("sha1", this.secret).update(username).digest("base64");
    return { urls: [`turn:${OUR_ADDRESS}:${this.port}?transport=${transport}`], username, credential };
  }

  async stop() {
    this.process.kill("SIGKILL");
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export const AGENT = process.env.CORVIA_AGENT || "";

// Copies of the launcher and the agent under `base`/build/launcher, returning `base`/build: a
// launcher stops every agent running from its own folder when it starts, and other tests start
// launchers from the build folder.
export function programsApart(base) {
  const dir = path.join(base, "build", "launcher");
  fs.mkdirSync(dir, { recursive: true });
  for (const program of [LAUNCHER, AGENT]) fs.copyFileSync(program, path.join(dir, path.basename(program)));
  for (const program of fs.readdirSync(dir)) fs.chmodSync(path.join(dir, program), 0o755);
  return path.dirname(dir);
}

// The real agent for a registered device of the devservice, with STUN and TURN at the
// namespace's own address.
export class Agent {
  async start(service, device, env = {}) {
    this.dir = tempDir("corvia-agent-");
    // Its own path: a launcher elsewhere reaps agents running under the build folder.
    const program = path.join(this.dir, "corvos_agent");
    fs.symlinkSync(AGENT, program);
    this.logPath = path.join(this.dir, "agent.err");
    const log = fs.openSync(this.logPath, "w");
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(DEVICE_|CORVOS_|VPS_|FLASK_|TURN_)/.test(k)));
    this.process = spawn(program, [], { stdio: ["ignore", "ignore", log], env: {
      ...clean, VPS_URL: service.origin, DEVICE_ID: device.device_id, DEVICE_SECRET: device.device_secret,
      CORVOS_CONFIG_DIR: path.join(this.dir, "creds"), FLASK_URL: service.origin + "/",
      CORVOS_STUN_HOSTS: OUR_ADDRESS, CORVOS_TURN_HOST: OUR_ADDRESS, ...env } });
    fs.closeSync(log);
    await this.waitFor("[WS] Connected!");
    return this;
  }

  log() { return fs.readFileSync(this.logPath, "utf8"); }

  threads() { return fs.readdirSync(`/proc/${this.process.pid}/task`).length; }

  async waitFor(text) {
    try {
      await waitUntil(() => {
        if (this.process.exitCode !== null) throw new Error("the agent exited");
        return this.log().includes(text);
      }, JSON.stringify(text) + " in the agent's log");
    } catch (error) {
      error.message += "\nagent log:\n" + this.log().split("\n").slice(-40).join("\n");
      throw error;
    }
  }

  async stop() {
    this.process.kill("SIGTERM");
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The devservice, the launcher serving `tree` and the agent under test for `device`: the
// launcher's own agent stays paused, since the one under test runs with the namespace's STUN
// settings.
export async function startRemoteStack(prefix, tree, device) {
  const base = tempDir(prefix);
  const folder = path.join(base, "Shared");
  writeTree(folder, tree);
  const service = await new DevService().start();
  const launcher = new Launcher(folder, service);
  fs.writeFileSync(path.join(launcher.appdir, "paused"), "");
  await launcher.start();
  await service.call("POST", "/__test__/devices", device);
  const agent = await new Agent().start(service, device, { FLASK_URL: launcher.url });
  return { base, folder, service, launcher, agent };
}

export async function stopRemoteStack(stack) {
  if (!stack) return;
  await stack.agent.stop();
  await stack.launcher.stop();
  await stack.service.close();
  fs.rmSync(stack.base, { recursive: true, force: true });
  fs.rmSync(stack.launcher.base, { recursive: true, force: true });
}
