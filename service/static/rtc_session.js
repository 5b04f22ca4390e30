// One remote session with a device through the service's browser signalling: the primary peer
// connection, the auxiliary ones "d2".."d4" and the upgrade one "up", each with its offer,
// trickled candidates and answer under its own request id. Shared by the session test page and
// the device page; what happens on the channels is the caller's.

export const CONTROL_LABEL = "corvos";
export const DATA_LABEL = "corvos_data";
export const AUX_NUMBERS = [2, 3, 4];

// Also outside secure contexts, where crypto.randomUUID is missing.
export function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The message types, request id suffix and channel labels of each connection of a session.
export function kindOf(name, legacy = false) {
  if (name === "primary") {
    const [offer, candidate, answer] = legacy
      ? ["offer", "candidate", "answer"] : ["webrtc_offer", "webrtc_candidate", "webrtc_answer"];
    // The control channel first, then the data-only one.
    return { suffix: "", offer, candidate, answer, labels: [CONTROL_LABEL, DATA_LABEL] };
  }
  if (name === "up") {
    return { suffix: "::up", offer: "webrtc_offer_up", candidate: "webrtc_candidate_up",
             answer: "webrtc_answer_up", labels: ["corvos_up"] };
  }
  const n = name.slice(1);
  return { suffix: "::" + name, offer: "webrtc_offer" + n, candidate: "webrtc_candidate" + n,
           answer: "webrtc_answer" + n, labels: ["corvos_" + name] };
}

// ---- ICE servers ----------------------------------------------------------------------------

const isTurn = (url) => /^turns?:/.test(url);

// TURN credentials from the service, for a signed-in user who may open the device.
async function fetchTurnCredentials(deviceId) {
  const response = await fetch("/api/browser/turn/credentials?device_id=" + encodeURIComponent(deviceId));
  if (!response.ok) throw new Error("TURN credentials: status " + response.status);
  return response.json();
}

class IceServers {
  constructor(deviceId, urls, policy, turnCredentials) {
    Object.assign(this, { deviceId, urls, policy, turnCredentials, credentials: null });
  }

  fetchTurnCredentials() {
    this.credentials ??= this.turnCredentials(this.deviceId);
    // A failed fetch is asked again by the next connection.
    this.credentials.catch(() => { this.credentials = null; });
    return this.credentials;
  }

  // The servers the address names, else those the service hands out with the credentials.
  async serverUrls() {
    if (this.urls.length) return this.urls;
    const { urls } = await this.fetchTurnCredentials();
    return Array.isArray(urls) ? urls.filter((url) => typeof url === "string") : [];
  }

  // The upgrade connection is peer-to-peer only: STUN servers, no relay.
  async configuration(name) {
    const upgrade = name === "up";
    const urls = await this.serverUrls();
    const stun = urls.filter((url) => !isTurn(url));
    const turn = upgrade ? [] : urls.filter(isTurn);
    const iceServers = stun.length ? [{ urls: stun }] : [];
    if (turn.length) {
      const { username, credential } = await this.fetchTurnCredentials();
      iceServers.push({ urls: turn, username, credential });
    }
    return { iceServers, iceTransportPolicy: upgrade ? "all" : this.policy };
  }
}

// ---- Signalling with the service ------------------------------------------------------------

// The service's browser socket for `query`, dialled from this page.
function dialService(query) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return new WebSocket(`${scheme}//${location.host}/ws/signal/browser?${query}`);
}

// The service names the session: its first message on the socket is {"type": "session", req_id},
// and every offer and candidate goes under that id (with a suffix per connection). A socket
// dialled again asks for the same id back.
class Signal {
  constructor(deviceId, dial, { onMessage, onChange, onError }) {
    Object.assign(this, { deviceId, dial, onMessage, onChange, onError, ws: null, ready: null, closing: false, sessionId: null });
  }

