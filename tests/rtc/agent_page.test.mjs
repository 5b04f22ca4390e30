// Chromium reaches the real agent through the devservice's session page: the primary session
// with its control channel and "corvos_data", pings, "bye", a direct path classified "p2p",
// a relay-only browser through coturn with credentials from either rung of the ladder, and the
// auxiliary and upgrade connections beside a session.
import assert from "node:assert/strict";
import { test } from "node:test";
import fs from "node:fs";
import path from "node:path";
import { DevService, openBrowser, screenshot, tempDir, waitUntil } from "../e2e/harness.mjs";
import { AGENT, Agent, Coturn, IN_NETNS, OUR_ADDRESS, SLOWMDNS } from "./rtc_harness.mjs";

const skip = !IN_NETNS || !AGENT ? "runs inside run-in-netns with CORVIA_AGENT set" : false;
const DEVICE = { device_id: "pc-0123456789AB", device_secret: "s".repeat(64) };

async function withAgent({ coturn = null, serviceTurn = true, query = {}, env = {} } = {}, body) {
  const service = await new DevService().start();
  let agent = null;
  const browser = await openBrowser();
  try {
    await service.call("POST", "/__test__/devices", DEVICE);
    if (coturn) await service.call("POST", "/__test__/turn", { secret: coturn.secret });
    if (!serviceTurn) await service.call("POST", "/__test__/answers", { path: "/api/device/turn/credentials", always: { status: 503 } });
    agent = await new Agent().start(service, DEVICE, { ...env, ...(coturn && !serviceTurn ? { TURN_SECRET: coturn.secret } : {}) });
    const params = new URLSearchParams({ device_id: DEVICE.device_id, ...query });
    await browser.page.goto(service.signedIn(`/test/session?${params}`, { deviceId: DEVICE.device_id, email: "ann@example.com" }));
    await browser.page.evaluate(() => window.session.opened);
    await waitUntil(async () => {
      const { channels } = await browser.page.evaluate(() => window.session.states());
      return channels.corvos === "open" && channels.corvos_data === "open";
    }, "both channels to open");
    // The service names the session.
    const sid = await browser.page.evaluate(() => window.session.id);
    await body({ page: browser.page, agent, service, sid });
    // Every candidate the page trickled after its offer found the offer's session.
    assert.doesNotMatch(agent.log(), /No session for candidate/);
  } finally {
    await browser.close();
    await agent?.stop();
    await service.close();
  }
}

test("a session answers pings on both channels and ends with bye", { skip }, async () => {
  await withAgent({}, async ({ page, agent, sid }) => {
    assert.deepEqual(await page.evaluate(() => window.session.ping("p1")), { type: "pong", req_id: "p1" });
    await page.evaluate(() => window.session.send("corvos_data", "ping"));
    await waitUntil(() => page.evaluate(() => window.session.received.some((m) => m.label === "corvos_data" &&
      m.text === '{"type":"pong"}')), "the plain pong");
    await agent.waitFor("[WebRTC] \u2605 ");
    assert.doesNotMatch(agent.log(), /\u2605 RELAY/);  // classified "p2p"
    await screenshot(page, "agent-session");
    await page.evaluate(() => window.session.bye());
    await agent.waitFor(`[WebRTC] Session "${sid}" closed gracefully (bye)`);
    assert.equal(agent.log().split(`Answer sent for session "${sid}"`).length - 1, 1);
  });
});

for (const [rung, serviceTurn] of [["the service", true], ["TURN_SECRET", false]]) {
  test(`a relay-only browser connects through coturn with credentials from ${rung}`, { skip }, async () => {
    const coturn = await new Coturn().start({ port: 3478 });
    try {
      await withAgent({ coturn, serviceTurn, query: { ice: `turn:${OUR_ADDRESS}:3478?transport=udp`, iceTransportPolicy: "relay" } },
        async ({ page, agent }) => {
          assert.deepEqual(await page.evaluate(() => window.session.ping("r1")), { type: "pong", req_id: "r1" });
          await agent.waitFor("[WebRTC] \u2605 RELAY (TURN)");
          if (!serviceTurn) assert.match(agent.log(), /\[TURN\]/);
        });
    } finally {
      await coturn.stop();
    }
  });
}

// A JSON ping on any channel, answered on that channel.
async function pingOn(page, label, reqId) {
  await page.evaluate(([l, r]) => window.session.send(l, JSON.stringify({ type: "ping", req_id: r })), [label, reqId]);
  await waitUntil(() => page.evaluate(([l, r]) => window.session.received.some((m) => m.label === l &&
    m.text === JSON.stringify({ req_id: r, type: "pong" })), [label, reqId]), `the pong on ${label}`);
}

