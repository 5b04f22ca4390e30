// Chromium reaches the real agent through the devservice's session page: the primary session
// with its control channel and "corvos_data", pings, "bye", a direct path classified "p2p",
// and a relay-only browser through coturn with credentials from either rung of the ladder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { DevService, openBrowser, screenshot, waitUntil } from "../e2e/harness.mjs";
import { AGENT, Agent, CHROMIUM_ARGS, Coturn, IN_NETNS, OUR_ADDRESS } from "./rtc_harness.mjs";

const skip = !IN_NETNS || !AGENT ? "runs inside run-in-netns with CORVIA_AGENT set" : false;
const DEVICE = { device_id: "pc-0123456789AB", device_secret: "s".repeat(64) };

async function withAgent({ coturn = null, serviceTurn = true, query = {} } = {}, body) {
  const service = await new DevService().start();
  let agent = null;
  const browser = await openBrowser({ args: CHROMIUM_ARGS });
  try {
    await service.call("POST", "/__test__/devices", DEVICE);
    if (coturn) await service.call("POST", "/__test__/turn", { secret: coturn.secret });
    if (!serviceTurn) await service.call("POST", "/__test__/answers", { path: "/api/device/turn/credentials", always: { status: 503 } });
    agent = await new Agent().start(service, DEVICE, coturn && !serviceTurn ? { TURN_SECRET: coturn.secret } : {});
    const params = new URLSearchParams({ device_id: DEVICE.device_id, session: "s1", email: "ann@example.com", ...query });
    await browser.page.goto(`${service.origin}/test/session?${params}`);
    await browser.page.evaluate(() => window.session.opened);
    await waitUntil(async () => {
      const { channels } = await browser.page.evaluate(() => window.session.states());
      return channels.corvos === "open" && channels.corvos_data === "open";
    }, "both channels to open");
    await body({ page: browser.page, agent });
  } finally {
    await browser.close();
    await agent?.stop();
    await service.close();
  }
}

test("a session answers pings on both channels and ends with bye", { skip }, async () => {
  await withAgent({}, async ({ page, agent }) => {
    assert.deepEqual(await page.evaluate(() => window.session.ping("p1")), { type: "pong", req_id: "p1" });
    await page.evaluate(() => window.session.send("corvos_data", "ping"));
    await waitUntil(() => page.evaluate(() => window.session.received.some((m) => m.label === "corvos_data" &&
      m.text === '{"type":"pong"}')), "the plain pong");
    await agent.waitFor("[WebRTC] \u2605 ");
    assert.doesNotMatch(agent.log(), /\u2605 RELAY/);  // classified "p2p"
    await screenshot(page, "agent-session");
    await page.evaluate(() => window.session.bye());
    await agent.waitFor('[WebRTC] Session "s1" closed gracefully (bye)');
    assert.equal((agent.log().match(/Answer sent for session "s1"/g) || []).length, 1);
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
