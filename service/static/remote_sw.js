// The service worker of the framed interface: every request under /remote/<device id>/ is
// handed to the frame page of that device, which carries it over its session's data channels
// and answers with the reply's head and a stream of its body.
"use strict";

const PREFIX = "/remote/";
const HOST_PREFIX = "/frame/";
const ASK_MS = 2000;
// Responses that may not carry a body.
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

self.addEventListener("install", (event) => event.waitUntil(self.skipWaiting()));
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));
// The frame page's keep-alive: receiving it is all it takes.
self.addEventListener("message", () => {});

self.addEventListener("fetch", (event) => {
  const target = remoteTarget(new URL(event.request.url));
  if (target) event.respondWith(answer(event, target));
});

async function answer(event, target) {
  if (!(await fromItsOwnPage(event, target.deviceId))) return notice(403, "A computer's page may reach only that computer.");
  return relay(event.request, target);
}

// Every computer's interface runs on this one origin and may be anyone's: what a page asks for
// goes to its own computer only. A navigation has no client yet: it must come from that
// computer's pages, as its referrer says (a page can withhold a referrer, not forge one).
async function fromItsOwnPage(event, deviceId) {
  if (!event.clientId) return computerOf(event.request.referrer) === deviceId;
  const client = await self.clients.get(event.clientId);
  return !!client && computerOf(client.url) === deviceId;
}

// The computer whose frame page or interface `url` is, if any.
function computerOf(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.origin === self.location.origin && parsed.pathname.startsWith(HOST_PREFIX)) {
    return decodeURIComponent(parsed.pathname.slice(HOST_PREFIX.length));
  }
  return remoteTarget(parsed)?.deviceId ?? null;
}

// {deviceId, path} for a URL under the prefix, path being what the agent serves (query included).
function remoteTarget(url) {
  if (url.origin !== self.location.origin || !url.pathname.startsWith(PREFIX)) return null;
  const rest = url.pathname.slice(PREFIX.length);
  const slash = rest.indexOf("/");
  const deviceId = decodeURIComponent(slash < 0 ? rest : rest.slice(0, slash));
  if (!deviceId) return null;
  return { deviceId, path: slash < 0 ? null : rest.slice(slash) + url.search, url };
}

// The most recently focused frame page of this device that carries its requests. A frame page
// found in another computer's device page stays idle and never says so.
async function hostOf(deviceId) {
  const windows = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
  for (const id of serving) if (!windows.some((client) => client.id === id)) serving.delete(id);
  const candidates = windows.filter((client) => {
    const { pathname } = new URL(client.url);
    return pathname.startsWith(HOST_PREFIX) && decodeURIComponent(pathname.slice(HOST_PREFIX.length)) === deviceId;
  });
  const known = candidates.find((client) => serving.has(client.id));
  if (known) return known;
  const answers = await Promise.all(candidates.map((client) => carries(client, deviceId)));
  candidates.forEach((client, i) => { if (answers[i]) serving.add(client.id); });
  return candidates.find((client) => serving.has(client.id)) ?? null;
}

// The client ids of frame pages that said they carry their computer's requests.
const serving = new Set();

function carries(client, deviceId) {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    const timer = setTimeout(() => resolve(false), ASK_MS);
    channel.port1.onmessage = (e) => {
      clearTimeout(timer);
      resolve(e.data?.deviceId === deviceId);
    };
    client.postMessage({ type: "corvia-who" }, [channel.port2]);
  });
}

async function relay(request, target) {
  // Relative URLs of the interface resolve against its folder, so it must end in "/".
  if (target.path === null) return Response.redirect(target.url.href.replace(/(\?|$)/, "/$1"), 301);
  const host = await hostOf(target.deviceId);
  if (!host) return notice(503, "Open this computer's page to see its files.");
  const body = request.method === "GET" || request.method === "HEAD" ? null : await request.arrayBuffer();
  const channel = new MessageChannel();
  const answer = new Promise((resolve) => { channel.port1.onmessage = (e) => resolve(e.data); });
  request.signal?.addEventListener("abort", () => channel.port1.postMessage({ type: "abort" }));
  host.postMessage({
    type: "corvia-fetch", deviceId: target.deviceId, method: request.method, url: target.path,
    headers: Object.fromEntries(request.headers), body, navigate: request.mode === "navigate",
  }, body ? [channel.port2, body] : [channel.port2]);
  const reply = await answer;
  if (reply.type !== "head") return notice(reply.status, reply.message);
  return response(reply);
}

function response({ status, statusText, headers, body }) {
  const valid = Number.isInteger(status) && status >= 200 && status <= 599;
  const init = { status: valid ? status : 502, headers: new Headers() };
  for (const [name, value] of Object.entries(headers ?? {})) {
    try {
      init.headers.append(name, value);
    } catch {
      // A header the browser cannot take is dropped, not the reply.
    }
  }
  if (valid && /^[\t\x20-\x7e]*$/.test(statusText ?? "")) init.statusText = statusText;
  if (NULL_BODY.has(init.status)) {
    body.cancel().catch(() => {});
    return new Response(null, init);
  }
  return new Response(body, init);
}

function notice(status, message) {
  const page = `<!doctype html><meta charset="utf-8"><title>Corvia Files</title>
<body style="font:14px system-ui,sans-serif;color:#475569;display:grid;place-items:center;height:90vh;margin:0">
<p>${message.replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c])}</p>`;
  return new Response(page, { status, headers: { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" } });
}
