"""The service's firmware endpoints: release archives for devices and their update reports.

Releases are the archives an administrator put out (releases.py), recorded in the store and
kept in the data directory (release_archives.py); a test hook adds one from a file. A device
downloads one with its credentials in the query, or anyone through the direct link that a
service may hand out instead (no credentials). Status reports are kept in the store without the
secret; a test may hold the next report of a given status until it releases it, to act while the
device waits.
"""

import asyncio
import pathlib
import time

from aiohttp import web

import release_records as records
from hooks import PREFIX
from registry import json_object, refusal

# Release archives are bounded the same way however they arrive; no setting, so that no
# configuration lets an upload fill the disk.
MAX_ARCHIVE = 512 * 1024 * 1024
READ_SIZE = 1024 * 1024
ZIP_START = b"PK\x03\x04"


class NotAZip(Exception):
    pass


async def file_chunks(path):
    with open(path, "rb") as source:
        while data := await asyncio.to_thread(source.read, READ_SIZE):
            yield data


class Firmware:
    max_archive = MAX_ARCHIVE

    def __init__(self, registry, store, archives, clock=time.time):
        """archives: release_archives.ReleaseArchives of the data directory."""
        self.registry = registry
        self.store = store
        self.archives = archives
        self.clock = clock
        self.holds = set()  # statuses whose next report waits for a release
        self.released = asyncio.Event()

    async def reset(self):
        await self.store.write(records.forget_all)
        self.archives.clear()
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

    async def archive(self, version):
        # The path is made only from a version found in the store, which was checked on its way in.
        release = await self.store.read(records.find, version)
        path = self.archives.path(release.version) if release else None
        if path is None or not path.is_file():
            raise refusal(404, f"No release {version}.")
        return web.FileResponse(path, headers={"Content-Type": "application/zip"})

    async def download(self, request):
        await self.registry.authenticate(request.query)
        return await self.archive(request.match_info["version"])

    async def direct_download(self, request):
        return await self.archive(request.match_info["version"])

    async def status(self, request):
        """{"device_id", "device_secret", "version", "status", "error_message"?}: kept (no
        secret), answered 200 once any hold on its status is released."""
        payload = await json_object(request)
        device_id = await self.registry.authenticate(payload)
        version, status, error_message = (payload.get(key) for key in ("version", "status", "error_message"))
        problem = records.report_problem(version, status, error_message)
        if problem:
            raise refusal(422, problem)
        await self.store.write(records.add_report, device_id, version, status, error_message, int(self.clock()))
        if status in self.holds:
            self.holds.discard(status)
            await self.released.wait()
        return web.json_response({"ok": True})

    async def put_out(self, version, chunks, includes_agent, replace=False, any_bytes=False):
        """Receives an archive and records it as the release of a checked version; the Release.
        Raises release_archives.TooLarge past max_archive, NotAZip unless `any_bytes`, and
        records.VersionTaken unless `replace`; nothing stays behind from a refused one."""
        received = await self.archives.receive(chunks, self.max_archive)
        try:
            if not any_bytes and received.first_bytes != ZIP_START:
                raise NotAZip()
            release = records.Release(version, received.sha256, received.size, includes_agent,
                                      int(self.clock()))
            await self.store.write(records.add, release,
                                   lambda: self.archives.install(received, version), replace)
        finally:
            received.discard()
        return release

    def release_held(self):
        self.holds.clear()
        self.released.set()
        self.released = asyncio.Event()

    async def releases_hook(self, request):
        """{"version", "path"}: a copy of the file is the archive of that version from now on
        (any bytes: tests give the agent broken archives too)."""
        payload = await json_object(request)
        version, path = payload.get("version"), payload.get("path")
        if records.version_problem(version) or not isinstance(path, str):
            raise refusal(422, "version (such as 1.2.0) and path are required.")
        if not pathlib.Path(path).is_file():
            raise refusal(422, f"{path} is not a file.")
        await self.put_out(version, file_chunks(path), False, replace=True, any_bytes=True)
        return web.json_response({"version": version, "path": path})

    async def reports_hook(self, request):
        """Reports received so far, oldest first; ?device_id= keeps one device's."""
        found = await self.store.read(records.reports, None, request.query.get("device_id"))
        return web.json_response({"reports": found})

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
