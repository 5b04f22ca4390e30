"""The service's firmware endpoints: release archives for devices and their update reports.

Releases are files on this machine that a test registers by version. A device downloads one
with its credentials in the query, or anyone through the direct link that a service may hand
out instead (no credentials). Status reports are recorded without the secret; a test may hold
the next report of a given status until it releases it, to act while the device waits.
"""

import asyncio
import pathlib

from aiohttp import web

from hooks import PREFIX
from registry import json_object, refusal


class Firmware:
    def __init__(self, registry):
        self.registry = registry
        self.releases = {}  # version -> archive path
        self.reports = []
        self.holds = set()  # statuses whose next report waits for a release
        self.released = asyncio.Event()

    def reset(self):
        self.releases.clear()
        self.reports.clear()
        self.release_held()

    def routes(self):
        return [
            web.get("/api/firmware/download/{version}", self.download),
            web.get("/firmware/files/{version}", self.direct_download),
            web.post("/api/firmware/status", self.status),
        ]

    def hook_routes(self):
        return [
            web.post(PREFIX + "firmware/releases", self.releases_hook),
            web.get(PREFIX + "firmware/reports", self.reports_hook),
            web.post(PREFIX + "firmware/hold", self.hold_hook),
            web.post(PREFIX + "firmware/release", self.release_hook),
        ]

    def archive(self, version):
        path = self.releases.get(version)
        if path is None:
            raise refusal(404, f"No release {version}.")
        return web.FileResponse(path, headers={"Content-Type": "application/zip"})

    async def download(self, request):
        await self.registry.authenticate(request.query)
        return self.archive(request.match_info["version"])

    async def direct_download(self, request):
        return self.archive(request.match_info["version"])

    async def status(self, request):
        """{"device_id", "device_secret", "version", "status", "error_message"?}: recorded (no
        secret), answered 200 once any hold on its status is released."""
        payload = await json_object(request)
        device_id = await self.registry.authenticate(payload)
        report = {key: payload[key] for key in ("version", "status", "error_message") if key in payload}
        self.reports.append({"device_id": device_id, **report})
        if report.get("status") in self.holds:
            self.holds.discard(report["status"])
            await self.released.wait()
        return web.json_response({"ok": True})

    def release_held(self):
        self.holds.clear()
        self.released.set()
        self.released = asyncio.Event()

    async def releases_hook(self, request):
        """{"version", "path"}: the archive file served for that version from now on."""
        payload = await json_object(request)
        version, path = payload.get("version"), payload.get("path")
        if not isinstance(version, str) or not version or not isinstance(path, str):
            raise refusal(422, "version and path are required.")
        if not pathlib.Path(path).is_file():
            raise refusal(422, f"{path} is not a file.")
        self.releases[version] = path
        return web.json_response({"version": version, "path": path})

    async def reports_hook(self, request):
        """Reports received so far, oldest first; ?device_id= keeps one device's."""
        device_id = request.query.get("device_id")
        chosen = [r for r in self.reports if device_id is None or r["device_id"] == device_id]
        return web.json_response({"reports": chosen})

    async def hold_hook(self, request):
        """{"status"}: the next report with this status is not answered until a release."""
        status = (await json_object(request)).get("status")
        if not isinstance(status, str) or not status:
            raise refusal(422, "status is required.")
        self.holds.add(status)
        return web.json_response({"held": sorted(self.holds)})

    async def release_hook(self, request):
        """Answers every held report and clears the holds."""
        self.release_held()
        return web.json_response({"ok": True})
