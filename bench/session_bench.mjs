// Browser side of bench/session_bench.sh, inside its network namespace: sessions with the real
// agent through the devservice against Chromium answering Chromium in the same page. Prints
// one line per session: "agent ANSWER_MS OPEN_MS" or "chromium ANSWER_MS OPEN_MS" (from the
// offer leaving the page to the answer arriving, and to both channels being open; with
// "agent-only" the Chromium reference is left out); with
// "hold N" it opens N sessions, prints "ready" and keeps them until stdin closes. The answering
// Chromium gathers from the servers the agent uses (BENCH_ICE_ADDRESS, BENCH_TURN_SECRET).
//   node bench/session_bench.mjs ORIGIN DEVICE_ID RUNS [agent-only]
//   node bench/session_bench.mjs ORIGIN DEVICE_ID hold N
import crypto from "node:crypto";
import { openBrowser } from "../tests/e2e/harness.mjs";

const [origin, deviceId, third, fourth] = process.argv.slice(2);

// Page side: both channels as the browser interface opens them, the offer complete with its
// candidates, as the agent answers with all of its own.
const PAGE = () => {
  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
  });
  const opened = (channel) => new Promise((resolve) => {
    if (channel.readyState === "open") resolve(); else channel.addEventListener("open", resolve);
  });
  const kept = [];
  window.bench = {
    // One session under the request id the service names first on its socket.
    async agent(wsUrl) {
      const ws = new WebSocket(wsUrl);
      const reqId = await new Promise((resolve, reject) => {
        ws.onmessage = (event) => resolve(JSON.parse(event.data).req_id);
        ws.onerror = () => reject(new Error("signalling failed"));
      });
      const pc = new RTCPeerConnection();
      const channels = [pc.createDataChannel("corvos"), pc.createDataChannel("corvos_data")];
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      const answered = new Promise((resolve) => {
        ws.onmessage = (event) => {
          const message = JSON.parse(event.data);
          if (message.req_id === reqId && message.type === "webrtc_answer") resolve(message.payload);
        };
      });
      const start = performance.now();
      ws.send(JSON.stringify({ type: "webrtc_offer", req_id: reqId,
        payload: { type: "offer", sdp: pc.localDescription.sdp, sender: { email: "bench@corvia.test", name: "Bench" } } }));
      const answer = await answered;
      const answerMs = performance.now() - start;
      await pc.setRemoteDescription(answer);
      await Promise.all(channels.map(opened));
      const openMs = performance.now() - start;
      kept.push({ pc, ws });
      return [answerMs, openMs];
    },
    async chromium(iceServers) {
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection({ iceServers });
      const channels = [a.createDataChannel("corvos"), a.createDataChannel("corvos_data")];
      await a.setLocalDescription(await a.createOffer());
      await gathered(a);
      const start = performance.now();
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await gathered(b);
      const answerMs = performance.now() - start;
      await a.setRemoteDescription(b.localDescription);
      await Promise.all(channels.map(opened));
      const openMs = performance.now() - start;
      a.close();
      b.close();
      return [answerMs, openMs];
    },
    closeAll() { for (const { pc, ws } of kept.splice(0)) { pc.close(); ws.close(); } },
  };
};

// What the agent gathers from: its STUN hosts and TURN over UDP, TCP and TLS.
function agentIceServers() {
  const host = process.env.BENCH_ICE_ADDRESS;
  const username = `${Math.floor(Date.now() / 1000) + 3600}:bench`;
  const credential = crypto.createHmac("sha1", process.env.BENCH_TURN_SECRET).update(username).digest("base64");
  return [{ urls: [`stun:${host}:19302`, `stun:${host}:3478`] },
    { urls: [`turn:${host}:3478?transport=udp`, `turn:${host}:3478?transport=tcp`, `turns:${host}:5349?transport=tcp`],
      username, credential }];
}

const wsUrl = origin.replace(/^http/, "ws") + "/ws/signal/browser?device_id=" + encodeURIComponent(deviceId);
// Chromium as shipped hides its host addresses behind mDNS names; BENCH_MDNS=off shows them raw.
const browser = await openBrowser({ args: process.env.BENCH_MDNS === "off" ? ["--disable-features=WebRtcHideLocalIpsWithMdns"] : [] });
try {
  const { page } = browser;
  // Signed in as the device's owner, on any page of the origin.
  await page.goto(`${origin}/__test__/signin?device_id=${encodeURIComponent(deviceId)}&next=/test/session.js`);
  await page.evaluate(PAGE);
  if (third === "hold") {
    for (let i = 0; i < Number(fourth); i++) await page.evaluate((u) => window.bench.agent(u), wsUrl);
    console.log("ready");
    process.stdin.resume();
    await new Promise((resolve) => process.stdin.on("end", resolve));
  } else {
    for (let i = 0; i < Number(third); i++) {
      const [agentAnswer, agentOpen] = await page.evaluate((u) => window.bench.agent(u), wsUrl);
      await page.evaluate(() => window.bench.closeAll());
      console.log(`agent ${agentAnswer.toFixed(1)} ${agentOpen.toFixed(1)}`);
      if (fourth === "agent-only") continue;
      const [answer, open] = await page.evaluate((servers) => window.bench.chromium(servers), agentIceServers());
      console.log(`chromium ${answer.toFixed(1)} ${open.toFixed(1)}`);
    }
  }
} finally {
  await browser.close();
}
