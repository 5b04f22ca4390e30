"""What an administrator does with appliance releases: puts an archive out, lists them, offers
one to devices, and follows what the devices report while they install it.

    releases = Releases(store, accounts, firmware, signalling)

    POST /api/admin/releases?version=1.2.3&includes_agent=false   the zip as the raw body:
         201 {version, sha256, size, includes_agent, created_at}; 409 version taken, 413 too large
    GET  /api/admin/releases                        {releases: [...]}, newest first
    POST /api/admin/releases/<version>/push {device_ids?}   "update_available" to each device
         (every device when the list is empty or missing): {version, device_ids}; 404 unknown
    GET  /api/admin/releases/<version>/reports      {reports: [{device_id, version, status,
                                                     error_message?, created_at}]}, oldest first

Not signed in: 401; not an administrator, or a change without the page's Origin and CSRF token:
403. Devices fetch the archive from firmware.py's download, with their own credentials.
"""

import json
import logging

from aiohttp import web

import release_records as records
from accounts import answered, refused
from firmware import READ_SIZE, NotAZip
from registry import json_object
from release_archives import TooLarge

log = logging.getLogger("corvia.releases")

FLAGS = {"true": True, "false": False}
MAX_PUSH = 10000


def too_large(limit, size):
    return web.HTTPRequestEntityTooLarge(
        max_size=limit, actual_size=size, content_type="application/json",
        text=json.dumps({"detail": f"A release archive is at most {limit // (1024 * 1024)} MiB."}))


def offer(release):
    """The "update_available" message exactly as the agent reads it. The download URL is a path
    of this service: the agent puts its own service origin and its credentials to it, which it
    does for no absolute URL."""
    return {"type": "update_available", "payload": {
        "version": release.version,
        "download_url": f"/api/firmware/download/{release.version}",
        "sha256": release.sha256,
        "includes_agent": release.includes_agent,
        "changelog": "",
    }}


class Releases:
    def __init__(self, store, accounts, firmware, signalling):
        """firmware: firmware.Firmware, which keeps the archives; signalling: where the
        devices' messages wait."""
        self.store = store
        self.accounts = accounts
        self.firmware = firmware
        self.signalling = signalling

    def routes(self):
        return [
            web.get("/api/admin/releases", self.list),
            web.post("/api/admin/releases", self.upload),
            web.post("/api/admin/releases/{version}/push", self.push),
            web.get("/api/admin/releases/{version}/reports", self.reports),
        ]

    async def admin(self, request, change=False):
        user = await self.accounts.require(request, change=change)
        if not user.admin:
            raise refused(web.HTTPForbidden, "Only an administrator can manage releases.")
        return user

    async def release(self, request):
        found = await self.store.read(records.find, request.match_info["version"])
        if found is None:
            raise refused(web.HTTPNotFound, "No such release.")
        return found

    @answered
    async def list(self, request):
        await self.admin(request)
        found = await self.store.read(records.newest_first)
        return web.json_response({"releases": [release.described() for release in found]})

    @answered
    async def upload(self, request):
        user = await self.admin(request, change=True)
        version = request.query.get("version")
        problem = records.version_problem(version)
        if problem:
            raise refused(web.HTTPUnprocessableEntity, problem)
        includes_agent = FLAGS.get(request.query.get("includes_agent", "false"))
        if includes_agent is None:
            raise refused(web.HTTPUnprocessableEntity, "includes_agent must be true or false.")
        limit = self.firmware.max_archive
        if request.content_length is not None and request.content_length > limit:
            raise too_large(limit, request.content_length)
        # Asked before the upload so that a taken version costs no transfer; the store still
        # decides between two uploads of one version.
        if await self.store.read(records.find, version):
            raise refused(web.HTTPConflict, f"Release {version} exists.")
        try:
            release = await self.firmware.put_out(version, request.content.iter_chunked(READ_SIZE),
                                                  includes_agent)
        except TooLarge:
            raise too_large(limit, limit + 1) from None
        except NotAZip:
            raise refused(web.HTTPUnprocessableEntity, "The body must be the release's zip archive.") from None
        except records.VersionTaken:
            raise refused(web.HTTPConflict, f"Release {version} exists.") from None
        except ConnectionError:
            raise refused(web.HTTPBadRequest, "The upload broke off.") from None
        log.info("release %s put out by %s (%d bytes)", version, user.email, release.size)
        return web.json_response(release.described(), status=201)

    @answered
    async def push(self, request):
        await self.admin(request, change=True)
        release = await self.release(request)
        body = await json_object(request) if request.body_exists else {}
        wanted = body.get("device_ids")
        wanted = [] if wanted is None else wanted
        if (not isinstance(wanted, list) or len(wanted) > MAX_PUSH
                or not all(isinstance(device_id, str) for device_id in wanted)):
            raise refused(web.HTTPUnprocessableEntity, f"device_ids must be a list of at most {MAX_PUSH} device ids.")
        known, unknown = await self.store.read(records.targets, wanted)
        if unknown:
            raise refused(web.HTTPNotFound, "Unknown devices: " + ", ".join(unknown[:10]))
        for device_id in known:
            self.signalling.post(device_id, [offer(release)])
        log.info("release %s offered to %d devices", release.version, len(known))
        return web.json_response({"version": release.version, "device_ids": known})

    @answered
    async def reports(self, request):
        await self.admin(request)
        release = await self.release(request)
        return web.json_response({"reports": await self.store.read(records.reports, release.version)})
