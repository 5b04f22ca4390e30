// The device page's bar and status strip, drawn from a snapshot of the page's state: the
// connection and its route, the lanes, and the transfers under way with their speed.

const REFRESH_MS = 500;
const SHOWN_TRANSFERS = 3;

export function formatBytes(n) {
  if (!n) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return (unit ? value.toFixed(1).replace(/\.0$/, "") : String(value)) + " " + units[unit];
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function stateText(s) {
  if (s.link === "connected") return "Connected";
  if (s.link === "disconnected") {
    const wait = Math.max(0, Math.ceil((s.retryAt - Date.now()) / 1000));
    return `Disconnected — retrying in ${wait} s`;
  }
  return "Connecting…";
}

function routeText(s) {
  if (s.link !== "connected") return "No route";
  const route = s.upgraded === "direct" ? "Direct (upgraded)" : s.type === "relay" ? "Relay" : s.type === "p2p" ? "Direct" : "Route…";
  const lanes = 1 + s.lanes;
  return `${route} · ${lanes} ${lanes === 1 ? "lane" : "lanes"}`;
}

function lanesLabel(s) {
  if (s.lanesOpening) return "Opening lanes…";
  if (s.lanesHeld) return "Extra lanes in use";
  return s.lanes ? "Close extra lanes" : "Open extra lanes";
}

function transferItem(t) {
  const item = el("span", "transfer");
  item.dataset.direction = t.direction;
  item.append(el("span", "arrow", t.direction === "up" ? "↑" : "↓"), el("span", "name", t.name));
  const amount = t.total ? `${formatBytes(t.bytes)} of ${formatBytes(t.total)}` : formatBytes(t.bytes);
  item.append(el("span", "amount", amount));
  if (t.speed) item.append(el("span", "speed", (t.speed / 1048576).toFixed(1) + " MB/s"));
  if (t.total) {
    const bar = el("span", "bar");
    const fill = el("span", "fill");
    fill.style.width = Math.min(100, (100 * t.bytes) / t.total).toFixed(1) + "%";
    bar.append(fill);
    item.append(bar);
  }
  item.title = t.url || t.name;
  return item;
}

export class StatusView {
  constructor(doc, snapshot) {
    this.doc = doc;
    this.snapshot = snapshot;
    this.queued = false;
    this.timer = 0;
  }

  $(id) {
    return this.doc.getElementById(id);
  }

  on(id, action) {
    this.$(id).addEventListener("click", action);
  }

  schedule() {
    if (this.queued) return;
    this.queued = true;
    requestAnimationFrame(() => { this.queued = false; this.render(); });
  }

  notice(text) {
    this.$("notice").textContent = text;
    this.$("notice").hidden = !text;
  }

  render() {
    const s = this.snapshot();
    this.$("device").textContent = s.deviceId;
    const pill = this.$("state");
    pill.dataset.state = s.link;
    pill.title = s.reason || s.errors.at(-1) || "";
    this.$("stateText").textContent = stateText(s);
    this.$("direct").hidden = !(s.link === "connected" && s.type === "relay" && s.upgraded !== "direct");
    this.$("direct").disabled = s.upgraded === "opening";
    this.$("direct").textContent = s.upgraded === "opening" ? "Going direct…" : "Go direct";
    this.$("lanes").disabled = s.link !== "connected" || s.lanesOpening || s.lanesHeld;
    this.$("lanes").textContent = lanesLabel(s);
    this.$("reconnect").hidden = s.link !== "disconnected";
    this.$("route").textContent = routeText(s);
    this.$("route").dataset.route = s.link === "connected" ? (s.upgraded === "direct" ? "p2p" : s.type) : "";
    this.renderTransfers(s);
    clearTimeout(this.timer);
    // Speeds and the retry countdown change without events.
    if (s.transfers.length || s.link === "disconnected") this.timer = setTimeout(() => this.schedule(), REFRESH_MS);
  }

  renderTransfers(s) {
    const shown = s.transfers.slice(0, SHOWN_TRANSFERS).map(transferItem);
    if (s.transfers.length > SHOWN_TRANSFERS) shown.push(el("span", "more", `+${s.transfers.length - SHOWN_TRANSFERS} more`));
    if (!shown.length) shown.push(el("span", "idle", "No transfers"));
    this.$("transfers").replaceChildren(...shown);
    this.$("live").hidden = !s.streams;
  }
}
