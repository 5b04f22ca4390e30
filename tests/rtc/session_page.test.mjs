// The devservice's session test page in Chromium, through the devservice's browser signalling,
// with the test peer playing the device: a bridge polls the device's mailbox, hands offers and
// trickled candidates to the peer and sends its answers back as the device would.
import assert from "node:assert/strict";
import { test } from "node:test";
import { DevService, openBrowser, screenshot, waitUntil } from "../e2e/harness.mjs";
import { Coturn, IN_NETNS, OUR_ADDRESS, PEER, TestPeer } from "./rtc_harness.mjs";

const skip = !IN_NETNS || !PEER ? "runs inside run-in-netns with CORVIA_TEST_PEER set" : false;
const DEVICE = { device_id: "pc-0123456789AB", device_secret: "s".repeat(64) };

// "webrtc_offer3" with req_id "s::d2" is answered as "webrtc_answer2": the slot is the suffix's.
function answerType(offer) {
  const slot = /::d([234])$/.exec(offer.req_id);
  if (offer.type === "offer") return "answer";
  if (offer.type === "webrtc_offer_up") return "webrtc_answer_up";
  return slot ? "webrtc_answer" + slot[1] : "webrtc_answer";
}

// The device's side: every signalling message it received, and the peer connection made for
// each offer. Candidates that come before their offer's answer wait for it.
class Bridge {
  constructor(service, peer, iceServers) {
    Object.assign(this, { service, peer, iceServers, received: [], connections: new Map(), held: new Map() });
    this.running = this.run();
  }

  async run() {
    while (!this.stopped) {
      const { messages } = await this.service.call("POST", "/api/signal/poll", DEVICE);
      for (const message of messages) await this.take(message);
      if (!messages.length) await new Promise((resolve) => setTimeout(resolve, 50));  // the device's poll interval
    }
  }

  async take(message) {
    this.received.push(message);
    if (message.type.includes("offer")) {
      const { status, body } = await this.peer.call("POST", "/offer", { type: "offer", sdp: message.payload.sdp, iceServers: this.iceServers });
      assert.equal(status, 200, JSON.stringify(body));
      this.connections.set(message.req_id, body.id);
      await this.service.call("POST", "/api/signal/send", { ...DEVICE, type: answerType(message), req_id: message.req_id,
                                                             payload: { type: "answer", sdp: body.sdp } });
      for (const line of this.held.get(message.req_id) ?? []) await this.candidate(message.req_id, line);
    } else if (message.payload.candidate) {
      if (this.connections.has(message.req_id)) await this.candidate(message.req_id, message.payload.candidate);
      else this.held.set(message.req_id, [...(this.held.get(message.req_id) ?? []), message.payload.candidate]);
    }
  }

  async candidate(reqId, line) {
    const { status, body } = await this.peer.call("POST", "/candidate", { id: this.connections.get(reqId), candidate: line });
    assert.equal(status, 200, JSON.stringify(body));
  }

  async stop() {
    this.stopped = true;
    await this.running;
  }
}

async function withSession(query, { iceServers = [], coturn = null } = {}, body) {
  const service = await new DevService().start();
  const peer = await new TestPeer().start();
  const browser = await openBrowser();
  let bridge = null;
  try {
    await service.call("POST", "/__test__/devices", DEVICE);
    if (coturn) await service.call("POST", "/__test__/turn", { secret: coturn.secret });
    bridge = new Bridge(service, peer, iceServers);
    const params = new URLSearchParams({ device_id: DEVICE.device_id, ...query });
    await browser.page.goto(service.signedIn(`/test/session?${params}`, { deviceId: DEVICE.device_id, email: "tester@corvia.test", name: "Tester" }));
    await browser.page.evaluate(() => window.session.opened);
    await body({ page: browser.page, bridge, service, sid: await browser.page.evaluate(() => window.session.id) });
    assert.deepEqual(await browser.page.evaluate(() => window.session.errors), []);
  } finally {
    await browser.close();
    await bridge?.stop();
    await peer.stop();
    await service.close();
  }
}

