// The device page's frame, on the content origin: a session with one computer's agent and the
// computer's own interface in a frame whose every request travels over the session's data
// channels. It runs without account power: signalling and TURN credentials come through the
// device page that frames it, which also shows the state this frame reports. It offers the
// framed interface what it looks for on its parent window: `dc`, `dc_data`, `_dlReceivers` and
// `corvosPC2`.
import { AuxLanes } from "./aux_lanes.js";
import { DeviceLink } from "./device_link.js";
import { FrameBridge } from "./frame_bridge.js";
import { RelayClient } from "./http_relay.js";
import { PortPeer } from "./port_rpc.js";
import { idText } from "./relay_frames.js";
import { CONTROL_LABEL } from "./rtc_session.js";
import { SignalPort } from "./signal_port.js";
import { Transfers } from "./transfers.js";

// ---- Configuration, from the address --------------------------------------------------------

const accountOrigin = document.querySelector('meta[name="corvia-account-origin"]').content;
const query = new URLSearchParams(location.search);
const deviceId = decodeURIComponent(location.pathname.split("/")[2] ?? "");
const signal = new SignalPort();
const config = {
  deviceId,
  policy: query.get("iceTransportPolicy") === "relay" ? "relay" : "all",
  iceUrls: query.getAll("ice"),
  sender: { email: query.get("email") ?? "remote@corvia.test", name: query.get("name") ?? "Remote user" },
  dial: (params) => signal.dial(params),
  turnCredentials: () => signal.turnCredentials(),
};
const frameURL = "/remote/" + encodeURIComponent(deviceId) + "/";
const REPORT_MS = 500;

// ---- The pieces -----------------------------------------------------------------------------

const errors = [];
// The device page draws the state: it is sent soon after each change, and while anything
// moves, every REPORT_MS for the speeds.
const view = {
  queued: false,
  schedule() {
    if (this.queued) return;
    this.queued = true;
    setTimeout(() => { this.queued = false; host?.notify("status", snapshot()); }, 0);
  },
};
let host = null;
const transfers = new Transfers(() => view.schedule());
const receivers = new Map();
let frameNeedsReload = false;

const link = new DeviceLink(config, {
  onChannel: wireChannel,
  onChange: () => view.schedule(),
  onError: (text) => { errors.push(text); view.schedule(); },
  onConnected: () => {
    if (!frameNeedsReload) return;
    frameNeedsReload = false;
    document.getElementById("app").src = frameURL;
  },
  onLost: (error) => relay.failAll(error),
});
const relay = new RelayClient({ lanes: () => link.lanes(), receivers, transfers });
const lanes = new AuxLanes({ session: () => link.session, busy: () => relay.active > 0, onChange: () => view.schedule() });
const bridge = new FrameBridge({
  deviceId, relay, link, auxCount: () => lanes.channels().length,
  // The session may have come up just after the frame's wait gave up: then reload at once, as
  // no later "connected" would.
  onNotConnected: () => {
    if (link.state === "connected") document.getElementById("app").src = frameURL;
    else frameNeedsReload = true;
  },
});

// Every channel of the session: replies may come on any of them; the framed page's own sends
// are metered for the status strip.
function wireChannel(channel, conn) {
  const primary = conn.name === "primary";
  if (primary) window[channel.label === CONTROL_LABEL ? "dc" : "dc_data"] = channel;
  meterSends(channel);
  channel.addEventListener("message", (e) => relay.take(channel, e.data));
  channel.addEventListener("open", () => view.schedule());
  channel.addEventListener("close", () => {
    relay.channelClosed(channel, primary);
    if (primary && conn.session === link.session) link.lost("a channel to the computer closed");
    view.schedule();
  });
}

// The framed page streams its uploads on these channels itself; their progress is seen here.
function meterSends(channel) {
  const send = channel.send.bind(channel);
  channel.send = (data) => {
    send(data);
    if (typeof data === "string") noteMessage(data);
    else if (ArrayBuffer.isView(data) && data.byteLength >= 16) {
      transfers.moved(idText(new Uint8Array(data.buffer, data.byteOffset, 16)), "up", data.byteLength - 16);
    }
  };
}

function noteMessage(text) {
  if (!text.startsWith("{")) return;
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (message.type === "http_request_stream_start" && message.headers?.["X-Stream-Upload"] === "true") {
    const folder = new URL(message.url, location.origin).searchParams.get("path");
    transfers.open(message.requestId, { name: "Upload" + (folder ? " to " + folder : ""), url: message.url, direction: "up" });
  } else if (message.type === "http_cancel_request") {
    relay.forget(message.requestId, "cancelled");
  }
}

// ---- What the framed interface finds on this window -----------------------------------------

window._dlReceivers = receivers;
window.corvosPC2 = lanes.provider();

// ---- Status -----------------------------------------------------------------------------------

function snapshot() {
  return {
    deviceId,
    link: link.state,
    reason: link.reason,
    retryAt: link.retryAt,
    type: link.type,
    upgraded: link.upgraded,
    lanes: lanes.channels().length,
    lanesHeld: lanes.users > 0,
    lanesOpening: lanes.opening,
    sessionId: link.session?.id ?? "",
    transfers: transfers.visible().map((t) => ({ ...t.summary(), speed: t.speed })),
    streams: transfers.streams,
    errors: [...errors],
  };
}

// What the device page may ask: the state, the finished transfers and the buttons' actions.
const calls = {
  history: () => transfers.history,
  active: () => [...transfers.active.values()].map((t) => t.summary()),
  strayFrames: () => relay.strayFrames,
  upgrade: () => link.upgrade().then(() => link.upgraded),
  openLanes: () => lanes.pin().then(() => lanes.channels().length),
  closeLanes: () => { lanes.unpin(); },
  direct: () => { link.upgrade().catch((error) => { errors.push(error.message); view.schedule(); }); },
  lanes: () => { if (lanes.pinned || lanes.channels().length) lanes.unpin(); else lanes.pin(); },
  reconnect: () => { link.connect(); },
};
window.addEventListener("pagehide", () => link.leave());

// ---- Start ------------------------------------------------------------------------------------

// The device page hands over its end of a channel once this page has loaded; nothing else may.
// A device page of another computer may find this page in its frame (the interface there can
// navigate its parent): this page then stays idle, so that it never carries this computer's
// requests over that computer's session.
function hostPort() {
  return new Promise((resolve) => {
    window.addEventListener("message", function take(e) {
      if (e.source !== window.parent || e.origin !== accountOrigin || e.data?.type !== "corvia-host" || !e.ports[0]) return;
      window.removeEventListener("message", take);
      if (e.data.deviceId === deviceId) resolve(e.ports[0]);
      else document.body.textContent = "This page belongs to another computer's page.";
    });
  });
}

async function start() {
  const port = await hostPort();
  host = new PortPeer(port, { ...signal.handlers(), ...calls });
  signal.attach(host);
  setInterval(() => { if (transfers.visible().length || link.state === "disconnected") view.schedule(); }, REPORT_MS);
  view.schedule();
  link.connect();
  try {
    await bridge.install();
  } catch (error) {
    host.notify("failed", error.message);
    throw error;
  }
  host.notify("ready");
  document.getElementById("app").src = frameURL;
}

start().catch((error) => { errors.push(error.message); view.schedule(); });
