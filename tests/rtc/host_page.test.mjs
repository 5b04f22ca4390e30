// The devservice's device page: the computer's interface framed under /remote/<device id>/, every
// request of the frame carried by a service worker over the page's data channels to the real
// agent, which asks the real launcher. First the relay's reply handling on its own (in Node,
// against channels that record what is sent), then the whole path in Chromium.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { LAUNCHER, openBrowser, screenshot, waitUntil } from "../e2e/harness.mjs";
import { AGENT, Agent, Coturn, IN_NETNS, OUR_ADDRESS, startRemoteStack, stopRemoteStack } from "./rtc_harness.mjs";
import { RelayClient } from "../../service/static/http_relay.js";
import { FRAME_PAYLOAD, idBytes } from "../../service/static/relay_frames.js";
import { Transfers } from "../../service/static/transfers.js";

// ---- The relay client against recording channels --------------------------------------------

class FakeChannel {
  constructor(label) { Object.assign(this, { label, readyState: "open", bufferedAmount: 0, sent: [] }); }
  send(data) { this.sent.push(typeof data === "string" ? JSON.parse(data) : new Uint8Array(data)); }
}

function relayFixture(receivers = new Map()) {
  const control = new FakeChannel("corvos");
  const data = new FakeChannel("corvos_data");
  const transfers = new Transfers(() => {});
  const relay = new RelayClient({ lanes: () => ({ control, data }), receivers, transfers });
  return { control, data, relay, transfers, receivers };
}

const text = (message) => JSON.stringify(message);
function frame(id, bytes, offset = null) {
  const head = offset === null ? 16 : 24;
  const out = new Uint8Array(head + bytes.length);
  out.set(idBytes(id), 0);
  if (offset !== null) new DataView(out.buffer).setBigUint64(16, BigInt(offset), true);
  out.set(bytes, head);
  return out.buffer;
}
const start = (id, headers = {}, extra = {}) => text({ type: "http_stream_start", requestId: id, status: 200, statusText: "OK", headers, ...extra });

async function readAll(stream) {
  const parts = [];
  for await (const part of stream) parts.push(...part);
  return Uint8Array.from(parts);
}

// A request, its head, and the body as it will read.
async function requested(fixture, init = {}) {
  const { id, head } = fixture.relay.request({ method: "GET", url: "/api/download?path=x", ...init });
  await waitUntil(() => fixture.control.sent.length || fixture.data.sent.length, "the request to go out");
  return { id, head };
}

