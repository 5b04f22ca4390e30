"""What a device's owner does with public links: registers the token the computer's own
application made for a file, lists the links, and revokes them.

    links = ShareLinks(store, devices, "https://files.example.org")

The service never makes a token up: the computer's application serves the file to whoever holds
it (share.py passes it on in "share_download_request"), so the owner registers it here to make
the link /s/<token> work. The token is shown once, in the answer to its registration.

    POST /api/devices/<id>/shares {token, name}   201 {id, name, url, created_at}; 409 taken
    GET  /api/devices/<id>/shares                 {shares: [{id, name, created_at}]}
    POST /api/devices/<id>/shares/<share id>/revoke   {id, revoked: true}; the link is dead
"""

import time

from aiohttp import web

import share_records as records
from accounts import answered, refused
from registry import json_object

NO_SUCH_LINK = "This computer has no such link."


def described(share):
    return {"id": share.id, "name": share.name, "created_at": share.created_at}


class ShareLinks:
    def __init__(self, store, devices, public_origin, clock=time.time):
        """devices: devices.Devices, whose owner check these routes share."""
        self.store = store
        self.devices = devices
        self.public_origin = public_origin
        self.clock = clock

    def routes(self):
        return [
            web.get("/api/devices/{device_id}/shares", self.list),
            web.post("/api/devices/{device_id}/shares", self.register),
            web.post("/api/devices/{device_id}/shares/{share_id}/revoke", self.revoke),
        ]

    @answered
    async def list(self, request):
        _, device_id = await self.devices.owned(request)
        found = await self.store.read(records.shares_of, device_id)
        return web.json_response({"shares": [described(share) for share in found]})

    @answered
    async def register(self, request):
        _, device_id = await self.devices.owned(request, change=True)
        body = await json_object(request)
        token, name = body.get("token"), body.get("name")
        problem = records.token_problem(token) or records.name_problem(name)
        if problem:
            raise refused(web.HTTPUnprocessableEntity, problem)
        try:
            share = await self.store.write(records.add, device_id, token, name, int(self.clock()))
        except records.TokenTaken:
            raise refused(web.HTTPConflict, "This token is registered already.") from None
        except records.TooManyShares:
            raise refused(web.HTTPConflict, f"A computer can have at most "
                                            f"{records.MAX_SHARES_PER_DEVICE} links.") from None
        return web.json_response({**described(share), "url": f"{self.public_origin}/s/{token}"},
                                 status=201, headers={"Cache-Control": "no-store"})

    @answered
    async def revoke(self, request):
        _, device_id = await self.devices.owned(request, change=True)
        text = request.match_info["share_id"]
        share_id = int(text) if text.isascii() and text.isdigit() and len(text) <= 18 else None
        if share_id is None or not await self.store.write(records.revoke, device_id, share_id):
            raise refused(web.HTTPNotFound, NO_SUCH_LINK)
        return web.json_response({"id": share_id, "revoked": True})
