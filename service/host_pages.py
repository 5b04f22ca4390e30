"""The pages of remote users on the account origin: the dashboard of known devices and each
device's page, whose frame on the content origin holds the session with the device and shows
the device's own interface. Also serves the scripts these pages and the session test page share.
"""

import html
import pathlib
from urllib.parse import quote

from aiohttp import web


STATIC = pathlib.Path(__file__).resolve().parent / "static"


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
    def __init__(self, registry, accounts, content_origin):
        self.registry = registry
        self.accounts = accounts
        host = (STATIC / "host.html").read_text()
        self.host_html = host.replace("{{content_origin}}", html.escape(content_origin, quote=True))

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
        role = await self.registry.role_of(request.match_info["device_id"], user)
        if role is None:
            return page(404, "Unknown computer",
                        'You have no computer of that name. <a href="/">All computers</a>')
        return web.Response(text=self.host_html, content_type="text/html", headers={"Cache-Control": "no-store"})

    async def static(self, request):
        name = request.match_info["name"]
        if name.startswith(".") or "/" in name or not (STATIC / name).is_file():
            raise web.HTTPNotFound()
        return static_file(name)