describe("the relay client", () => {
  test("a request body goes as frames of at most 61440 bytes, the end after them on the data channel", async () => {
    const fixture = relayFixture();
    const body = crypto.randomBytes(2 * FRAME_PAYLOAD + 5);
    const { id } = fixture.relay.request({ method: "POST", url: "/api/upload_chunk?off=0", headers: { "Content-Type": "application/octet-stream" }, body });
    await waitUntil(() => fixture.data.sent.some((m) => m.type === "http_request_stream_end"), "the end message");
    assert.deepEqual(fixture.control.sent, [{ type: "http_request_stream_start", requestId: id, method: "POST", url: "/api/upload_chunk?off=0",
                                              headers: { "Content-Type": "application/octet-stream" } }]);
    const frames = fixture.data.sent.slice(0, -1);
    assert.deepEqual(frames.map((f) => f.length - 16), [FRAME_PAYLOAD, FRAME_PAYLOAD, 5]);
    assert.ok(frames.every((f) => Buffer.from(f.subarray(0, 16)).equals(Buffer.from(idBytes(id)))));
    assert.ok(Buffer.concat(frames.map((f) => f.subarray(16))).equals(body));
    assert.deepEqual(fixture.data.sent.at(-1), { type: "http_request_stream_end", requestId: id });
  });

  test("a bodiless request ends on the control channel and offers stripes only for more than one lane", async () => {
    for (const [stripe, offer] of [[0, undefined], [1, undefined], [3, { v: 1, channels: 3 }]]) {
      const fixture = relayFixture();
      const { id } = await requested(fixture, { stripe });
      await waitUntil(() => fixture.control.sent.length === 2, "start and end");
      assert.deepEqual(fixture.control.sent[0].dl_stripe, offer, `stripe ${stripe}`);
      assert.deepEqual(fixture.control.sent[1], { type: "http_request_stream_end", requestId: id });
      assert.deepEqual(fixture.data.sent, []);
    }
  });

  test("replies: ordinary, cut short, striped out of order, striped short, cancelled by the reader", async () => {
    const bytes = crypto.randomBytes(100000);
    const cases = [
      ["ordinary", (id, ch) => [[ch, start(id, { "Content-Length": "100000" })], [ch, frame(id, bytes.subarray(0, 60000))],
                                [ch, frame(id, bytes.subarray(60000))], [ch, text({ type: "http_stream_end", requestId: id })]], bytes],
      ["incomplete", (id, ch) => [[ch, start(id)], [ch, frame(id, bytes.subarray(0, 600))],
                                  [ch, text({ type: "http_stream_end", requestId: id, incomplete: true, expected: 1000, sent: 600 })]], /cut short/],
      ["striped", (id, ch, aux) => [[ch, start(id, { "Content-Length": "100000" }, { dl_stripe: { v: 1, channels: 2 } })],
                                    [aux, start(id, { "Content-Length": "100000" }, { dl_stripe: { v: 1, channels: 2 } })],
                                    [aux, frame(id, bytes.subarray(32768, 65536), 32768)], [ch, frame(id, bytes.subarray(65536), 65536)],
                                    [aux, text({ type: "dl_chan_end", requestId: id, ch: 2 })],
                                    [ch, frame(id, bytes.subarray(0, 32768), 0)], [ch, text({ type: "dl_chan_end", requestId: id, ch: 1 })]], bytes],
      ["striped short", (id, ch, aux) => [[ch, start(id, { "Content-Length": "100000" }, { dl_stripe: { v: 1, channels: 2 } })],
                                          [aux, start(id, { "Content-Length": "100000" }, { dl_stripe: { v: 1, channels: 2 } })],
                                          [ch, frame(id, bytes.subarray(0, 32768), 0)], [aux, text({ type: "dl_chan_end", requestId: id, ch: 2 })],
                                          [ch, text({ type: "dl_chan_end", requestId: id, ch: 1 })]], /cut short at 32768/],
    ];
    for (const [name, script, expected] of cases) {
      const fixture = relayFixture();
      const aux = new FakeChannel("corvos_d2");
      const { id, head } = await requested(fixture);
      for (const [channel, message] of script(id, fixture.data, aux)) fixture.relay.take(channel, message);
      const reply = await head;
      assert.equal(reply.status, 200, name);
      if (expected instanceof RegExp) await assert.rejects(readAll(reply.body), expected, name);
      else assert.ok(Buffer.from(await readAll(reply.body)).equals(expected), name);
      assert.equal(fixture.relay.active, 0, name);
      assert.equal(fixture.transfers.history[0].outcome, expected instanceof RegExp ? "incomplete" : "done", name);
    }

    const fixture = relayFixture();
    const { id, head } = await requested(fixture);
    fixture.relay.take(fixture.data, start(id));
    await (await head).body.cancel();
    assert.deepEqual(fixture.control.sent.at(-1), { type: "http_cancel_request", requestId: id });
    assert.equal(fixture.transfers.history[0].outcome, "cancelled");
  });

  test("replies for the framed page's own requests go to its receivers; a lost channel fails what came on it", async () => {
    const calls = [];
    const receivers = new Map([["0f0e0d0c-0b0a-4908-8706-050403020100", {
      onStart: (meta) => calls.push(["start", meta.status]), onData: (b) => calls.push(["data", b.length]), onEnd: () => calls.push(["end"]),
    }]]);
    const fixture = relayFixture(receivers);
    const [rid] = receivers.keys();
    fixture.relay.take(fixture.data, text({ type: "http_stream_start", requestId: rid, status: 201, headers: {} }));
    fixture.relay.take(fixture.data, frame(rid, new Uint8Array(7)));
    fixture.relay.take(fixture.data, text({ type: "http_stream_end", requestId: rid }));
    assert.deepEqual(calls, [["start", 201], ["data", 7], ["end"]]);

    const { head } = await requested(fixture);
    fixture.relay.channelClosed(fixture.control, true);
    await assert.rejects(head, /closed/);
    assert.equal(fixture.relay.active, 0);
  });
});

