// The device page, on the account origin: the bar and status strip around a frame on the
// content origin, which holds the session with the computer and shows its interface. The frame
// may show anyone's computer, so it gets no account power: this page dials the service's
// signalling for this computer only and passes it through, and draws the state it reports.
import { PortPeer } from "./port_rpc.js";
import { SignalRelay } from "./signal_port.js";
import { StatusView } from "./status_view.js";

const contentOrigin = document.querySelector('meta[name="corvia-content-origin"]').content;
const deviceId = decodeURIComponent(location.pathname.split("/")[2] ?? "");
const frame = document.getElementById("app");
const signal = new SignalRelay(deviceId);
const MAX_SHOWN = 50;
// This page's own problems, and the state the frame reported last.
const errors = [];
let state = reported({});
const snapshot = () => ({ ...state, errors: [...errors, ...state.errors] });
const view = new StatusView(document, snapshot);
let peer = null;
let readyWake;
const ready = new Promise((resolve, reject) => { readyWake = { resolve, reject }; });

// The frame's report, taken as text and numbers only: it comes from a page we do not trust.
function reported(raw) {
  const text = (value) => (typeof value === "string" ? value.slice(0, 200) : "");
  const number = (value) => (Number.isFinite(value) ? value : 0);
  const transfers = Array.isArray(raw.transfers) ? raw.transfers.slice(0, MAX_SHOWN) : [];
  return {
    deviceId,
    link: ["connecting", "connected", "disconnected"].includes(raw.link) ? raw.link : "connecting",
    reason: text(raw.reason), retryAt: number(raw.retryAt), type: text(raw.type), upgraded: text(raw.upgraded),
    lanes: number(raw.lanes), lanesHeld: raw.lanesHeld === true, lanesOpening: raw.lanesOpening === true,
    sessionId: text(raw.sessionId), streams: number(raw.streams),
    transfers: transfers.map((t) => ({
      name: text(t?.name), url: text(t?.url), direction: t?.direction === "up" ? "up" : "down",
      bytes: number(t?.bytes), total: number(t?.total), speed: number(t?.speed), outcome: text(t?.outcome),
    })),
    errors: Array.isArray(raw.errors) ? raw.errors.slice(-MAX_SHOWN).map(text) : [],
  };
}

// Each load of the frame gets a new channel; what the old one carried ends with it.
function connectFrame() {
  peer?.close();
  const channel = new MessageChannel();
  peer = new PortPeer(channel.port1, {
    ...signal.handlers(),
    status: (raw) => { state = reported(raw && typeof raw === "object" ? raw : {}); view.schedule(); },
    ready: () => { view.notice(""); readyWake.resolve(); },
    failed: (text) => { view.notice(String(text).slice(0, 300)); readyWake.reject(new Error(String(text))); },
  });
  signal.attach(peer);
  frame.contentWindow.postMessage({ type: "corvia-host", deviceId }, contentOrigin, [channel.port2]);
}

const ask = (name) => () => {
  if (!peer) return Promise.reject(new Error("the computer's frame is not loaded"));
  return peer.call(name);
};

// For tests and the curious: the state, the finished transfers and the actions of the buttons.
window.hostPage = {
  ready,
  state: snapshot,
  history: ask("history"),
  active: ask("active"),
  strayFrames: ask("strayFrames"),
  upgrade: ask("upgrade"),
  openLanes: ask("openLanes"),
  closeLanes: ask("closeLanes"),
};

for (const action of ["direct", "lanes", "reconnect"]) {
  view.on(action, () => ask(action)().catch((error) => { errors.push(error.message); view.schedule(); }));
}

document.title = "Corvia Files · " + deviceId;
view.render();
frame.addEventListener("load", connectFrame);
frame.src = `${contentOrigin}/frame/${encodeURIComponent(deviceId)}${location.search}`;