  // Dials again once the last socket has closed (the service was reset, say).
  open() {
    if (this.ready && this.ws.readyState <= WebSocket.OPEN) return this.ready;
    this.closing = false;
    const query = new URLSearchParams({ device_id: this.deviceId });
    if (this.sessionId) query.set("session", this.sessionId);
    this.ws = this.dial(query);
    this.ready = new Promise((resolve, reject) => {
      this.ws.onmessage = (e) => {
        const message = JSON.parse(e.data);
        if (message.type !== "session") return this.onMessage(message);
        this.sessionId = message.req_id;
        this.onChange();
        resolve();
      };
      this.ws.onerror = () => reject(new Error("signalling WebSocket failed"));
      this.ws.onclose = (e) => {
        reject(new Error(`signalling closed (code ${e.code})`));
        if (!this.closing) this.onError(`signalling closed (code ${e.code})`);
        this.onChange();
      };
    });
    return this.ready;
  }

  send(message) {
    this.ws.send(JSON.stringify(message));
  }

  close() {
    this.closing = true;
    this.ws?.close();
  }

  get state() {
    return this.ws ? ["connecting", "open", "closing", "closed"][this.ws.readyState] : "new";
  }
}

// ---- Peer connections -----------------------------------------------------------------------

class Conn {
  constructor(name, session, rtcConfig) {
    this.name = name;
    this.session = session;
    this.kind = kindOf(name, session.legacy);
    this.reqId = session.id + this.kind.suffix;
    if (!session.id) throw new Error("no session id from the service yet");
    this.pc = new RTCPeerConnection(rtcConfig);
    this.channels = this.kind.labels.map((label) => {
      const channel = this.pc.createDataChannel(label);
      channel.binaryType = "arraybuffer";
      session.onChannel(channel, this);
      return channel;
    });
    this.answered = false;
    this.offered = false;
    this.held = [];  // candidates gathered before the offer went out
    this.gathered = 0;
    this.endSent = false;
    this.pc.onicecandidate = (e) => this.trickle(e.candidate);
    for (const event of ["connectionstatechange", "iceconnectionstatechange", "icegatheringstatechange", "signalingstatechange"]) {
      this.pc.addEventListener(event, () => session.onChange(this));
    }
    this.opened = this.allOpen();
  }

  // Resolves with this connection once every channel is open; fails when the connection fails
  // or closes first, or when gathering ends without a single candidate: then no route can come
  // (a TURN server that did not answer, under a relay-only policy), and trying again at once
  // beats waiting out the open timeout.
  allOpen() {
    const opened = new Promise((resolve, reject) => {
      this.noRoute = () => reject(new Error(`${this.name} connection: the browser found no route to try`));
      const check = () => {
        if (this.channels.every((c) => c.readyState === "open")) resolve(this);
        else if (["failed", "closed"].includes(this.pc.connectionState)) reject(new Error(`${this.name} connection ${this.pc.connectionState}`));
      };
      this.channels.forEach((c) => c.addEventListener("open", check));
      this.pc.addEventListener("connectionstatechange", check);
    });
    opened.catch(() => {});  // awaiting is the caller's choice
    return opened;
  }

  async offer() {
    await this.pc.setLocalDescription(await this.pc.createOffer());
    this.session.signal.send({ type: this.kind.offer, req_id: this.reqId,
                               payload: { type: "offer", sdp: this.pc.localDescription.sdp, req_id: this.reqId, sender: this.session.sender } });
    this.offered = true;
    this.held.splice(0).forEach((payload) => this.sendCandidate(payload));
  }

  // An empty candidate marks the end of the candidates, once.
  trickle(candidate) {
    let payload;
    if (candidate && candidate.candidate) {
      this.gathered += 1;
      payload = { candidate: candidate.candidate, sdpMid: candidate.sdpMid ?? "", sdpMLineIndex: candidate.sdpMLineIndex ?? 0 };
    } else if (!this.endSent) {
      this.endSent = true;
      if (!this.gathered) this.noRoute();
      payload = { candidate: "", sdpMid: "", sdpMLineIndex: 0 };
    } else {
      return;
    }
    if (this.offered) this.sendCandidate(payload);
    else this.held.push(payload);
  }

  sendCandidate(payload) {
    this.session.signal.send({ type: this.kind.candidate, req_id: this.reqId, payload });
  }