// ---- The device page in Chromium, against the agent and the launcher -------------------------

const IMAGE = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), "..", "..", "launcher", "web", "corvia.png"));
const skip = !IN_NETNS || !AGENT || !LAUNCHER ? "runs inside run-in-netns with CORVIA_AGENT and CORVIA_LAUNCHER set" : false;
const DEVICE = { device_id: "pc-H0STPAGE0001", device_secret: "h".repeat(64) };
const MiB = 1048576;
let stack = null;

before(async () => {
  if (skip) return;
  stack = await startRemoteStack("corvia-host-", {
    "Docs": { "notes.txt": "the notes", "Inner": { "deep.txt": "deep" } },
    "Photos": { "a.jpg": IMAGE },
    "big.bin": crypto.randomBytes(20 * MiB),
    "readme.md": "# hello",
  }, DEVICE);
});

after(() => stopRemoteStack(stack));

const digest = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");
const hostState = (page) => page.evaluate(() => window.hostPage.state());
const history = (page) => page.evaluate(() => window.hostPage.history());
const row = (app, name) => app.locator("#rows .row", { hasText: name });

async function expectFrameRows(app, names) {
  const want = JSON.stringify(names);
  await waitUntil(async () => JSON.stringify(await app.locator("#rows .row .name").allTextContents()) === want, "rows " + want);
}

// The device page, connected, with the framed interface showing its listing, for `body`; then no
// page errors but those `allow` (a pattern) excuses.
async function withHost(query, body, allow = null) {
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await page.goto(stack.service.signedIn(`/device/${DEVICE.device_id}?${new URLSearchParams(query)}`, { deviceId: DEVICE.device_id }));
    await page.evaluate(() => window.hostPage.ready);
    await waitUntil(async () => (await hostState(page)).link === "connected", "the session to connect");
    // The session's frame on the content origin, and the computer's interface inside it.
    const app = page.frameLocator("#app").frameLocator("#app");
    await app.locator("#count").filter({ hasText: /\d+ items?/ }).waitFor();
    const frame = page.frames().find((f) => f.url().includes("/remote/"));
    const session = page.frames().find((f) => f.url().includes("/frame/"));
    await body({ page, app, frame, session });
    assert.deepEqual((await hostState(page)).errors, []);
    assert.deepEqual(browser.problems.filter((problem) => !allow?.test(problem)), []);
  } finally {
    await browser.close();
  }
}

test("the dashboard lists the user's computers with their state, each linking to its page", { skip }, async () => {
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await page.goto(stack.service.signedIn("/?iceTransportPolicy=relay", { deviceId: DEVICE.device_id }));
    await page.locator(`.device[data-device="${DEVICE.device_id}"] .pill[data-state="online"]`).waitFor();
    const rows = await page.locator(".device").evaluateAll((items) => items.map((li) => [li.dataset.device, li.dataset.role,
      li.querySelector(".pill").dataset.state, li.querySelector("a.button").getAttribute("href")]));
    // The launcher's own computer is known to the service but nobody's: it is not listed.
    assert.deepEqual(rows, [[DEVICE.device_id, "owner", "online", `/device/${DEVICE.device_id}?iceTransportPolicy=relay`]]);
    await screenshot(page, "host-dashboard");
    assert.equal((await page.request.get(`${stack.service.origin}/device/nobody`)).status(), 404);
    assert.deepEqual(browser.problems, []);
  } finally {
    await browser.close();
  }
});

