"""The service's desktop endpoints: device registration, link codes, linking, the newest version.

A device is known from its first call on (its id and secret are taken as given then, as the
real service does at registration); later calls must carry the same secret.
"""

import json
import secrets
import time
from dataclasses import dataclass

from aiohttp import web

# No 0/O or 1/I: codes are typed by hand.
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CODE_LIFETIME = 600
DEFAULT_ACCOUNT = "user@corvia.test"

REFUSALS = {
    400: web.HTTPBadRequest,
    403: web.HTTPForbidden,
    404: web.HTTPNotFound,
    409: web.HTTPConflict,
    422: web.HTTPUnprocessableEntity,
}


def refusal(status, detail):
    """An error answer in the service's form, {"detail": text}, to raise from a handler."""
    return REFUSALS[status](text=json.dumps({"detail": detail}), content_type="application/json")


def plain_code(code):
    """The code's letters alone, upper case: "abcd-2345" and "ABCD2345" name the same code."""
    return "".join(c for c in code.upper() if c.isalnum())


async def json_object(request):
    try:
        payload = await request.json()
    except ValueError:
        raise refusal(400, "The body must be JSON.") from None
    if not isinstance(payload, dict):
        raise refusal(422, "The body must be a JSON object.")
    return payload


@dataclass
class Device:
    secret: str
    account: str | None = None  # the linked account's e-mail address


class Desktop:
    def __init__(self, latest):
        self.latest = latest
        self.devices = {}
        self.codes = {}  # plain code -> (device id, expiry on the monotonic clock)

    def reset(self):
        self.devices.clear()
        self.codes.clear()

    def routes(self):
        return [
            web.post("/api/desktop/register", self.register),
            web.post("/api/desktop/mint_code", self.mint_code),
            web.post("/api/desktop/link", self.link),
            web.get("/api/desktop/version", self.version),
        ]

    async def authenticate(self, request):
        payload = await json_object(request)
        device_id = payload.get("device_id")
        secret = payload.get("device_secret")
        if not (isinstance(device_id, str) and device_id and isinstance(secret, str) and secret):
            raise refusal(422, "device_id and device_secret are required.")
        device = self.devices.setdefault(device_id, Device(secret))
        if not secrets.compare_digest(device.secret, secret):
            raise refusal(403, "The device secret does not match.")
        return device_id, device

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
        self.devices[device_id].account = account
        return web.json_response({"device_id": device_id, "account": account})

    async def version(self, request):
        base = f"{request.scheme}://{request.host}"
        return web.json_response({
            "latest": self.latest,
            "download": {
                "windows": f"{base}/download/corvia-files-setup.exe",
                "macos": f"{base}/download/Corvia-Files.dmg",
                "linux": f"{base}/download/corvia-files.tar.gz",
            },
            "notes_url": f"{base}/software/notes",
        })
