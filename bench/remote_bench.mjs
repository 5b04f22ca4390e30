// Browser side of bench/remote_bench.sh, inside its network namespace: one Chromium page holds a
// remote session with the real agent (control channel "corvos", data channel "corvos_data",
// auxiliary connections on request) and moves files through it as the remote page does, or
// moves the same bytes to and from the test peer for the references. It prints "ready" once the
// session is open, then answers one line per command read from stdin:
//   peer-download PEER_URL BYTES     the test peer's "source:BYTES" channel → "SECONDS"
//   peer-upload PEER_URL FILE        FILE to the test peer's "sink" channel → "SECONDS"
//   download URL BYTES CHANNELS      GET URL through the agent, striped when CHANNELS > 1
//                                    → "SECONDS SHA256 CHANNELS_USED"
//   upload FILE NAME                 upload_init, one piped upload_stream, upload_finish
//                                    → "SECONDS SAVED_NAME"
//   aux N                            opens auxiliary connections 2 to N + 1 → "ready"
//   rtt                              the primary connection's round trip → "MILLISECONDS"
// A command that fails answers "error MESSAGE". Downloads land in one buffer in the page (as a
// Blob would gather them) and are hashed after the clock stops; uploads read their file in
// 2 MiB slices and send frames of 16 + 61440 bytes whenever the buffered amount is at most
// 2 MiB, as the page's relay upload does; the test peer references do the same page work.
//   node bench/remote_bench.mjs ORIGIN DEVICE_ID
import readline from "node:readline";
import { openBrowser } from "../tests/e2e/harness.mjs";

const [origin, deviceId] = process.argv.slice(2);