test("the computer's interface runs on the content origin, without the account's power", { skip }, async () => {
  await withHost({}, async ({ page, frame }) => {
    const account = new URL(page.url()).origin;
    assert.notEqual(new URL(frame.url()).origin, account);
    const grants = `${account}/api/devices/${DEVICE.device_id}/grants`;
    const tried = await frame.evaluate(async ({ account, grants, deviceId }) => {
      const attempt = async (run) => { try { return String(await run()); } catch (error) { return error.name; } };
      const socket = () => new Promise((resolve) => {
        const ws = new WebSocket(`${account.replace("http", "ws")}/ws/signal/browser?device_id=${deviceId}`);
        ws.onopen = () => resolve("open");
        ws.onclose = () => resolve("closed");
      });
      return {
        // The CSRF token, the cookie and the page around it are out of reach...
        me: await attempt(() => fetch(account + "/api/account/me", { credentials: "include" }).then((r) => r.status)),
        top: await attempt(() => window.top.document.cookie),
        socket: await socket(),
        // ...and a change sent blind is refused for its Origin.
        share: await attempt(() => fetch(grants, { method: "POST", credentials: "include", headers: { "Content-Type": "text/plain" },
                                                   body: JSON.stringify({ email: "mallory@example.org" }) })),
      };
    }, { account, grants, deviceId: DEVICE.device_id });
    assert.deepEqual(tried, { me: "TypeError", top: "SecurityError", socket: "closed", share: "TypeError" });
    assert.deepEqual(await page.evaluate((url) => fetch(url).then((r) => r.json()), grants), { emails: [] });

    // Every computer's interface shares that origin: none reaches another computer through the
    // worker, by a request or by a navigation it could then read.
    const other = await frame.evaluate(async () => {
      const target = "/remote/pc-0THER0000001/api/list?path=";
      const fetched = (await fetch(target)).status;
      const inner = document.createElement("iframe");
      inner.referrerPolicy = "no-referrer";
      const loaded = new Promise((resolve) => { inner.onload = resolve; });
      inner.src = target;
      document.body.append(inner);
      await loaded;
      return { fetched, navigated: inner.contentDocument.body.textContent.trim() };
    });
    assert.deepEqual(other, { fetched: 403, navigated: "A computer's page may reach only that computer." });

    // Nor by taking its parent, the frame page, to another computer's frame page: that one stays
    // idle, so the worker never hands it that computer's requests.
    await frame.evaluate(() => { window.parent.location.href = "/frame/pc-0THER0000001"; });
    const taken = await waitUntil(() => page.frames().find((f) => f.url().includes("/frame/pc-0THER0000001")), "the frame page taken away");
    await waitUntil(() => taken.evaluate(() => document.body?.textContent.includes("another computer")), "the frame page to stay idle");
  }, /CORS policy|status of 403|WebSocket connection|net::ERR_FAILED/);
});

test("the frame browses folders over the data channels and refreshes live", { skip }, async () => {
  await withHost({}, async ({ page, app }) => {
    await expectFrameRows(app, ["Docs", "Photos", "big.bin", "readme.md"]);
    await row(app, "Docs").click();
    await app.locator("#crumbs").filter({ hasText: "Shared / Docs" }).waitFor();
    await expectFrameRows(app, ["Inner", "notes.txt"]);
    await row(app, "Inner").click();
    await expectFrameRows(app, ["deep.txt"]);
    await app.locator("#upBtn").click();
    await expectFrameRows(app, ["Inner", "notes.txt"]);

    // A change on the computer reaches the frame through the event stream the relay carries.
    fs.writeFileSync(path.join(stack.folder, "Docs", "fresh.txt"), "new");
    await expectFrameRows(app, ["Inner", "fresh.txt", "notes.txt"]);
    fs.rmSync(path.join(stack.folder, "Docs", "fresh.txt"));
    await expectFrameRows(app, ["Inner", "notes.txt"]);

    const state = await hostState(page);
    assert.equal(state.type, "p2p");
    assert.equal(state.streams, 1, "one event stream open");
    const lists = (await history(page)).filter((t) => t.url.startsWith("/api/list?"));
    assert.ok(lists.some((t) => t.url === "/api/list?path=Docs%2FInner" && t.status === 200 && t.lane === "corvos_data"), JSON.stringify(lists));
    assert.match(stack.agent.log(), /\[Proxy\] DONE 200 \/api\/list/);
    await app.locator("#crumbs a", { hasText: "Shared" }).click();
    await expectFrameRows(app, ["Docs", "Photos", "big.bin", "readme.md"]);
    await screenshot(page, "host-page");
  });
});

