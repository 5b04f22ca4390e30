// The framed page's requests, which the service worker passes to this window, carried over the
// relay: each arrives with a MessagePort, and the answer goes back on it as the reply's head
// with its body as a stream (transferred, so the worker's response is fed as bytes arrive and
// a reader that goes away cancels the request here).

const WORKER_URL = "/static/remote_sw.js";
export const WORKER_SCOPE = "/remote/";
// Chromium stops an idle worker, and with it the responses it is streaming, unless a client
// keeps talking to it.
const KEEPALIVE_MS = 20000;
const CONNECT_WAIT_MS = 20000;

function activated(registration) {
  const worker = registration.installing ?? registration.waiting ?? registration.active;
  if (worker?.state === "activated") return Promise.resolve(worker);
  return new Promise((resolve, reject) => {
    worker.addEventListener("statechange", () => {
      if (worker.state === "activated") resolve(worker);
      else if (worker.state === "redundant" && registration.active?.state === "activated") resolve(registration.active);
      else if (worker.state === "redundant") reject(new Error("the page's service worker failed to start"));
    });
  });
}

const lastSegment = (path) => (path ?? "").split("/").filter(Boolean).pop() ?? "";

// What the status strip calls a transfer: the file or archive name where the URL names one.
export function transferName(url) {
  const parsed = new URL(url, "http://device");
  const query = parsed.searchParams;
  if (parsed.pathname === "/api/download") return lastSegment(query.get("path")) || "download";
  if (parsed.pathname === "/api/download_zip") return (query.get("name") || lastSegment(query.get("path")) || "archive") + ".zip";
  return parsed.pathname;
}

// Downloads are offered for striping over the open auxiliary channels; the agent decides
// whether a reply is large enough to use them.
const isDownload = (request) => request.method === "GET" && new URL(request.url, "http://device").pathname.startsWith("/api/download");

export class FrameBridge {
  // link: whenConnected(ms) → true once connected; auxCount(): open auxiliary channels;
  // onNotConnected(): a page load of the frame could not be served.
  constructor({ deviceId, relay, link, auxCount, onNotConnected }) {
    Object.assign(this, { deviceId, relay, link, auxCount, onNotConnected });
  }

  async install() {
    if (!navigator.serviceWorker) {
      throw new Error("This browser cannot show the folder here: service workers need https or a localhost address.");
    }
    const registration = await navigator.serviceWorker.register(WORKER_URL, { scope: WORKER_SCOPE, updateViaCache: "none" });
    navigator.serviceWorker.addEventListener("message", (e) => this.take(e));
    navigator.serviceWorker.startMessages();
    await activated(registration);
    setInterval(() => { if (this.relay.active) registration.active?.postMessage({ type: "keepalive" }); }, KEEPALIVE_MS);
  }

  take(event) {
    const request = event.data;
    const port = event.ports[0];
    if (request?.type === "corvia-who" && port) {
      port.postMessage({ deviceId: this.deviceId });
      return;
    }
    if (request?.type !== "corvia-fetch" || request.deviceId !== this.deviceId || !port) return;
    this.serve(request, port).catch((error) => port.postMessage({ type: "error", status: 502, message: error.message }));
  }

  async serve(request, port) {
    if (!(await this.link.whenConnected(CONNECT_WAIT_MS))) {
      // A download's hidden frame navigates too, but the page itself is still there.
      if (request.navigate && !isDownload(request)) this.onNotConnected();
      port.postMessage({ type: "error", status: 503, message: "The computer is not connected right now." });
      return;
    }
    const lanes = isDownload(request) ? 1 + this.auxCount() : 0;
    const { id, head } = this.relay.request({
      method: request.method, url: request.url, headers: request.headers,
      body: request.body ? new Uint8Array(request.body) : null, stripe: lanes, name: transferName(request.url),
    });
    port.onmessage = (e) => { if (e.data?.type === "abort") this.relay.cancel(id); };
    const { status, statusText, headers, body } = await head;
    port.postMessage({ type: "head", status, statusText, headers, body }, [body]);
  }
}