const PAGE = () => {
  const ID_BYTES = 16;
  const FRAME_DATA = 61440;
  const READ_SIZE = 2 << 20;
  const BUFFER_LIMIT = 2 << 20;
  const SENDER = { email: "bench@corvia.test", name: "Bench" };
  const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, "0"));

  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
  });
  const opened = (channel) => new Promise((resolve, reject) => {
    if (channel.readyState === "open") return resolve();
    channel.addEventListener("open", resolve);
    channel.addEventListener("close", () => reject(new Error(channel.label + " closed before opening")));
  });
  const hex = (bytes) => Array.from(bytes, (b) => HEX[b]).join("");
  // The canonical text of a frame's 16-byte request id.
  const idText = (bytes) => {
    let text = "";
    for (let i = 0; i < ID_BYTES; i++) text += (i === 4 || i === 6 || i === 8 || i === 10 ? "-" : "") + HEX[bytes[i]];
    return text;
  };
  const idBytes = (id) => Uint8Array.from(id.replace(/-/g, "").match(/../g), (pair) => parseInt(pair, 16));

  // Replies of the agent, by request id, whichever channel they arrive on.
  const receivers = new Map();
  const route = (event) => {
    if (typeof event.data === "string") {
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      receivers.get(message.requestId)?.text(message);
    } else {
      const bytes = new Uint8Array(event.data);
      if (bytes.length >= ID_BYTES) receivers.get(idText(bytes))?.frame(bytes);
    }
  };
  const watch = (channel) => {
    channel.binaryType = "arraybuffer";
    channel.addEventListener("message", route);
    return channel;
  };

  // One reply: its status and headers, and its body in a buffer of `size` bytes (grown for
  // small replies of unknown size), put together by offset when striped.
  class Reply {
    constructor(size = 0) {
      this.body = new Uint8Array(size);
      this.got = 0;
      this.stripe = 0;
      this.ends = 0;
      this.done = new Promise((resolve, reject) => { this.resolve = resolve; this.reject = reject; });
    }
    text(message) {
      if (message.type === "http_stream_start") {
        const stripe = message.dl_stripe?.channels ?? 0;
        Object.assign(this, { status: message.status, headers: message.headers, stripe });
      } else if (message.type === "http_stream_end") {
        if (message.incomplete) this.reject(new Error(`incomplete: ${message.sent} of ${message.expected} bytes`));
        this.resolve(this);
      } else if (message.type === "dl_chan_end" && ++this.ends === this.stripe) {
        this.resolve(this);
      }
    }
    frame(bytes) {
      try {
        if (this.stripe) {
          const view = new DataView(bytes.buffer, bytes.byteOffset + ID_BYTES, 8);
          this.put(bytes.subarray(ID_BYTES + 8), view.getUint32(0, true) + view.getUint32(4, true) * 2 ** 32);
        } else {
          this.put(bytes.subarray(ID_BYTES), this.got);
        }
      } catch (error) {
        this.reject(error);
      }
    }
    put(data, offset) {
      if (offset + data.length > this.body.length && this.body.length < 1 << 20) {
        const grown = new Uint8Array(Math.max(offset + data.length, 2 * this.body.length));
        grown.set(this.body);
        this.body = grown;
      }
      this.body.set(data, offset);  // a RangeError past the expected size fails the reply
      this.got += data.length;
    }
    json() {
      return JSON.parse(new TextDecoder().decode(this.body.subarray(0, this.got)));
    }
  }

  const lowered = (channel) => new Promise((resolve, reject) => {
    const closed = () => reject(new Error(channel.label + " closed"));
    channel.addEventListener("close", closed, { once: true });
    channel.addEventListener("bufferedamountlow", () => {
      channel.removeEventListener("close", closed);
      resolve();
    }, { once: true });
  });

  // The page's relay upload: 2 MiB reads, frames of the id and up to 61440 bytes, each sent once
  // the channel's buffered amount is at most 2 MiB.
  async function pump(channel, file, header) {
    channel.bufferedAmountLowThreshold = BUFFER_LIMIT;
    for (let at = 0; at < file.size; at += READ_SIZE) {
      const piece = new Uint8Array(await file.slice(at, at + READ_SIZE).arrayBuffer());
      for (let offset = 0; offset < piece.length; offset += FRAME_DATA) {
        if (channel.bufferedAmount > BUFFER_LIMIT) await lowered(channel);
        if (channel.readyState !== "open") throw new Error(channel.label + " closed during upload");
        const data = piece.subarray(offset, offset + FRAME_DATA);
        const frame = new Uint8Array(ID_BYTES + data.length);
        frame.set(header);
        frame.set(data, ID_BYTES);
        channel.send(frame);
      }
    }
  }

  const pickedFile = () => document.getElementById("file").files[0];

  window.bench = {
    session: null,

    async open(wsUrl) {
      const ws = new WebSocket(wsUrl);
      // The service names the session first.
      const id = await new Promise((resolve, reject) => {
        ws.onmessage = (event) => resolve(JSON.parse(event.data).req_id);
        ws.onerror = () => reject(new Error("signalling failed"));
      });
      const answers = new Map();
      ws.onmessage = (event) => {
        const message = JSON.parse(event.data);
        answers.get(message.req_id)?.(message);
      };
      this.session = { ws, answers, id, aux: [] };
      const { pc, channels } = await this.connect("webrtc_offer", "webrtc_answer", id, ["corvos", "corvos_data"]);
      Object.assign(this.session, { pc, control: channels[0], data: channels[1] });
    },

    // One peer connection of the session, offered with all its candidates.
    async connect(offerType, answerType, reqId, labels) {
      const { ws, answers } = this.session;
      const pc = new RTCPeerConnection();
      const channels = labels.map((label) => watch(pc.createDataChannel(label)));
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      const answered = new Promise((resolve) => answers.set(reqId, resolve));
      ws.send(JSON.stringify({ type: offerType, req_id: reqId,
        payload: { type: "offer", sdp: pc.localDescription.sdp, req_id: reqId, sender: SENDER } }));
      const answer = await answered;
      if (answer.type !== answerType) throw new Error(`expected ${answerType}, got ${JSON.stringify(answer)}`);
      await pc.setRemoteDescription({ type: "answer", sdp: answer.payload.sdp });
      await Promise.all(channels.map(opened));
      return { pc, channels };
    },

    async openAux(count) {
      for (let n = 2; n < 2 + count; n++) {
        const reqId = `${this.session.id}::d${n}`;
        this.session.aux.push(await this.connect("webrtc_offer" + n, "webrtc_answer" + n, reqId, ["corvos_d" + n]));
      }
    },

    async rtt() {
      const stats = await this.session.pc.getStats();
      const transport = [...stats.values()].find((stat) => stat.type === "transport" && stat.selectedCandidatePairId);
      const pair = transport && stats.get(transport.selectedCandidatePairId);
      if (!pair?.currentRoundTripTime) throw new Error("no round trip on the selected candidate pair");
      return pair.currentRoundTripTime * 1000;
    },

    // A request with no body through the agent; resolves with its whole reply.
    async relay(method, url, size = 0, head = {}) {
      const requestId = crypto.randomUUID();
      const reply = new Reply(size);
      receivers.set(requestId, reply);
      try {
        const { control } = this.session;
        const start = { type: "http_request_stream_start", requestId, method, url, headers: {}, ...head };
        control.send(JSON.stringify(start));
        control.send(JSON.stringify({ type: "http_request_stream_end", requestId }));
        return await reply.done;
      } finally {
        receivers.delete(requestId);
      }
    },

    async download(url, size, channels) {
      const head = channels > 1 ? { dl_stripe: { v: 1, channels } } : {};
      const start = performance.now();
      const reply = await this.relay("GET", url, size, head);
      const seconds = (performance.now() - start) / 1000;
      if (reply.status !== 200) throw new Error(`download answered ${reply.status}`);
      if (reply.got !== size || Number(reply.headers["Content-Length"]) !== size) {
        const declared = reply.headers["Content-Length"];
        throw new Error(`download brought ${reply.got} bytes, Content-Length ${declared}, expected ${size}`);
      }
      const digest = hex(new Uint8Array(await crypto.subtle.digest("SHA-256", reply.body)));
      return [seconds, digest, reply.stripe || 1];
    },

    async upload(name) {
      const file = pickedFile();
      const { control, data } = this.session;
      const uploadId = crypto.randomUUID();
      const query = `id=${uploadId}&path=`;
      const expect = (reply, what, check) => {
        let body = null;
        try { body = reply.json(); } catch { /* reported below */ }
        if (reply.status !== 200 || !check(body)) {
          throw new Error(`${what} answered ${reply.status} ${JSON.stringify(body)}`);
        }
        return body;
      };
      const start = performance.now();
      const init = await this.relay("POST", `/api/upload_init?total=${file.size}&${query}`);
      expect(init, "upload_init", (b) => b?.ok === true);
      const requestId = crypto.randomUUID();
      const reply = new Reply();
      receivers.set(requestId, reply);
      try {
        control.send(JSON.stringify({ type: "http_request_stream_start", requestId, method: "POST",
          url: `/api/upload_stream?off=0&${query}`,
          headers: { "Content-Type": "application/octet-stream", "X-Stream-Upload": "true",
                     "X-Upload-ID": uploadId, "X-Chunk-Offset": "0" } }));
        await pump(data, file, idBytes(requestId));
        data.send(JSON.stringify({ type: "http_request_stream_end", requestId }));
        expect(await reply.done, "upload_stream", (b) => b?.n === file.size);
      } finally {
        receivers.delete(requestId);
      }
      const finishUrl = `/api/upload_finish?total=${file.size}&name=${encodeURIComponent(name)}&${query}`;
      const finish = expect(await this.relay("POST", finishUrl), "upload_finish", (b) => typeof b?.saved === "string");
      return [(performance.now() - start) / 1000, finish.saved];
    },

    // A connection to the test peer with one channel; its answer comes from the Node side.
    async peerOffer(label) {
      const pc = new RTCPeerConnection();
      const channel = watch(pc.createDataChannel(label));
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      this.peer = { pc, channel };
      return pc.localDescription.sdp;
    },

    // The peer sends from the moment the channel opens; the clock runs from there to the last byte,
    // which lands in one buffer as a download's would.
    async peerDownload(sdp, size) {
      const { pc, channel } = this.peer;
      const body = new Uint8Array(size);
      let got = 0;
      let start = 0;
      const done = new Promise((resolve, reject) => {
        channel.addEventListener("open", () => { start = performance.now(); });
        channel.addEventListener("message", (event) => {
          if (typeof event.data === "string") return;
          try {
            body.set(new Uint8Array(event.data), got);
          } catch (error) {
            reject(error);
          }
          got += event.data.byteLength;
          if (got === size) resolve();
        });
      });
      await pc.setRemoteDescription({ type: "answer", sdp });
      await done;
      const seconds = (performance.now() - start) / 1000;
      pc.close();
      return seconds;
    },

    // The same frames as an upload (a zero id), to the sink; done once it has counted them all.
    async peerUpload(sdp) {
      const { pc, channel } = this.peer;
      const file = pickedFile();
      const frames = Math.floor(file.size / READ_SIZE) * Math.ceil(READ_SIZE / FRAME_DATA) +
        Math.ceil((file.size % READ_SIZE) / FRAME_DATA);
      const total = file.size + frames * ID_BYTES;
      await pc.setRemoteDescription({ type: "answer", sdp });
      await opened(channel);
      const counts = [];
      channel.addEventListener("message", (event) => typeof event.data === "string" && counts.push(Number(event.data)));
      const start = performance.now();
      await pump(channel, file, new Uint8Array(ID_BYTES));
      while (!counts.some((n) => n >= total)) {
        await new Promise((resolve) => setTimeout(resolve, 20));
        if (channel.bufferedAmount === 0) channel.send("count?");
      }
      const seconds = (performance.now() - start) / 1000;
      if (Math.max(...counts) !== total) throw new Error(`the sink counted ${Math.max(...counts)} bytes, not ${total}`);
      pc.close();
      return seconds;
    },
  };
};

