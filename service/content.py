"""The content origin: where a computer's own interface runs, framed by its device page on the
account origin. A computer can be someone else's, so nothing here carries account power: no
account endpoint, no cookie read. /frame/<device id> holds the session with the computer and
frames its interface under /remote/<device id>/, whose every request a service worker carries
over that session; the service itself never answers below /remote/ (except to say so when the
worker is not in charge).
"""

import html
from urllib.parse import quote

from aiohttp import web

from host_pages import STATIC, page, static_file

WORKER = "remote_sw.js"
# The worker's scope is wider than its script's folder, so the script must allow it.
WORKER_SCOPE = "/remote/"
# What the content origin serves of the static folder: the frame page's scripts and styles.
SCRIPTS = {WORKER, "frame.js", "frame_bridge.js", "http_relay.js", "relay_frames.js", "transfers.js",
           "aux_lanes.js", "device_link.js", "rtc_session.js", "signal_port.js", "port_rpc.js",
           "host.css"}


class ContentPages:
    def __init__(self, account_origin):
        self.account_origin = account_origin
        frame = (STATIC / "frame.html").read_text()
        self.frame_html = frame.replace("{{account_origin}}", html.escape(account_origin, quote=True))

    def routes(self):
        return [
            web.get("/", self.to_account),
            web.get("/dashboard/", self.to_account),
            web.get("/frame/{device_id}", self.frame),
            web.route("*", "/remote/{device_id}", self.unrelayed),
            web.route("*", "/remote/{device_id}/{tail:.*}", self.unrelayed),
            web.get("/static/{name}", self.static),
        ]

    async def to_account(self, request):
        raise web.HTTPFound(self.account_origin + "/")

    async def frame(self, request):
        # Only the account's device page may frame it: the session it holds is that page's.
        return web.Response(text=self.frame_html, content_type="text/html", headers={
            "Cache-Control": "no-store",
            "Content-Security-Policy": f"frame-ancestors {self.account_origin}"})

    async def unrelayed(self, request):
        """Reached only when the frame page's service worker is not in charge of the request
        (the first visit raced it, or a reload bypassed it)."""
        link = html.escape(self.account_origin + "/device/" + quote(request.match_info["device_id"], safe=""))
        return page(503, "Open the computer's page",
                    f'These files are shown through the computer\'s page. '
                    f'<a href="{link}" target="_top">Open it</a>')

    async def static(self, request):
        name = request.match_info["name"]
        if name not in SCRIPTS:
            raise web.HTTPNotFound()
        headers = {"Service-Worker-Allowed": WORKER_SCOPE} if name == WORKER else None
        return static_file(name, headers)
