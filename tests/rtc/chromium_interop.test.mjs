// Our stack against Chromium: channels of both kinds, messages of every size both ways,
// closing from either side, a direct path with Chromium's host address behind its mDNS name,
// and a relayed one through coturn.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { openBrowser, waitUntil } from "../e2e/harness.mjs";
import { Coturn, IN_NETNS, PEER, TestPeer } from "./rtc_harness.mjs";

const skip = !IN_NETNS || !PEER ? "runs inside run-in-netns with CORVIA_TEST_PEER set" : false;
const PAGE_SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), "peer_page.js");
const SIZES = [0, 1, 16 * 1024, 64 * 1024];

async function connect(page, peer, config, channels) {
  await page.addScriptTag({ path: PAGE_SCRIPT });
  const offer = await page.evaluate(([c, ch]) => window.rtcTest.offer(c, ch), [config, channels]);
  const { status, body } = await peer.call("POST", "/offer", { type: "offer", sdp: offer, ...config.forPeer });
  assert.equal(status, 200, JSON.stringify(body));
  await page.evaluate((sdp) => window.rtcTest.answer(sdp), body.sdp);
  await waitUntil(() => page.evaluate(() => window.rtcTest.allOpen()), "every channel to open");
}

test("channels carry every message both ways and close from either side", { skip }, async () => {
  const peer = await new TestPeer().start();
  const browser = await openBrowser();
  try {
    const { page } = browser;
    await connect(page, peer, {}, [["echo-ordered", true], ["echo-unordered", false], ["closer", true],
      ["echo-closed-by-us", true]]);
    const sent = await page.evaluate((sizes) => window.rtcTest.send("echo-ordered", sizes), SIZES);
    await page.evaluate((sizes) => window.rtcTest.send("echo-unordered", sizes), SIZES);
    const keys = (label) => page.evaluate((l) => window.rtcTest.receivedKeys(l), label);
    await waitUntil(async () => (await keys("echo-ordered")).length === sent.length &&
      (await keys("echo-unordered")).length === sent.length, "every echo");
    assert.deepEqual(await keys("echo-ordered"), sent);
    assert.deepEqual((await keys("echo-unordered")).sort(), [...sent].sort());

    await page.evaluate(() => window.rtcTest.channels["echo-closed-by-us"].close());
    await waitUntil(async () => (await peer.stats()).closed_channels.includes("echo-closed-by-us"),
      "our close to reach the peer");
    await page.evaluate(() => window.rtcTest.channels.closer.send("close"));
    await waitUntil(() => page.evaluate(() => window.rtcTest.closed.includes("closer")), "the peer's close to reach us");

    const [connection] = (await peer.stats()).connections;
    assert.equal(connection.state, "connected");
    // Chromium hides its host address behind an mDNS name that nothing resolves here: the
    // peer learns it from Chromium's checks.
    assert.deepEqual([connection.pair.local.type, connection.pair.remote.type], ["host", "prflx"]);
  } finally {
    await browser.close();
    await peer.stop();
  }
});

test("through coturn a relay-only browser connects over a relayed pair", { skip }, async () => {
  const turn = await new Coturn().start();
  const peer = await new TestPeer().start();
  const browser = await openBrowser();
  try {
    const server = turn.iceServer();
    await connect(browser.page, peer, { iceServers: [server], iceTransportPolicy: "relay",
      forPeer: { iceServers: [server] } }, [["echo", true]]);
    const sent = await browser.page.evaluate((sizes) => window.rtcTest.send("echo", sizes), SIZES);
    await waitUntil(async () => (await browser.page.evaluate(() => window.rtcTest.receivedKeys("echo"))).length === sent.length,
      "every echo through the relay");
    const [connection] = (await peer.stats()).connections;
    assert.equal(connection.pair.remote.type, "relay");
  } finally {
    await browser.close();
    await peer.stop();
    await turn.stop();
  }
});
