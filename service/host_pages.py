"""The pages of remote users: the dashboard of known devices and each device's page, which shows
the device's own interface in a frame under /remote/<device id>/. A service worker carries every
request of that frame over the device page's session, so the service itself never answers
below /remote/ (except to say so when the worker is not in charge). Also serves the scripts
these pages and the session test page share.
"""

import html
import pathlib
from urllib.parse import quote

from aiohttp import web

import device_records as records

STATIC = pathlib.Path(__file__).resolve().parent / "static"
WORKER = "remote_sw.js"
# The worker's scope is wider than its script's folder, so the script must allow it.
WORKER_SCOPE = "/remote/"


def static_file(name, headers=None):
    # Never cached: the page under test is always the one on disk.
    return web.FileResponse(STATIC / name, headers={"Cache-Control": "no-store", **(headers or {})})


def page(status, title, body_html):
    text = (f'<!doctype html><html lang="en"><head><meta charset="utf-8"><title>{html.escape(title)}</title>'
            f'<link rel="icon" href="data:,"><link rel="stylesheet" href="/static/host.css"></head><body><div class="dashboard">'
            f'<section class="card"><div class="empty">{body_html}</div></section></div></body></html>')
    return web.Response(status=status, text=text, content_type="text/html",
                        headers={"Cache-Control": "no-store"})


class HostPages:
    def __init__(self, registry, signalling, accounts):
        self.registry = registry
        self.signalling = signalling
        self.accounts = accounts

    def routes(self):
        return [
            web.get("/", self.dashboard),
            # Where the framed interface's "exit" button leads.
            web.get("/dashboard/", self.to_dashboard),
            # The launcher's "claim" opens this with the computer's id: an id is no proof of
            # anything, so the computer is linked with the code its launcher shows, on the
            # dashboard's form.
            web.get("/desktop/claim", self.to_link_form),
            web.get("/device/{device_id}", self.device_page),
            web.route("*", "/remote/{device_id}", self.unrelayed),
            web.route("*", "/remote/{device_id}/{tail:.*}", self.unrelayed),
            web.get("/static/{name}", self.static),
        ]

    async def signed_in(self, request):
        """The signed-in user, or None after sending the browser to sign in first."""
        user = await self.accounts.user_of(request)
        if user is None:
            raise web.HTTPFound("/signin?next=" + quote(request.path_qs, safe=""))
        return user

    async def dashboard(self, request):
        await self.signed_in(request)
        return static_file("dashboard.html")

    async def to_link_form(self, request):
        raise web.HTTPFound("/#link")

    async def to_dashboard(self, request):
        raise web.HTTPFound("/")

    async def device_page(self, request):
        user = await self.signed_in(request)
        role = await self.registry.store.read(records.role_of, request.match_info["device_id"], user)
        if role is None:
            return page(404, "Unknown computer",
                        'You have no computer of that name. <a href="/">All computers</a>')
        return static_file("host.html")

    async def unrelayed(self, request):
        """Reached only when the device page's service worker is not in charge of the frame
        (the first visit raced it, or a reload bypassed it)."""
        link = html.escape("/device/" + quote(request.match_info["device_id"], safe=""))
        return page(503, "Open the computer's page",
                    f'These files are shown through the computer\'s page. '
                    f'<a href="{link}" target="_top">Open it</a>')

    async def static(self, request):
        name = request.match_info["name"]
        if name.startswith(".") or "/" in name or not (STATIC / name).is_file():
            raise web.HTTPNotFound()
        headers = {"Service-Worker-Allowed": WORKER_SCOPE} if name == WORKER else None
        return static_file(name, headers)
