// Pages of other origins on this computer, served by a second local server: they cannot send the
// relay's header to the API (its preflight is refused), and their plain requests, which need no
// preflight, are refused before any work starts. The launcher's own origin, for contrast, can.
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { checked, openBrowser, serveTree, waitUntil } from "./harness.mjs";

const IMAGE = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "launcher", "web", "corvia.png"));
// The browser reports refused requests on the console; that is the point here.
const REFUSALS = /CORS policy|Failed to load resource/;
let session;
let otherServer;
let otherOrigins;
before(async () => {
  session = await serveTree({ "photo.png": IMAGE, "a.txt": "a" });
  otherServer = http.createServer((request, reply) => {
    reply.writeHead(200, { "Content-Type": "text/html" });
    reply.end('<!doctype html><title>Another site</title><link rel="icon" href="data:,">');
  });
  otherServer.listen(0, "127.0.0.1");
  await once(otherServer, "listening");
  const { port } = otherServer.address();
  // Another port of the same address is the same site; another host name is another site.
  otherOrigins = [`http://127.0.0.1:${port}`, `http://localhost:${port}`];
});
after(async () => {
  otherServer.close();
  await session.stop();
});

const api = (name) => session.launcher.url + "api/" + name;
// A document of the launcher's own origin that runs none of its page's requests.
const ownDocument = () => session.launcher.url + "static/favicon.png";

// POST /api/mkdir with the relay's header, as a page would try it: "rejected" or the status.
function mkdirWithRelayHeader(page, name) {
  return page.evaluate(async ({ url, name }) => {
    try {
      const reply = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-WebRTC-Auth": "local" },
        body: JSON.stringify({ path: "", name }),
      });
      return reply.status;
    } catch {
      return "rejected";
    }
  }, { url: api("mkdir"), name });
}

test("a page of another origin cannot send the relay's header, so it makes nothing", async () => {
  await checked(await openBrowser(), async ({ page }) => {
    for (const origin of otherOrigins) {
      await page.goto(origin + "/");
      assert.equal(await mkdirWithRelayHeader(page, "made-by-other"), "rejected", origin);
      assert.ok(!fs.existsSync(path.join(session.folder, "made-by-other")), origin);
    }
    await page.goto(ownDocument());
    assert.equal(await mkdirWithRelayHeader(page, "made-by-own"), 200);
    assert.ok(fs.statSync(path.join(session.folder, "made-by-own")).isDirectory());
  }, REFUSALS);
});

// Thumbnails the launcher has made so far.
function thumbnails() {
  const cache = path.join(session.launcher.appdir, "thumbs");
  return fs.existsSync(cache) ? fs.readdirSync(cache).filter((name) => name.endsWith(".jpg")).length : 0;
}

// An <img> on a thumbnail and a no-cors fetch of a zip: requests any page may make without
// asking. The browser withholds a refused image's reply from the page (ORB), so the image
// shows in the thumbnails made; the zip in its status.
async function plainRequests(page) {
  const zip = api("download_zip?path=a.txt");
  let zipStatus;
  const noteStatus = (response) => { if (response.url() === zip) zipStatus = response.status(); };
  page.on("response", noteStatus);
  await page.evaluate(async ([thumb, zip]) => {
    const image = new Image();
    const loaded = new Promise((resolve) => { image.onload = image.onerror = resolve; });
    image.src = thumb;
    await loaded;
    await fetch(zip, { mode: "no-cors" }).catch(() => {});
  }, [api("thumb?path=photo.png&s=96"), zip]);
  await waitUntil(() => zipStatus !== undefined, "the zip's reply");
  page.off("response", noteStatus);
  return { thumbnails: thumbnails(), zip: zipStatus };
}

test("plain requests of a page of another origin are refused before any work starts", async () => {
  await checked(await openBrowser(), async ({ page }) => {
    for (const origin of otherOrigins) {
      await page.goto(origin + "/");
      assert.deepEqual(await plainRequests(page), { thumbnails: 0, zip: 403 }, origin);
    }
    await page.goto(ownDocument());
    assert.deepEqual(await plainRequests(page), { thumbnails: 1, zip: 200 });
  }, REFUSALS);
});
