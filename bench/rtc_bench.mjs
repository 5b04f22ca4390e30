// Browser side of bench/rtc_bench.sh, inside its network namespace. Each mode prints seconds.
//   node bench/rtc_bench.mjs browser-pair BYTES          two Chromium peer connections in one page
//   node bench/rtc_bench.mjs from-peer PEER_URL BYTES    the test peer sends, Chromium receives
//   node bench/rtc_bench.mjs to-peer PEER_URL BYTES      Chromium sends, the test peer receives
//   node bench/rtc_bench.mjs idle PEER_URL N             N idle connections to the test peer; holds them
//                                                        until stdin closes, printing "ready" once open
// Messages are 64 KiB binary, paced by bufferedAmount (high 4 MiB, low 1 MiB), as a page would.
import { openBrowser } from "../tests/e2e/harness.mjs";

const [mode, first, second] = process.argv.slice(2);

// Page-side helpers, installed into the page once.
const PAGE = () => {
  window.bench = {
    async gathered(pc) {
      await new Promise((resolve) => {
        if (pc.iceGatheringState === "complete") return resolve();
        pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
      });
      return pc.localDescription.sdp;
    },
    pump(channel, bytes) {
      const block = new ArrayBuffer(65536);
      let left = bytes;
      channel.bufferedAmountLowThreshold = 1 << 20;
      const fill = () => {
        while (left > 0 && channel.bufferedAmount < 4 << 20) {
          channel.send(left >= 65536 ? block : block.slice(0, left));
          left -= 65536;
        }
      };
      channel.onbufferedamountlow = fill;
      fill();
    },
    count(channel, bytes) {
      return new Promise((resolve) => {
        let got = 0;
        channel.binaryType = "arraybuffer";
        channel.onmessage = (event) => {
          if (typeof event.data === "string") return;
          got += event.data.byteLength;
          if (got >= bytes) resolve();
        };
      });
    },
    async pair(bytes) {
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection();
      const channel = a.createDataChannel("bench");
      const arrived = new Promise((resolve) => { b.ondatachannel = (event) => resolve(event.channel); });
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription({ type: "offer", sdp: await this.gathered(a) });
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription({ type: "answer", sdp: await this.gathered(b) });
      const far = await arrived;
      await new Promise((resolve) => { if (channel.readyState === "open") resolve(); else channel.onopen = resolve; });
      const start = performance.now();
      const done = this.count(far, bytes);
      this.pump(channel, bytes);
      await done;
      const seconds = (performance.now() - start) / 1000;
      a.close();
      b.close();
      return seconds;
    },
  };
};

// Opens a connection with one channel; with `countBytes`, the page counts what arrives on it
// from the first message (window.counted resolves once that many bytes are in).
async function connect(page, peerUrl, label, countBytes = 0) {
  const offer = await page.evaluate(async ([l, c]) => {
    const pc = new RTCPeerConnection();
    (window.pcs ||= []).push(pc);
    window.channel = pc.createDataChannel(l);
    window.channel.binaryType = "arraybuffer";
    if (c) window.counted = window.bench.count(window.channel, c);
    await pc.setLocalDescription(await pc.createOffer());
    return window.bench.gathered(pc);
  }, [label, countBytes]);
  const reply = await fetch(peerUrl + "/offer", { method: "POST", body: JSON.stringify({ type: "offer", sdp: offer }) });
  const answer = await reply.json();
  if (reply.status !== 200) throw new Error("the test peer refused the offer: " + JSON.stringify(answer));
  await page.evaluate(async (sdp) => {
    await window.pcs.at(-1).setRemoteDescription({ type: "answer", sdp });
    await new Promise((resolve) => { if (window.channel.readyState === "open") resolve(); else window.channel.onopen = resolve; });
  }, answer.sdp);
}

const browser = await openBrowser();
try {
  const { page } = browser;
  await page.evaluate(PAGE);
  if (mode === "browser-pair") {
    console.log((await page.evaluate((bytes) => window.bench.pair(bytes), Number(first))).toFixed(3));
  } else if (mode === "from-peer") {
    const bytes = Number(second);
    // The peer sends from the moment the channel opens, so the time runs from the offer on; the
    // set-up is a fraction of a second beside the transfer.
    const started = Date.now();
    await connect(page, first, "source:" + bytes, bytes);
    await page.evaluate(() => window.counted);
    console.log(((Date.now() - started) / 1000).toFixed(3));
  } else if (mode === "to-peer") {
    const bytes = Number(second);
    await connect(page, first, "sink");
    const seconds = await page.evaluate(async (b) => {
      const start = performance.now();
      const counts = [];
      window.channel.onmessage = (event) => counts.push(Number(event.data));
      window.bench.pump(window.channel, b);
      // Once everything has left the page, ask the peer how much arrived until it all has.
      while (!counts.some((n) => n >= b)) {
        await new Promise((resolve) => setTimeout(resolve, 20));
        if (window.channel.bufferedAmount === 0) window.channel.send("count?");
      }
      return (performance.now() - start) / 1000;
    }, bytes);
    console.log(seconds.toFixed(3));
  } else if (mode === "idle") {
    for (let i = 0; i < Number(second); i++) await connect(page, first, "echo-" + i);
    console.log("ready");
    process.stdin.resume();
    await new Promise((resolve) => process.stdin.on("end", resolve));
  } else {
    throw new Error("unknown mode " + mode);
  }
} finally {
  await browser.close();
}
