"""The device's housekeeping endpoints: the heartbeat and TURN credentials.

Credentials are those of the TURN REST scheme that coturn accepts with --use-auth-secret:
user name "<expiry in Unix seconds>:<device id>", password Base64(HMAC-SHA1(secret, user name)).
A coturn started with the same --static-auth-secret accepts them.
"""

import base64
import hashlib
import hmac
import time

from aiohttp import web

from hooks import PREFIX
from registry import json_object, refusal

DEFAULT_TTL = 86400


def turn_credentials(secret, device_id, ttl, now):
    username = f"{int(now) + ttl}:{device_id}"
    digest = hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()
    return username, base64.b64encode(digest).decode()


class DeviceEndpoints:
    def __init__(self, registry, turn_secret):
        self.registry = registry
        self.default_secret = turn_secret
        self.reset()

    def reset(self):
        self.turn_secret = self.default_secret
        self.ttl = DEFAULT_TTL

    def routes(self):
        return [
            web.post("/api/device/sync", self.sync),
            web.post("/api/device/turn/credentials", self.credentials),
        ]

    def hook_routes(self):
        return [web.post(PREFIX + "turn", self.turn_hook)]

    async def sync(self, request):
        payload = await json_object(request)
        device_id = await self.registry.authenticate(payload)
        self.registry.note_seen(device_id, payload.get("lan_ips"))
        return web.json_response({"ok": True})

    async def credentials(self, request):
        device_id = await self.registry.authenticate(await json_object(request))
        return web.json_response(self.issue(device_id))

    def issue(self, user):
        """TURN credentials for `user` (the part of the user name after the expiry), with the
        secret and ttl in force."""
        username, credential = turn_credentials(self.turn_secret, user, self.ttl, time.time())
        return {"username": username, "credential": credential, "ttl": self.ttl}

    async def turn_hook(self, request):
        """{"secret"?, "ttl"?}: the shared secret and the lifetime (any whole number, so that
        a test can hand out a ttl the agent must refuse) of the credentials issued from now on."""
        payload = await json_object(request)
        secret = payload.get("secret", self.turn_secret)
        ttl = payload.get("ttl", self.ttl)
        if not isinstance(secret, str) or not secret:
            raise refusal(400, "secret must be a non-empty string")
        if isinstance(ttl, bool) or not isinstance(ttl, int):
            raise refusal(400, "ttl must be a whole number of seconds")
        self.turn_secret, self.ttl = secret, ttl
        return web.json_response({"secret": secret, "ttl": ttl})