// The saved bytes of the download that `action` starts.
async function downloaded(page, action) {
  const [download] = await Promise.all([page.waitForEvent("download"), action()]);
  assert.equal(await download.failure(), null);
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path()) };
}

test("a file and a folder download through the frame, the folder as a zip", { skip }, async () => {
  await withHost({}, async ({ page, app }) => {
    const file = await downloaded(page, () => row(app, "readme.md").getByRole("link", { name: "Download" }).click());
    assert.deepEqual([file.name, file.bytes.toString()], ["readme.md", "# hello"]);

    const zip = await downloaded(page, () => row(app, "Docs").getByRole("button", { name: "Download as ZIP" }).click());
    assert.equal(zip.name, "Docs.zip");
    assert.equal(zip.bytes.subarray(0, 4).toString("latin1"), "PK\x03\x04");
    for (const inside of ["Docs/notes.txt", "Docs/Inner/deep.txt", "the notes", "deep"]) assert.ok(zip.bytes.includes(inside), inside);
    const names = (await history(page)).map((t) => t.name);
    assert.ok(names.includes("readme.md") && names.includes("Docs.zip"), names.join());
  });
});

test("an upload goes as a relay stream; rename and delete work through their dialogs", { skip }, async () => {
  await withHost({}, async ({ page, app }) => {
    const source = path.join(stack.base, "upload.bin");
    fs.writeFileSync(source, crypto.randomBytes(3 * MiB + 123));
    await app.locator("#filePicker").setInputFiles(source);
    await expectFrameRows(app, ["Docs", "Photos", "big.bin", "readme.md", "upload.bin"]);
    assert.equal(digest(fs.readFileSync(path.join(stack.folder, "upload.bin"))), digest(fs.readFileSync(source)));
    assert.match(stack.agent.log(), /STREAM UPLOAD started/);
    const upload = (await history(page)).find((t) => t.url.startsWith("/api/upload_stream"));
    assert.deepEqual([upload.direction, upload.bytes, upload.outcome], ["up", 3 * MiB + 123, "done"]);

    await row(app, "upload.bin").getByRole("button", { name: "Rename" }).click();
    await app.locator("#promptInput").fill("renamed.bin");
    await app.locator("#promptInput").press("Enter");
    await expectFrameRows(app, ["Docs", "Photos", "big.bin", "readme.md", "renamed.bin"]);
    assert.ok(fs.existsSync(path.join(stack.folder, "renamed.bin")));

    await row(app, "renamed.bin").getByRole("button", { name: "Delete" }).click();
    await app.locator("#confirmOk").click();
    await expectFrameRows(app, ["Docs", "Photos", "big.bin", "readme.md"]);
    assert.ok(!fs.existsSync(path.join(stack.folder, "renamed.bin")));
  });
});

test("thumbnails, ranged reads for media and moving files work through the frame", { skip }, async () => {
  await withHost({}, async ({ page, app, frame }) => {
    await row(app, "Photos").click();
    await expectFrameRows(app, ["a.jpg"]);
    const thumb = row(app, "a.jpg").locator("img");
    await waitUntil(() => thumb.evaluate((img) => img.complete && img.naturalWidth > 0), "the thumbnail to load");
    assert.ok((await history(page)).some((t) => t.url.startsWith("/api/thumb?path=Photos%2Fa.jpg") && t.status === 200));

    // What a video element asks when the user seeks: a range of the file.
    const ranged = await frame.evaluate(async () => {
      const reply = await fetch("api/download?path=big.bin", { headers: { Range: "bytes=1000000-1000999" } });
      return { status: reply.status, range: reply.headers.get("Content-Range"), bytes: [...new Uint8Array(await reply.arrayBuffer())] };
    });
    const big = fs.readFileSync(path.join(stack.folder, "big.bin"));
    assert.deepEqual([ranged.status, ranged.range], [206, `bytes 1000000-1000999/${big.length}`]);
    assert.ok(Buffer.from(ranged.bytes).equals(big.subarray(1000000, 1001000)));

    await app.locator("#crumbs a", { hasText: "Shared" }).click();
    fs.writeFileSync(path.join(stack.folder, "movable.txt"), "moving");
    await expectFrameRows(app, ["Docs", "Photos", "big.bin", "movable.txt", "readme.md"]);
    await row(app, "movable.txt").click({ button: "right" });
    await app.locator("#selMove").click();
    await app.locator("#moveList button", { hasText: "Docs" }).click();
    await app.locator("#moveList button", { hasText: "Inner" }).waitFor();
    await app.getByRole("button", { name: "Move here" }).click();
    await expectFrameRows(app, ["Docs", "Photos", "big.bin", "readme.md"]);
    assert.equal(fs.readFileSync(path.join(stack.folder, "Docs", "movable.txt"), "utf8"), "moving");
    fs.rmSync(path.join(stack.folder, "Docs", "movable.txt"));
  });
});

