"""The service's desktop endpoints: device registration, link codes, the newest version.

A device is known from its first call on, bound to the secret it presented then; later calls
must carry the same secret.
"""

import time

from aiohttp import web

import device_records as records
from account_hooks import TEST_EMAIL
from registry import json_object, refusal


class Desktop:
    def __init__(self, registry, account_hooks, latest, public_origin, clock=time.time):
        self.registry = registry
        self.account_hooks = account_hooks
        self.latest = latest
        self.public_origin = public_origin
        self.clock = clock

    def routes(self):
        return [
            web.post("/api/desktop/register", self.register),
            web.post("/api/desktop/mint_code", self.mint_code),
            web.get("/api/desktop/version", self.version),
        ]

    def hook_routes(self):
        # Linking without anyone signed in is the tests' stand-in for the dashboard's form.
        return [web.post("/api/desktop/link", self.link)]

    async def register(self, request):
        device = await self.registry.adopt(await json_object(request))
        return web.json_response({"device_id": device.id, "claimed": device.owner_id is not None})

    async def mint_code(self, request):
        device = await self.registry.adopt(await json_object(request))
        if device.owner_id is not None:
            raise refusal(409, "This PC is already linked to an account.")
        code, lifetime = await self.registry.store.write(records.mint_code, device.id, int(self.clock()))
        return web.json_response({"code": code, "expires_in": lifetime}, headers={"Cache-Control": "no-store"})

    async def link(self, request):
        """{"code", "account"?}: what the dashboard does when that user enters the code."""
        payload = await json_object(request)
        user = await self.account_hooks.user(payload.get("account") or TEST_EMAIL)
        device = await self.registry.store.write(records.link, payload.get("code"), user.id, int(self.clock()))
        if device is None:
            raise refusal(404, "This code is unknown or has expired.")
        return web.json_response({"device_id": device.id, "account": user.email})

    async def version(self, request):
        # The public origin, not the request's: behind a TLS proxy the request is plain http.
        base = self.public_origin
        return web.json_response({
            "latest": self.latest,
            "download": {
                "windows": f"{base}/download/corvia-files-setup.exe",
                "macos": f"{base}/download/Corvia-Files.dmg",
                "linux": f"{base}/download/corvia-files.tar.gz",
            },
            "notes_url": f"{base}/software/notes",
        })
