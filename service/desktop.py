"""The service's desktop endpoints: device registration, link codes, linking, the newest version.

A device is known from its first call on (its id and secret are taken as given then, as the
real service does at registration); later calls must carry the same secret.
"""

import secrets
import time

from aiohttp import web

from registry import json_object, refusal

# No 0/O or 1/I: codes are typed by hand.
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CODE_LIFETIME = 600
DEFAULT_ACCOUNT = "user@corvia.test"


def plain_code(code):
    """The code's letters alone, upper case: "abcd-2345" and "ABCD2345" name the same code."""
    return "".join(c for c in code.upper() if c.isalnum())


class Desktop:
    def __init__(self, registry, latest, public_origin):
        self.registry = registry
        self.latest = latest
        self.public_origin = public_origin
        self.codes = {}  # plain code -> (device id, expiry on the monotonic clock)

    def reset(self):
        self.codes.clear()

    def routes(self):
        return [
            web.post("/api/desktop/register", self.register),
            web.post("/api/desktop/mint_code", self.mint_code),
            web.get("/api/desktop/version", self.version),
        ]

    def hook_routes(self):
        # Linking without anyone signed in is the tests' stand-in for the website's form.
        return [web.post("/api/desktop/link", self.link)]

    async def authenticate(self, request):
        return self.registry.adopt(await json_object(request))

    async def register(self, request):
        device_id, device = await self.authenticate(request)
        return web.json_response({"device_id": device_id, "claimed": device.account is not None})

    async def mint_code(self, request):
        device_id, device = await self.authenticate(request)
        if device.account is not None:
            raise refusal(409, "This PC is already linked to an account.")
        now = time.monotonic()
        # One live code per device; expired ones go too.
        self.codes = {c: (d, end) for c, (d, end) in self.codes.items() if d != device_id and end > now}
        code = self.new_code()
        self.codes[plain_code(code)] = (device_id, now + CODE_LIFETIME)
        return web.json_response({"code": code, "expires_in": CODE_LIFETIME})

    def new_code(self):
        while True:
            letters = "".join(secrets.choice(CODE_ALPHABET) for _ in range(8))
            if letters not in self.codes:
                return f"{letters[:4]}-{letters[4:]}"

    async def link(self, request):
        """What the service's website does when the signed-in user enters a link code:
        {"code": ..., "account": e-mail (optional)}."""
        payload = await json_object(request)
        code = payload.get("code")
        account = payload.get("account") or DEFAULT_ACCOUNT
        entry = self.codes.pop(plain_code(code), None) if isinstance(code, str) else None
        if entry is None or entry[1] <= time.monotonic():
            raise refusal(404, "This code is unknown or has expired.")
        device_id = entry[0]
        self.registry.get(device_id).account = account
        return web.json_response({"device_id": device_id, "account": account})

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
