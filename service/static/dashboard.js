// The dashboard: every computer the service knows, whether its agent is online, and a link to
// its device page. The page's own query (ICE servers, say) is passed on to the device pages.
const REFRESH_MS = 5000;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function deviceRow({ device_id: id, online }) {
  const row = el("a", "device-row");
  row.href = "/device/" + encodeURIComponent(id) + location.search;
  row.dataset.device = id;
  const state = el("span", "pill");
  state.dataset.state = online ? "online" : "offline";
  state.append(el("span", "dot"), el("span", "", online ? "Online" : "Offline"));
  row.append(el("span", "id", id), state, el("span", "open", "Open →"));
  return row;
}

async function refresh() {
  try {
    const reply = await fetch("/api/browser/devices", { cache: "no-store" });
    if (!reply.ok) throw new Error("status " + reply.status);
    const { devices } = await reply.json();
    document.getElementById("count").textContent = devices.length === 1 ? "1 computer" : `${devices.length} computers`;
    document.getElementById("devices").replaceChildren(...(devices.length ? devices.map(deviceRow)
      : [el("div", "empty", "No computer has registered yet. Start the launcher with CORVIA_SERVICE_ORIGIN set to this address.")]));
  } catch (error) {
    document.getElementById("devices").replaceChildren(el("div", "empty", "Could not load the computers (" + error.message + ")."));
  }
}

refresh();
setInterval(refresh, REFRESH_MS);
