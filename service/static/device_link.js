// The device page's session with the agent, kept up: connects, notices a lost primary
// connection and connects again with a growing pause, classifies the route (relay or direct),
// and moves the data plane to a direct upgrade connection when asked.
import { RemoteSession, connectionType } from "./rtc_session.js";

const OPEN_WAIT_MS = 30000;
const RETRY_MS = [1000, 2000, 4000, 8000, 15000, 30000];

function withTimeout(promise, ms, text) {
  let timer;
  const expiry = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(text)), ms); });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

export class DeviceLink {
  // hooks: onChannel(channel, conn), onChange(), onError(text), onConnected(), onLost(error)
  constructor(config, hooks) {
    Object.assign(this, { config, hooks, session: null, state: "new", type: "", upgraded: "", reason: "",
                          attempt: 0, retryAt: 0, retryTimer: 0, waiters: [] });
  }

  async connect() {
    clearTimeout(this.retryTimer);
    this.session?.close();
    const session = new RemoteSession(this.config, {
      onChannel: (channel, conn) => this.hooks.onChannel(channel, conn),
      onChange: (conn) => this.changed(session, conn),
      onError: (text) => this.hooks.onError(text),
    });
    Object.assign(this, { session, state: "connecting", type: "", upgraded: "", reason: "" });
    this.hooks.onChange();
    try {
      await withTimeout(session.open(), OPEN_WAIT_MS, "the computer did not answer");
    } catch (error) {
      if (this.session === session) this.lost(error.message);
      return;
    }
    if (this.session !== session) return;
    this.state = "connected";
    this.attempt = 0;
    this.waiters.splice(0).forEach((wake) => wake(true));
    this.refreshType();
    this.hooks.onConnected();
    this.hooks.onChange();
  }

  changed(session, conn) {
    if (session !== this.session) return;
    const ended = conn && ["failed", "closed"].includes(conn.pc.connectionState);
    if (conn?.name === "primary" && ended && this.state === "connected") this.lost("the connection to the computer was lost");
    if (conn?.name === "up" && ended) this.upgraded = "";
    if (conn?.name === "primary" && conn.pc.connectionState === "connected") this.refreshType();
    this.hooks.onChange();
  }

  // Gives up the session and tries again after a pause that grows with each failure.
  lost(reason) {
    if (this.state === "disconnected") return;
    Object.assign(this, { state: "disconnected", reason, upgraded: "" });
    this.session?.close();
    this.hooks.onLost(new Error(reason));
    const delay = RETRY_MS[Math.min(this.attempt, RETRY_MS.length - 1)];
    this.attempt += 1;
    this.retryAt = Date.now() + delay;
    this.retryTimer = setTimeout(() => this.connect(), delay);
    this.hooks.onChange();
  }

  async refreshType() {
    const primary = this.session?.conns.get("primary");
    if (primary) this.type = await connectionType(primary.pc);
    this.hooks.onChange();
  }

  // The primary channels while connected: requests go on `control`, bodies on `data`.
  lanes() {
    if (this.state !== "connected") return null;
    const [control, data] = this.session.conns.get("primary").channels;
    if (control.readyState !== "open") return null;
    return { control, data: data.readyState === "open" ? data : control };
  }

  // True once connected, false when `ms` pass first.
  whenConnected(ms) {
    if (this.state === "connected") return Promise.resolve(true);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(wake), 1);
        resolve(false);
      }, ms);
      const wake = (value) => { clearTimeout(timer); resolve(value); };
      this.waiters.push(wake);
    });
  }

  // A direct connection beside the primary one; once its channel is open the agent is asked
  // to send replies on it.
  async upgrade() {
    const lanes = this.lanes();
    if (!lanes) throw new Error("not connected");
    const session = this.session;
    this.upgraded = "opening";
    this.hooks.onChange();
    try {
      await withTimeout(session.start("up"), OPEN_WAIT_MS, "no direct route to the computer");
    } catch (error) {
      session.stop("up");
      this.upgraded = "";
      this.hooks.onChange();
      throw error;
    }
    lanes.control.send(JSON.stringify({ type: "switch_data_dc" }));
    this.upgraded = "direct";
    this.hooks.onChange();
  }

  // Tells the agent the session is over, so it need not wait for the connection to time out.
  leave() {
    const lanes = this.lanes();
    if (lanes) lanes.control.send(JSON.stringify({ type: "bye" }));
    clearTimeout(this.retryTimer);
    this.session?.close();
  }
}