test("with extra lanes open a large download is striped and put back together, and a large upload takes them", { skip }, async () => {
  await withHost({}, async ({ page, app, frame }) => {
    assert.equal(await page.evaluate(() => window.hostPage.openLanes()), 3);
    const got = await frame.evaluate(async () => {
      const reply = await fetch("api/download?path=big.bin");
      return [...new Uint8Array(await crypto.subtle.digest("SHA-256", await reply.arrayBuffer()))].map((b) => b.toString(16).padStart(2, "0")).join("");
    });
    assert.equal(got, digest(fs.readFileSync(path.join(stack.folder, "big.bin"))));
    assert.match(stack.agent.log(), /STRIPED DONE req=\S+ sent=20 MB across M=4 ch/);
    await page.evaluate(() => window.hostPage.closeLanes());
    assert.equal((await hostState(page)).lanes, 0);

    // The framed page's striped upload asks corvosPC2 for the lanes and gives them back.
    const source = path.join(stack.base, "large.bin");
    fs.writeFileSync(source, crypto.randomBytes(64 * MiB));  // the smallest file the page stripes
    await app.locator("#filePicker").setInputFiles(source);
    await waitUntil(async () => (await hostState(page)).transfers.some((t) => t.direction === "up" && t.speed > 0), "the upload's speed to show");
    await screenshot(page, "host-page-transfers");
    await row(app, "large.bin").waitFor({ timeout: 0 });  // minutes under the sanitizers; the file's limit bounds it
    assert.equal(digest(fs.readFileSync(path.join(stack.folder, "large.bin"))), digest(fs.readFileSync(source)));
    const ranges = (await history(page)).filter((t) => t.url.startsWith("/api/upload_stream"));
    assert.equal(ranges.length, 4);
    assert.equal(ranges.reduce((sum, t) => sum + t.bytes, 0), 64 * MiB);
    fs.rmSync(path.join(stack.folder, "large.bin"));
  });
});

test("an abandoned fetch is cancelled at the agent, a reply cut short errors in the frame, and replies follow the upgrade", { skip }, async () => {
  await withHost({}, async ({ page, frame, session }) => {
    const cancelled = await frame.evaluate(async () => {
      const abort = new AbortController();
      const reply = await fetch("api/events?path=Docs", { signal: abort.signal });
      await reply.body.getReader().read();
      abort.abort();
      return reply.status;
    });
    assert.equal(cancelled, 200);
    const events = await waitUntil(async () => (await history(page)).find((t) => t.url === "/api/events?path=Docs" && t.outcome === "cancelled"),
      "the event stream to be cancelled");
    await waitUntil(() => stack.agent.log().includes("[Proxy] CANCELLED req=" + events.id), "the agent to cancel " + events.id);

    // The agent declares a reply incomplete: the frame's reader fails instead of ending.
    const reading = frame.evaluate(() => fetch("api/events?path=Photos").then(async (reply) => {
      const reader = reply.body.getReader();
      try {
        while (!(await reader.read()).done);
        return "ended";
      } catch {
        return "errored";
      }
    }));
    const id = await waitUntil(() => page.evaluate(async () => (await window.hostPage.active())
      .find((t) => t.url === "/api/events?path=Photos" && t.status === 200)?.id), "the second event stream to start");
    await session.evaluate((requestId) => {
      const end = { type: "http_stream_end", requestId, incomplete: true, expected: 10, sent: 5 };
      window.dc_data.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(end) }));
      window.dc.send(JSON.stringify({ type: "http_cancel_request", requestId }));
    }, id);
    assert.equal(await reading, "errored");

    await page.evaluate(() => window.hostPage.upgrade());
    await stack.agent.waitFor("[Proxy] Data-plane \u2192 P2P upgrade (corvos_up)");
    await frame.evaluate(() => fetch("api/list?path=Photos").then((r) => r.json()));
    const list = (await history(page)).findLast((t) => t.url === "/api/list?path=Photos");
    assert.equal(list.lane, "corvos_up");
    assert.equal((await hostState(page)).upgraded, "direct");
  });
});