const states = (page) => page.evaluate(() => window.session.states());

// The connection state may follow its channels' open events by a moment.
async function connected(page) {
  return waitUntil(async () => {
    const now = await states(page);
    return Object.values(now.connections).every((c) => c.connection === "connected") && now;
  }, "every connection to be connected");
}

async function echoed(page, label, text) {
  await page.evaluate(([l, t]) => window.session.send(l, t), [label, text]);
  await waitUntil(() => page.evaluate(([l, t]) => window.session.received.some((m) => m.label === l && m.text === t), [label, text]),
    `the echo of ${text} on ${label}`);
}

test("the page opens a session, auxiliary and upgrade connections, each answered by req_id", { skip }, async () => {
  await withSession({}, {}, async ({ page, bridge, sid }) => {
    for (const n of [2, 3, 4]) await page.evaluate((slot) => window.session.openAux(slot), n);
    await page.evaluate(() => window.session.openUp());
    const { signal, connections, channels } = await connected(page);
    assert.equal(signal, "open");
    assert.deepEqual(Object.entries(connections).map(([name, c]) => [name, c.reqId, c.connection, c.answered]), [
      ["primary", sid, "connected", true], ["d2", sid + "::d2", "connected", true], ["d3", sid + "::d3", "connected", true],
      ["d4", sid + "::d4", "connected", true], ["up", sid + "::up", "connected", true]]);
    assert.deepEqual(channels, { corvos: "open", corvos_data: "open", corvos_d2: "open", corvos_d3: "open",
                                 corvos_d4: "open", corvos_up: "open" });
    // The control channel is opened before the data-only one.
    assert.ok(await page.evaluate(() => window.dc.label === "corvos" && window.dc.id < window.dc_data.id));
    for (const label of Object.keys(channels)) await echoed(page, label, "hello " + label);
    await page.evaluate(() => window.session.send("corvos_data", [0, 1, 254, 255]));
    await waitUntil(() => page.evaluate(() => window.session.binary.corvos_data.bytes === 4), "the binary echo");
    await screenshot(page, "session-page");

    // Each connection's offer comes first, its candidates after it under its type and req_id,
    // the last one empty.
    const primary = bridge.received.filter((m) => m.req_id === sid);
    // The sender is the signed-in user, as the service knows them.
    const { email, name } = primary[0].payload.sender;
    assert.deepEqual({ email, name }, { email: "tester@corvia.test", name: "Tester" });
    assert.deepEqual([...new Set(primary.map((m) => m.type))], ["webrtc_offer", "webrtc_candidate"]);
    assert.equal(primary.at(-1).payload.candidate, "");
    assert.deepEqual([...new Set(bridge.received.map((m) => m.req_id.replace(sid, "S") + " " + m.type))], [
      "S webrtc_offer", "S webrtc_candidate", "S::d2 webrtc_offer2", "S::d2 webrtc_candidate2",
      "S::d3 webrtc_offer3", "S::d3 webrtc_candidate3", "S::d4 webrtc_offer4", "S::d4 webrtc_candidate4",
      "S::up webrtc_offer_up", "S::up webrtc_candidate_up"]);
  });
});

test("a relay-only page gets its TURN credentials from the devservice and connects through coturn", { skip }, async () => {
  const coturn = await new Coturn().start();
  try {
    const iceServers = [coturn.iceServer()];
    const query = { iceTransportPolicy: "relay", ice: `turn:${OUR_ADDRESS}:${coturn.port}?transport=udp` };
    await withSession(query, { iceServers, coturn }, async ({ page, bridge, service }) => {
      await connected(page);
      await echoed(page, "corvos_data", "through the relay");
      const lines = bridge.received.map((m) => m.payload.candidate).filter(Boolean);
      assert.ok(lines.length > 0 && lines.every((line) => / typ relay /.test(line)), lines.join("\n"));
      assert.equal((await service.requests("/api/browser/turn/credentials")).length, 1);
    });
  } finally {
    await coturn.stop();
  }
});