test("auxiliary and upgrade connections come up beside the session, each under its answer type", { skip }, async () => {
  await withAgent({}, async ({ page, agent, service, sid }) => {
    for (const n of [2, 3, 4]) await page.evaluate((slot) => window.session.openAux(slot), n);
    await page.evaluate(() => window.session.openUp());
    const { connections, channels } = await page.evaluate(() => window.session.states());
    assert.deepEqual(Object.entries(connections).map(([name, c]) => [name, c.connection, c.answered]), [
      ["primary", "connected", true], ["d2", "connected", true], ["d3", "connected", true],
      ["d4", "connected", true], ["up", "connected", true]]);
    assert.deepEqual(channels, { corvos: "open", corvos_data: "open", corvos_d2: "open", corvos_d3: "open",
                                 corvos_d4: "open", corvos_up: "open" });

    // One answer per connection, under its own type and its offer's req_id.
    const { sent } = await service.call("GET", "/__test__/signal/sent?device_id=" + DEVICE.device_id);
    const answers = sent.map((s) => s.message).filter((m) => typeof m?.type === "string" && m.type.startsWith("webrtc_answer"));
    assert.deepEqual(answers.map((m) => [m.req_id, m.type, m.payload.type]).sort(), [
      [sid, "webrtc_answer", "answer"], [sid + "::d2", "webrtc_answer2", "answer"], [sid + "::d3", "webrtc_answer3", "answer"],
      [sid + "::d4", "webrtc_answer4", "answer"], [sid + "::up", "webrtc_answer_up", "answer"]]);
    for (const tag of ["WebRTC2", "WebRTC3", "WebRTC4", "WebRTCup"]) await agent.waitFor(`[${tag}] Answer sent for parent "${sid}"`);
    await agent.waitFor("[DC:corvos_d3] \u2713 Opened (aux upload channel)");
    await agent.waitFor("[DC:corvos_up] \u2713 Opened (P2P upgrade) \u2014 registered, INERT until switch");

    await pingOn(page, "corvos_d3", "aux-ping");
    await pingOn(page, "corvos_up", "up-ping");
    await screenshot(page, "agent-extra-connections");

    // "bye" retires the session, and its extra connections go with it.
    await page.evaluate(() => window.session.bye());
    await agent.waitFor(`[WebRTC] Session "${sid}" closed gracefully (bye)`);
    await waitUntil(async () => {
      const { channels: now } = await page.evaluate(() => window.session.states());
      return ["corvos_d2", "corvos_d3", "corvos_d4", "corvos_up"].every((label) => now[label] === "closed");
    }, "the extra connections' channels to close");
  });
});

// Chromium as shipped hides its host addresses behind mDNS names, which nothing resolves here;
// the getaddrinfo fault holds every such lookup, as a resolver that never answers would.
test("mDNS names that do not resolve hold up no offer and start no thread each", {
  skip: skip || (!SLOWMDNS && "needs CORVIA_SLOWMDNS"),
}, async () => {
  const held = tempDir("corvia-mdns-");
  // The agent's STUN and TURN hosts answer, so that its gathering waits on no unreachable server.
  const coturn = await new Coturn().start({ port: 3478 });
  const stun = await new Coturn().start({ port: 19302 });
  try {
    // A sanitizer's runtime must come first; the preloaded library would make ASan refuse to start.
    const env = { LD_PRELOAD: SLOWMDNS, ASAN_OPTIONS: "verify_asan_link_order=0", CORVIA_MDNS_RELEASE: path.join(held, "release") };
    await withAgent({ coturn, env }, async ({ page, agent, sid }) => {
      const threads = agent.threads();
      // A browser's flood of names for the session.
      const FLOOD = 10;
      await page.evaluate(([id, count]) => {
        for (let i = 0; i < count; i++) {
          window.session.sendSignal({ type: "webrtc_candidate", req_id: id, payload: {
            candidate: `candidate:1 1 udp 2122260223 flood-${i}.local 9 typ host`, sdpMid: "0", sdpMLineIndex: 0 } });
        }
      }, [sid, FLOOD]);
      for (let i = 0; i < FLOOD; i++) await agent.waitFor(`flood-${i}.local`);
      assert.ok(agent.threads() <= threads + 5, `${agent.threads()} threads, ${threads} before the flood`);

      // Offers after the flood are answered while its names are still being looked up.
      await Promise.all([2, 3, 4].map((n) => page.evaluate((slot) => window.session.openAux(slot), n))
        .concat(page.evaluate(() => window.session.openUp())));
      const log = agent.log();
      const givenUp = log.search(/flood-\d+\.local: no answer within/);
      for (const tag of ["WebRTC2", "WebRTC3", "WebRTC4", "WebRTCup"]) {
        const answered = log.indexOf(`[${tag}] Answer sent for parent "${sid}"`);
        assert.ok(answered >= 0 && (givenUp < 0 || answered < givenUp), `${tag} answered after a name was given up`);
      }
      await agent.waitFor("flood-0.local: no answer within");
      assert.match(agent.log(), /too many mDNS names being resolved, flood-9\.local dropped/);
    });
  } finally {
    fs.writeFileSync(path.join(held, "release"), "");
    fs.rmSync(held, { recursive: true, force: true });
    await coturn.stop();
    await stun.stop();
  }
});