async function peerAnswer(peerUrl, sdp) {
  const reply = await fetch(peerUrl + "/offer", { method: "POST", body: JSON.stringify({ type: "offer", sdp }) });
  const answer = await reply.json();
  if (reply.status !== 200) throw new Error("the test peer refused the offer: " + JSON.stringify(answer));
  return answer.sdp;
}

async function run(page, [command, ...args]) {
  const call = (fn, ...values) => page.evaluate(fn, values);
  switch (command) {
    case "peer-download": {
      const [peerUrl, bytes] = args;
      const answer = await peerAnswer(peerUrl, await call(([l]) => window.bench.peerOffer(l), "source:" + bytes));
      return (await call(([s, n]) => window.bench.peerDownload(s, n), answer, Number(bytes))).toFixed(3);
    }
    case "peer-upload": {
      const [peerUrl, file] = args;
      await page.setInputFiles("#file", file);
      const answer = await peerAnswer(peerUrl, await call(([l]) => window.bench.peerOffer(l), "sink"));
      return (await call(([s]) => window.bench.peerUpload(s), answer)).toFixed(3);
    }
    case "download": {
      const [url, bytes, channels] = args;
      const [seconds, digest, used] =
        await call(([u, n, c]) => window.bench.download(u, n, c), url, Number(bytes), Number(channels));
      return `${seconds.toFixed(3)} ${digest} ${used}`;
    }
    case "upload": {
      const [file, name] = args;
      await page.setInputFiles("#file", file);
      const [seconds, saved] = await call(([n]) => window.bench.upload(n), name);
      return `${seconds.toFixed(3)} ${saved}`;
    }
    case "aux":
      await call(([n]) => window.bench.openAux(n), Number(args[0]));
      return "ready";
    case "rtt":
      return (await call(() => window.bench.rtt())).toFixed(1);
    default:
      throw new Error("unknown command " + command);
  }
}

const wsUrl = origin.replace(/^http/, "ws") + "/ws/signal/browser?device_id=" + encodeURIComponent(deviceId);
const browser = await openBrowser();
try {
  const { page } = browser;
  // Signed in as the device's owner, on any page of the origin.
  await page.goto(`${origin}/__test__/signin?device_id=${encodeURIComponent(deviceId)}&next=/test/session.js`);
  await page.evaluate(() => {
    const input = document.createElement("input");
    Object.assign(input, { type: "file", id: "file" });
    document.body.append(input);
  });
  await page.evaluate(PAGE);
  await page.evaluate((u) => window.bench.open(u), wsUrl);
  console.log("ready");
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    try {
      console.log(await run(page, line.trim().split(/\s+/)));
    } catch (error) {
      console.log("error " + String(error.message).split("\n")[0]);
    }
  }
} finally {
  await browser.close();
}
