// Page side of the Chromium interop test: one RTCPeerConnection whose offer the test carries to
// the test peer, channels that record what arrives, and the message set the tests send.
window.rtcTest = {
  pc: null,
  channels: {},
  received: {},
  closed: [],

  async offer(config, channels) {
    const pc = new RTCPeerConnection(config);
    this.pc = pc;
    for (const [label, ordered] of channels) {
      const channel = pc.createDataChannel(label, { ordered });
      channel.binaryType = "arraybuffer";
      this.channels[label] = channel;
      this.received[label] = [];
      channel.onmessage = (event) => this.received[label].push(event.data);
      channel.onclose = () => this.closed.push(label);
    }
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === "complete") return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && resolve();
    });
    return pc.localDescription.sdp;
  },

  async answer(sdp) {
    await this.pc.setRemoteDescription({ type: "answer", sdp });
  },

  allOpen() {
    return Object.values(this.channels).every((channel) => channel.readyState === "open");
  },

  // Text and binary messages of every size, each distinct.
  messages(sizes) {
    const out = [];
    for (const size of sizes) {
      out.push(size < 2 ? "t".repeat(size) : (size + ":").padEnd(size, "x"));
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 7 + size) % 256;
      out.push(bytes.buffer);
    }
    return out;
  },

  key(message) {
    if (typeof message === "string") return "s" + message.length + ":" + message.slice(0, 12) + message.slice(-4);
    const bytes = new Uint8Array(message);
    let sum = 0;
    for (const b of bytes) sum = (sum * 31 + b) >>> 0;
    return "b" + bytes.length + ":" + sum;
  },

  send(label, sizes) {
    const messages = this.messages(sizes);
    for (const message of messages) this.channels[label].send(message);
    return messages.map((message) => this.key(message));
  },

  receivedKeys(label) {
    return this.received[label].map((message) => this.key(message));
  },
};
