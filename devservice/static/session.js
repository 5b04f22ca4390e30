// The session test page: one remote session with a device through the service's browser
// signalling, driven by hand or by tests through window.session.
"use strict";

// ---- Configuration, from the query string ---------------------------------------------------

const query = new URLSearchParams(location.search);

// Also outside secure contexts, where crypto.randomUUID is missing (a test may serve the page
// on its network namespace's address rather than on loopback).
function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const config = {
  deviceId: query.get("device_id") || "",
  sessionId: query.get("session") || randomId(),
  policy: query.get("iceTransportPolicy") === "relay" ? "relay" : "all",
  iceUrls: query.getAll("ice"),
  sender: { email: query.get("email") ?? "tester@corvia.test", name: query.get("name") ?? "Tester" },
  legacy: query.get("legacy") === "1",
  autostart: query.get("autostart") !== "0",
};

const CONTROL_LABEL = "corvos";
const DATA_LABEL = "corvos_data";
const AUX_NUMBERS = [2, 3, 4];
const PONG_WAIT_MS = 15000;

// ---- Session state --------------------------------------------------------------------------

const conns = new Map();     // connection name ("primary", "d2".."d4", "up") -> Conn
const received = [];         // every text message from the device: {label, text}
const binary = {};           // per channel label: {frames, bytes}
const signals = [];          // every signalling message from the service
const errors = [];
const pongWaiters = [];      // {reqId, resolve}

function report(text) {
  errors.push(text);
  scheduleRender();
}