test("a relay-only page gets TURN credentials from the service, shows the relay and goes direct on request", { skip }, async () => {
  const coturn = await new Coturn().start();
  try {
    await stack.service.call("POST", "/__test__/turn", { secret: coturn.secret });
    const query = { iceTransportPolicy: "relay", ice: `turn:${OUR_ADDRESS}:${coturn.port}?transport=udp` };
    await withHost(query, async ({ page, app }) => {
      await waitUntil(async () => (await hostState(page)).type === "relay", "the route to be classified");
      assert.equal(await page.locator("#route").textContent(), "Relay · 1 lane");
      const file = await downloaded(page, () => row(app, "big.bin").getByRole("link", { name: "Download" }).click());
      assert.equal(digest(file.bytes), digest(fs.readFileSync(path.join(stack.folder, "big.bin"))));
      await screenshot(page, "host-page-relay");
      await page.getByRole("button", { name: "Go direct" }).click();
      await page.locator("#route").filter({ hasText: "Direct (upgraded) · 1 lane" }).waitFor();
      await stack.agent.waitFor("[Proxy] Data-plane \u2192 P2P upgrade (corvos_up)");
      await row(app, "Photos").click();
      await expectFrameRows(app, ["a.jpg"]);
      assert.equal((await history(page)).findLast((t) => t.url === "/api/list?path=Photos").lane, "corvos_up");
      const credentials = await stack.service.requests("/api/browser/turn/credentials");
      assert.ok(credentials.length >= 1);
    });
  } finally {
    await coturn.stop();
  }
});

test("a relay-only page whose TURN server refuses it gives up on that attempt as soon as gathering ends", { skip }, async () => {
  // coturn's secret is not the one the service makes the page's credentials from.
  const coturn = await new Coturn().start();
  const browser = await openBrowser();
  try {
    const query = new URLSearchParams({ iceTransportPolicy: "relay", ice: `turn:${OUR_ADDRESS}:${coturn.port}?transport=udp` });
    await browser.page.goto(stack.service.signedIn(`/device/${DEVICE.device_id}?${query}`, { deviceId: DEVICE.device_id }));
    // Not the open timeout's "did not answer": the attempt ends with its reason, and the next follows.
    await waitUntil(async () => /found no route/.test((await hostState(browser.page)).reason), "the attempt to end for want of a route", 60000);
  } finally {
    await browser.close();
    await coturn.stop();
  }
});

test("when the agent goes away the page connects again, to the agent that comes back", { skip }, async () => {
  await withHost({}, async ({ page, frame }) => {
    const before = (await hostState(page)).sessionId;
    await stack.agent.stop();
    stack.agent = await new Agent().start(stack.service, DEVICE, { FLASK_URL: stack.launcher.url });
    await waitUntil(async () => {
      const state = await hostState(page);
      return state.link === "connected" && state.sessionId !== before;
    }, "a new session", 90000);
    assert.equal(await frame.evaluate(() => fetch("api/list?path=Docs").then((r) => r.status)), 200);
    await stack.agent.waitFor("[Proxy] DONE 200 /api/list");
  }, /status of 502/);  // requests caught on the lost connection
});