  async answer(message) {
    if (message.type !== this.kind.answer) throw new Error(`expected ${this.kind.answer}, got ${message.type}`);
    await this.pc.setRemoteDescription({ type: "answer", sdp: message.payload.sdp });
    this.answered = true;
    this.session.onChange(this);
  }

  close() {
    this.pc.close();
    this.session.onChange(this);
  }
}

// ---- The session ----------------------------------------------------------------------------

// `hooks`: onChannel(channel, conn) for every channel created (before it opens), onChange(conn?)
// on any state change, onError(text) for problems met, onSignal(message) for every signalling
// message from the service. A page without account power passes `dial` and `turnCredentials`
// that go through one that has it.
export class RemoteSession {
  constructor({ deviceId, iceUrls = [], policy = "all", sender, legacy = false,
                dial = dialService, turnCredentials = fetchTurnCredentials }, hooks = {}) {
    const nothing = () => {};
    this.deviceId = deviceId;
    this.sender = sender;
    this.legacy = legacy;
    this.onChannel = hooks.onChannel ?? nothing;
    this.onChange = hooks.onChange ?? nothing;
    this.onError = hooks.onError ?? nothing;
    this.onSignal = hooks.onSignal ?? nothing;
    this.ice = new IceServers(deviceId, iceUrls, policy, turnCredentials);
    this.conns = new Map();  // connection name ("primary", "d2".."d4", "up") -> Conn
    this.signal = new Signal(deviceId, dial, { onMessage: (m) => this.take(m), onChange: () => this.onChange(), onError: (t) => this.onError(t) });
  }

  // The service's name for this session; the same after signalling is dialled again.
  get id() {
    return this.signal.sessionId;
  }

  take(message) {
    this.onSignal(message);
    if (message.type === "error") return this.onError("service: " + message.payload?.detail);
    const conn = [...this.conns.values()].find((c) => c.reqId === message.req_id);
    if (!conn) return this.onError(`no connection for ${message.type} (req_id ${message.req_id})`);
    conn.answer(message).catch((error) => this.onError(`${conn.name}: ${error.message}`));
  }

  // Opens signalling and the primary connection; resolves with it once both channels are open.
  async open() {
    if (!this.deviceId) throw new Error("no device named");
    return this.start("primary");
  }

  // Starts the named connection, replacing one of the same name; resolves with it when its
  // channels open. Signalling is dialled again first if it has closed meanwhile.
  async start(name) {
    if (name !== "primary" && !this.conns.has("primary")) throw new Error("open the session first");
    await this.signal.open();
    const conn = new Conn(name, this, await this.ice.configuration(name));
    this.conns.get(name)?.close();
    this.conns.set(name, conn);
    this.onChange(conn);
    await conn.offer();
    return conn.opened;
  }

  stop(name) {
    this.conns.get(name)?.close();
    this.conns.delete(name);
  }

  close() {
    this.conns.forEach((conn) => conn.close());
    this.signal.close();
  }

  channels() {
    return [...this.conns.values()].flatMap((conn) => conn.channels.map((channel) => ({ conn, channel })));
  }

  states() {
    const connections = {};
    for (const [name, conn] of this.conns) {
      const pc = conn.pc;
      connections[name] = { reqId: conn.reqId, connection: pc.connectionState, ice: pc.iceConnectionState,
                            gathering: pc.iceGatheringState, signaling: pc.signalingState, answered: conn.answered };
    }
    const channels = {};
    for (const { channel } of this.channels()) channels[channel.label] = channel.readyState;
    return { signal: this.signal.state, connections, channels };
  }
}

// "relay" when the primary path runs through a TURN server, "p2p" when it is direct, "" while
// no candidate pair is selected.
export async function connectionType(pc) {
  const stats = await pc.getStats();
  let pair = null;
  stats.forEach((report) => {
    if (report.type === "transport" && report.selectedCandidatePairId) pair = stats.get(report.selectedCandidatePairId);
  });
  if (!pair) stats.forEach((report) => { if (report.type === "candidate-pair" && report.nominated && report.state === "succeeded") pair = report; });
  if (!pair) return "";
  const types = [stats.get(pair.localCandidateId), stats.get(pair.remoteCandidateId)].map((c) => c?.candidateType);
  return types.includes("relay") ? "relay" : "p2p";
}
