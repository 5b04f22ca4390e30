"""What signed-in users do with devices: list the ones they may open, link one with the code its
computer shows, and, as its owner, rename it, give it up, and let others in by e-mail address.

    devices = Devices(store, accounts, presence, acl)

presence.online(device_id) says whether the device holds a signalling connection now;
await acl.changed(device_id, revoked) tells the device its list of users changed (revoked: the
addresses that lost access, whose open sessions must end).
"""

import time

from aiohttp import web

import device_records as records
from account_records import email_problem, name_problem
from accounts import answered, refused
from login_limiter import LoginLimiter
from registry import json_object

NOT_YOURS = "You do not own this computer."
UNKNOWN_CODE = "This code is unknown or has expired. Generate a new one on the computer."
TOO_MANY_TRIES = "Too many wrong codes: wait a little and try again."


def described(device, role, online):
    return {"device_id": device.id, "name": device.name or device.id, "role": role,
            "online": online, "last_seen_at": device.last_seen_at}


class Devices:
    def __init__(self, store, accounts, presence, acl, clock=time.time):
        self.store = store
        self.accounts = accounts
        self.presence = presence
        self.acl = acl
        self.clock = clock
        # Codes are 40 bits: wrong guesses are slowed per user and per client address.
        self.guesses = LoginLimiter()

    def routes(self):
        return [
            web.get("/api/devices", self.list),
            web.post("/api/devices/link", self.link),
            web.post("/api/devices/{device_id}/name", self.rename),
            web.post("/api/devices/{device_id}/unlink", self.unlink),
            web.get("/api/devices/{device_id}/grants", self.grants),
            web.post("/api/devices/{device_id}/grants", self.grant),
            web.post("/api/devices/{device_id}/grants/revoke", self.revoke),
        ]

    async def role(self, device_id, user):
        return await self.store.read(records.role_of, device_id, user)

    async def owned(self, request, change=False):
        """(user, device id) when the signed-in user owns the device; 401, 403, 404 otherwise."""
        user = await self.accounts.require(request, change=change)
        device_id = request.match_info["device_id"]
        role = await self.role(device_id, user)
        if role is None:
            raise refused(web.HTTPNotFound, "No such computer.")
        if role != "owner":
            raise refused(web.HTTPForbidden, NOT_YOURS)
        return user, device_id

    @answered
    async def list(self, request):
        user = await self.accounts.require(request)
        found = await self.store.read(records.devices_of, user)
        return web.json_response({"devices": [described(device, role, self.presence.online(device.id))
                                               for device, role in found]})

    @answered
    async def link(self, request):
        user = await self.accounts.require(request, change=True)
        code = (await json_object(request)).get("code")
        key = f"user {user.id}"
        wait = self.guesses.attempt(request, key)
        if wait:
            raise refused(web.HTTPTooManyRequests, TOO_MANY_TRIES, retry_after=max(1, round(wait)))
        device = await self.store.write(records.link, code, user.id, int(self.clock()))
        if device is None:
            raise refused(web.HTTPNotFound, UNKNOWN_CODE)
        self.guesses.succeeded(request, key)
        return web.json_response(described(device, "owner", self.presence.online(device.id)))

    @answered
    async def rename(self, request):
        user, device_id = await self.owned(request, change=True)
        name = (await json_object(request)).get("name")
        problem = name_problem(name)
        if problem:
            raise refused(web.HTTPUnprocessableEntity, problem)
        await self.store.write(records.rename, device_id, user.id, name)
        return web.json_response({"device_id": device_id, "name": name.strip()})

    @answered
    async def unlink(self, request):
        user, device_id = await self.owned(request, change=True)
        guests = await self.store.read(records.grants_of, device_id)
        await self.store.write(records.unlink, device_id, user.id)
        # Everyone but the computer itself loses access: the owner too.
        await self.acl.changed(device_id, revoked=[user.email, *guests])
        return web.json_response({"device_id": device_id, "linked": False})

    @answered
    async def grants(self, request):
        _, device_id = await self.owned(request)
        return web.json_response({"emails": await self.store.read(records.grants_of, device_id)})

    @answered
    async def grant(self, request):
        _, device_id = await self.owned(request, change=True)
        email = (await json_object(request)).get("email")
        problem = email_problem(email)
        if problem:
            raise refused(web.HTTPUnprocessableEntity, problem)
        if not await self.store.write(records.grant, device_id, email, int(self.clock())):
            emails = await self.store.read(records.grants_of, device_id)
            if len(emails) >= records.MAX_GRANTS:
                raise refused(web.HTTPConflict, f"A computer can be shared with at most {records.MAX_GRANTS} addresses.")
        await self.acl.changed(device_id, revoked=[])
        return web.json_response({"emails": await self.store.read(records.grants_of, device_id)}, status=201)

    @answered
    async def revoke(self, request):
        _, device_id = await self.owned(request, change=True)
        email = (await json_object(request)).get("email")
        if not isinstance(email, str) or not await self.store.write(records.revoke, device_id, email):
            raise refused(web.HTTPNotFound, "This address has no access to the computer.")
        await self.acl.changed(device_id, revoked=[email])
        return web.json_response({"emails": await self.store.read(records.grants_of, device_id)})
