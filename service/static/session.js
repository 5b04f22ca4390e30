// The session test page: one remote session with a device through the service's browser
// signalling, driven by hand or by tests through window.session.
import { AUX_NUMBERS, CONTROL_LABEL, RemoteSession, randomId } from "/static/rtc_session.js";

// ---- Configuration, from the query string ---------------------------------------------------

const query = new URLSearchParams(location.search);

const config = {
  deviceId: query.get("device_id") || "",
  policy: query.get("iceTransportPolicy") === "relay" ? "relay" : "all",
  iceUrls: query.getAll("ice"),
  sender: { email: query.get("email") ?? "tester@corvia.test", name: query.get("name") ?? "Tester" },
  legacy: query.get("legacy") === "1",
  autostart: query.get("autostart") !== "0",
};

const PONG_WAIT_MS = 15000;

// ---- Session state --------------------------------------------------------------------------

const received = [];         // every text message from the device: {label, text}
const binary = {};           // per channel label: {frames, bytes}
const signals = [];          // every signalling message from the service
const errors = [];
const pongWaiters = [];      // {reqId, resolve}

function report(text) {
  errors.push(text);
  scheduleRender();
}

const remote = new RemoteSession(config, {
  onChannel: watchChannel,
  onChange: () => scheduleRender(),
  onError: report,
  onSignal: (message) => signals.push(message),
});

function watchChannel(channel, conn) {
  const label = channel.label;
  // The host page's names for the primary channels.
  if (conn.name === "primary") window[label === CONTROL_LABEL ? "dc" : "dc_data"] = channel;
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

function channelByLabel(label) {
  const found = remote.channels().find(({ channel }) => channel.label === label);
  if (!found || found.channel.readyState !== "open") throw new Error(`channel ${label} is not open`);
  return found.channel;
}

// Starts the named connection; resolves (with nothing a test must serialise) when its channels open.
async function start(name) {
  await (name === "primary" ? remote.open() : remote.start(name));
}

// ---- The session API (window.session) -------------------------------------------------------

const session = {
  config,
  get id() {
    return remote.id;
  },
  opened: null,
  received,
  binary,
  signals,
  errors,

  async open() {
    if (!config.deviceId) throw new Error("device_id is missing from the query");
    return start("primary");
  },

  openAux(n) {
    if (!AUX_NUMBERS.includes(n)) throw new Error("auxiliary connections are numbered 2 to 4");
    return start("d" + n);
  },

  openUp() {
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

  // A signalling message of the test's own making, on the session's socket.
  sendSignal(message) {
    remote.signal.send(message);
  },

  close() {
    remote.close();
  },

  states() {
    return remote.states();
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
  document.getElementById("session-id").textContent = remote.id ?? "(not yet named)";
  document.getElementById("signal-state").textContent = signalState;
  document.getElementById("connections").replaceChildren(...Object.entries(connections).map(([name, s]) =>
    row([name, s.reqId, s.connection, s.ice, s.gathering, s.signaling, s.answered ? "yes" : "no"])));
  document.getElementById("channels").replaceChildren(...remote.channels().map(({ conn, channel }) =>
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