// The message types, request id suffix and channel labels of each connection of a session:
// the primary one, the auxiliary ones "d2".."d4" and the upgrade one "up".
function kindOf(name) {
  if (name === "primary") {
    const [offer, candidate, answer] = config.legacy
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
let turnCredentials = null;

function fetchTurnCredentials() {
  turnCredentials ??= fetch("/api/browser/turn/credentials?device_id=" + encodeURIComponent(config.deviceId))
    .then((response) => {
      if (!response.ok) throw new Error("TURN credentials: status " + response.status);
      return response.json();
    });
  return turnCredentials;
}

// The upgrade connection is peer-to-peer only: STUN servers, no relay.
async function rtcConfiguration(name) {
  const upgrade = name === "up";
  const stun = config.iceUrls.filter((url) => !isTurn(url));
  const turn = upgrade ? [] : config.iceUrls.filter(isTurn);
  const iceServers = stun.length ? [{ urls: stun }] : [];
  if (turn.length) {
    const { username, credential } = await fetchTurnCredentials();
    iceServers.push({ urls: turn, username, credential });
  }
  return { iceServers, iceTransportPolicy: upgrade ? "all" : config.policy };
}

// ---- Signalling with the service ------------------------------------------------------------

class Signal {
  constructor() {
    this.ws = null;
    this.ready = null;
    this.closing = false;
  }

  // Dials again once the last socket has closed (the service was reset, say).
  open() {
    if (this.ready && this.ws.readyState <= WebSocket.OPEN) return this.ready;
    this.closing = false;
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    this.ws = new WebSocket(`${scheme}//${location.host}/ws/signal/browser?device_id=${encodeURIComponent(config.deviceId)}`);
    this.ws.onmessage = (e) => onSignal(JSON.parse(e.data));
    this.ws.onclose = (e) => {
      if (!this.closing) report(`signalling closed (code ${e.code})`);
    };
    this.ready = new Promise((resolve, reject) => {
      this.ws.onopen = () => { scheduleRender(); resolve(); };
      this.ws.onerror = () => reject(new Error("signalling WebSocket failed"));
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

const signal = new Signal();

function onSignal(message) {
  signals.push(message);
  if (message.type === "error") return report("service: " + message.payload?.detail);
  const conn = [...conns.values()].find((c) => c.reqId === message.req_id);
  if (!conn) return report(`no connection for ${message.type} (req_id ${message.req_id})`);
  conn.answer(message).catch((error) => report(`${conn.name}: ${error.message}`));
}

// ---- Peer connections -----------------------------------------------------------------------

class Conn {
  constructor(name, rtcConfig) {
    this.name = name;
    this.kind = kindOf(name);
    this.reqId = config.sessionId + this.kind.suffix;
    this.pc = new RTCPeerConnection(rtcConfig);
    this.channels = this.kind.labels.map((label) => watchChannel(this.pc.createDataChannel(label)));
    this.answered = false;
    this.offered = false;
    this.held = [];  // candidates gathered before the offer went out
    this.endSent = false;
    this.pc.onicecandidate = (e) => this.trickle(e.candidate);
    for (const event of ["connectionstatechange", "iceconnectionstatechange", "icegatheringstatechange", "signalingstatechange"]) {
      this.pc.addEventListener(event, scheduleRender);
    }
    this.opened = this.allOpen();
  }

  // Resolves once every channel is open; fails when the connection fails or closes first.
  allOpen() {
    const opened = new Promise((resolve, reject) => {
      const check = () => {
        if (this.channels.every((c) => c.readyState === "open")) resolve();
        else if (["failed", "closed"].includes(this.pc.connectionState)) reject(new Error(`${this.name} connection ${this.pc.connectionState}`));
      };
      this.channels.forEach((c) => c.addEventListener("open", check));
      this.pc.addEventListener("connectionstatechange", check);
    });
    opened.catch(() => {});  // reported through states(); awaiting is the caller's choice
    return opened;
  }

  async offer() {
    await this.pc.setLocalDescription(await this.pc.createOffer());
    signal.send({ type: this.kind.offer, req_id: this.reqId,
                  payload: { type: "offer", sdp: this.pc.localDescription.sdp, req_id: this.reqId, sender: config.sender } });
    this.offered = true;
    this.held.splice(0).forEach((payload) => this.sendCandidate(payload));
  }

  // An empty candidate marks the end of the candidates, once.
  trickle(candidate) {
    let payload;
    if (candidate && candidate.candidate) {
      payload = { candidate: candidate.candidate, sdpMid: candidate.sdpMid ?? "", sdpMLineIndex: candidate.sdpMLineIndex ?? 0 };
    } else if (!this.endSent) {
      this.endSent = true;
      payload = { candidate: "", sdpMid: "", sdpMLineIndex: 0 };
    } else {
      return;
    }
    if (this.offered) this.sendCandidate(payload);
    else this.held.push(payload);
  }

  sendCandidate(payload) {
    signal.send({ type: this.kind.candidate, req_id: this.reqId, payload });
  }

  async answer(message) {
    if (message.type !== this.kind.answer) throw new Error(`expected ${this.kind.answer}, got ${message.type}`);
    await this.pc.setRemoteDescription({ type: "answer", sdp: message.payload.sdp });
    this.answered = true;
    scheduleRender();
  }

  close() {
    this.pc.close();
    scheduleRender();
  }
}

function watchChannel(channel) {
  channel.binaryType = "arraybuffer";
  const label = channel.label;
  binary[label] = { frames: 0, bytes: 0 };
  channel.addEventListener("open", scheduleRender);
  channel.addEventListener("close", scheduleRender);
  channel.addEventListener("error", (e) => report(`channel ${label}: ${e.error?.message ?? "error"}`));
  channel.addEventListener("message", (e) => {
    if (typeof e.data === "string") {
      received.push({ label, text: e.data });
      answerPong(e.data);
    } else {
      binary[label].frames += 1;
      binary[label].bytes += e.data.byteLength;
    }
    scheduleRender();
  });
  return channel;
}

function answerPong(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (message?.type !== "pong") return;
  const at = pongWaiters.findIndex((w) => w.reqId === message.req_id);
  if (at >= 0) pongWaiters.splice(at, 1)[0].resolve(message);
}

function allChannels() {
  return [...conns.values()].flatMap((conn) => conn.channels.map((channel) => ({ conn, channel })));
}

function channelByLabel(label) {
  const found = allChannels().find(({ channel }) => channel.label === label);
  if (!found || found.channel.readyState !== "open") throw new Error(`channel ${label} is not open`);
  return found.channel;
}

// ---- The session API (window.session) -------------------------------------------------------

// Starts the named connection, replacing one of the same name; resolves when its channels open.
async function start(name) {
  const conn = new Conn(name, await rtcConfiguration(name));
  conns.get(name)?.close();
  conns.set(name, conn);
  if (name === "primary") {
    // The host page's names for the primary channels.
    [window.dc, window.dc_data] = conn.channels;
  }
  scheduleRender();
  await conn.offer();
  return conn.opened;
}

function requirePrimary() {
  if (!conns.has("primary")) throw new Error("open the session first");
}

const session = {
  config,
  id: config.sessionId,
  opened: null,
  received,
  binary,
  signals,
  errors,

  async open() {
    if (!config.deviceId) throw new Error("device_id is missing from the query");
    await signal.open();
    return start("primary");
  },

  openAux(n) {
    if (!AUX_NUMBERS.includes(n)) throw new Error("auxiliary connections are numbered 2 to 4");
    requirePrimary();
    return start("d" + n);
  },

  openUp() {
    requirePrimary();
    return start("up");
  },

  send(label, data) {
    const channel = channelByLabel(label);
    channel.send(typeof data === "string" ? data : new Uint8Array(data));
  },

  // A JSON ping on the control channel; resolves with the pong that carries its req_id.
  ping(reqId = randomId()) {
    const pong = new Promise((resolve, reject) => {
      const waiter = { reqId, resolve };
      const timer = setTimeout(() => {
        pongWaiters.splice(pongWaiters.indexOf(waiter), 1);
        reject(new Error("no pong for " + reqId));
      }, PONG_WAIT_MS);
      waiter.resolve = (message) => { clearTimeout(timer); resolve(message); };
      pongWaiters.push(waiter);
    });
    session.send(CONTROL_LABEL, JSON.stringify({ type: "ping", req_id: reqId }));
    return pong;
  },

  switchDataDC() {
    session.send(CONTROL_LABEL, JSON.stringify({ type: "switch_data_dc" }));
  },

  bye() {
    session.send(CONTROL_LABEL, JSON.stringify({ type: "bye" }));
  },

  close() {
    conns.forEach((conn) => conn.close());
    signal.close();
  },

  states() {
    const connections = {};
    for (const [name, conn] of conns) {
      const pc = conn.pc;
      connections[name] = { reqId: conn.reqId, connection: pc.connectionState, ice: pc.iceConnectionState,
                            gathering: pc.iceGatheringState, signaling: pc.signalingState, answered: conn.answered };
    }
    const channels = {};
    for (const { channel } of allChannels()) channels[channel.label] = channel.readyState;
    return { signal: signal.state, connections, channels };
  },
};
window.session = session;

// ---- View -----------------------------------------------------------------------------------

let renderQueued = false;

function scheduleRender() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => { renderQueued = false; render(); });
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const cell of cells) {
    const td = document.createElement("td");
    td.textContent = String(cell);
    tr.append(td);
  }
  return tr;
}

function render() {
  const { signal: signalState, connections } = session.states();
  document.getElementById("device").textContent = config.deviceId || "(none: add ?device_id=)";
  document.getElementById("session-id").textContent = config.sessionId;
  document.getElementById("signal-state").textContent = signalState;
  document.getElementById("connections").replaceChildren(...Object.entries(connections).map(([name, s]) =>
    row([name, s.reqId, s.connection, s.ice, s.gathering, s.signaling, s.answered ? "yes" : "no"])));
  document.getElementById("channels").replaceChildren(...allChannels().map(({ conn, channel }) =>
    row([channel.label, conn.name, channel.readyState, binary[channel.label].frames, binary[channel.label].bytes])));
  document.getElementById("received").replaceChildren(...received.slice(-50).map(({ label, text }) => {
    const line = document.createElement("div");
    line.textContent = `[${label}] ${text.length > 200 ? text.slice(0, 200) + "…" : text}`;
    return line;
  }));
  document.getElementById("errors").replaceChildren(...errors.map((text) => {
    const item = document.createElement("li");
    item.textContent = text;
    return item;
  }));
}

// ---- Controls -------------------------------------------------------------------------------

function onClick(element, action) {
  element.addEventListener("click", () => {
    try {
      Promise.resolve(action()).catch((error) => report(error.message));
    } catch (error) {
      report(error.message);
    }
  });
}

onClick(document.getElementById("open"), () => (session.opened = session.open()));
onClick(document.getElementById("ping"), () => session.ping());
document.querySelectorAll("[data-aux]").forEach((button) => onClick(button, () => session.openAux(Number(button.dataset.aux))));
onClick(document.getElementById("open-up"), () => session.openUp());
onClick(document.getElementById("switch"), () => session.switchDataDC());
onClick(document.getElementById("bye"), () => session.bye());
onClick(document.getElementById("close"), () => session.close());

render();
if (config.autostart && config.deviceId) {
  session.opened = session.open();
  session.opened.catch((error) => report(error.message));
}
