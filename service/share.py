"""Shared-link downloads: the public link a browser opens, the relay upload endpoint that the
device pushes the file to, and the hooks that make shares and faults.

The service holds no files. Links are the ones owners registered (share_links.py, kept in the
store by their token's digest). Opening /s/<token> asks the share's device for the file with a
"share_download_request" in its signalling mailbox, then streams to the browser the chunks the
device uploads under that request id, in offset order. A chunk for a waiting browser is answered
once it has been written to that browser (at once while an earlier one is missing), so a slow
browser holds back the device instead of filling this process. Uploads under a request id no
link issued are dropped (and counted, for the hooks). Without the hooks nothing is recorded and
only the newest ended downloads are remembered: anyone may upload, so nothing an upload makes
may pile up.
"""

import asyncio
import html
import pathlib
import secrets
import time
import uuid
import zlib
from collections import deque
from urllib.parse import quote

from aiohttp import web

import share_records as records
from hooks import PREFIX
from registry import json_object, refusal

CHUNK_SIZE = 8 * 1024 * 1024  # what the request tells the device; the agent uses its own
STREAMS = 3
DEVICE_WAIT = 20.0  # seconds a link waits for the device's first upload
IDLE_LIMIT = 60.0  # seconds a started download waits for its next chunk
KEPT_CHUNK_LIMIT = 64 * 1024 * 1024  # the largest chunk held for a browser
# Ended downloads remembered, so that the device's late chunks still hear that nobody waits.
ENDED_KEPT = 1000


class Transfer:
    """What a device uploaded under one request id, and the browser reading it, if any."""

    def __init__(self, request_id, reader=False):
        self.request_id = request_id
        self.reader = reader  # a browser reads it: chunks are kept until written
        self.size = None  # announced
        self.eof = False
        self.closed = False  # the browser is done (or gone): nothing more is written
        self.pending = {}  # offset -> chunk, not yet written
        self.written = 0
        self.starved = False  # the browser waits for a chunk that has not come
        self.outcome = None  # how the link's answer ended
        self.uploads = []  # what arrived, oldest first
        self.changed = asyncio.Condition()

    def started(self):
        return self.size is not None or self.eof or bool(self.pending)

    def complete(self):
        if self.size is not None:
            return self.written >= self.size
        return self.eof and not self.pending

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    async def wait_for(self, predicate, timeout=None):
        """Whether `predicate` holds, once it does or `timeout` seconds have passed."""
        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(predicate), timeout)
            except asyncio.TimeoutError:
                pass
            return predicate()

    def describe(self):
        return {"request_id": self.request_id, "reader": self.reader, "size": self.size, "eof": self.eof,
                "written": self.written, "outcome": self.outcome, "uploads": self.uploads}


def decimal_header(request, name):
    """The header's non-negative whole number; None when absent, 400 when malformed."""
    text = request.headers.get(name)
    if text is None:
        return None
    if not text.isascii() or not text.isdigit():
        raise refusal(400, f"{name} must be a non-negative whole number.")
    return int(text)


def disposition(name):
    """An attachment under the file's name, with an ASCII fallback for older browsers."""
    fallback = "".join(c if " " <= c <= "~" and c not in '"\\' else "_" for c in name)
    return f"attachment; filename=\"{fallback}\"; filename*=UTF-8''{quote(name, safe='')}"


def message_page(status, text):
    return web.Response(status=status, content_type="text/html",
                        text=f"<!doctype html><title>Shared file</title><p>{html.escape(text)}</p>")


class Incomplete(Exception):
    pass


class Shares:
    def __init__(self, registry, signalling, store, keep_records=False, clock=time.time):
        """keep_records: remember every transfer and upload for the hooks."""
        self.registry = registry
        self.signalling = signalling
        self.store = store
        self.clock = clock
        self.device_waits = {}  # share id -> seconds, for shares a hook made
        self.keep_records = keep_records
        self.transfers = {}  # request id -> Transfer
        self.ended = deque()  # request ids of ended downloads, oldest first, without records
        self.faults = {}  # chunk offset -> answer for the next chunk there

    async def reset(self):
        for transfer in self.transfers.values():
            transfer.closed = True
            await transfer.notify()
        # The shares themselves went with the devices (the registry's reset comes first).
        self.device_waits.clear()
        self.transfers.clear()
        self.ended.clear()
        self.faults.clear()

    def routes(self):
        return [
            web.get("/s/{token}", self.download),
            web.post("/api/share/upload_chunk_bin", self.upload),
        ]

    def hook_routes(self):
        return [
            web.post(PREFIX + "share", self.share_hook),
            web.post(PREFIX + "share/faults", self.faults_hook),
            web.get(PREFIX + "share/transfers", self.transfers_hook),
        ]

    # --- the public link ---------------------------------------------------------------------

    async def download(self, request):
        token = request.match_info["token"]
        share = await self.store.read(records.find, token)
        if share is None:
            return message_page(404, "This link is not valid (any more).")
        transfer = Transfer(str(uuid.uuid4()), reader=True)
        self.transfers[transfer.request_id] = transfer
        self.signalling.post(share.device_id, [{"type": "share_download_request", "payload": {
            "token": token, "request_id": transfer.request_id,
            "chunk_size": CHUNK_SIZE, "num_streams": STREAMS}}])
        try:
            if not await transfer.wait_for(transfer.started, self.device_waits.get(share.id, DEVICE_WAIT)):
                transfer.outcome = "no answer"
                return message_page(504, "The computer sharing this file did not answer. Try again later.")
            return await self.stream(request, transfer, share)
        finally:
            transfer.closed = True
            transfer.pending.clear()
            await transfer.notify()
            self.forget_ended(transfer.request_id)

    def forget_ended(self, request_id):
        if self.keep_records:
            return
        self.ended.append(request_id)
        while len(self.ended) > ENDED_KEPT:
            self.transfers.pop(self.ended.popleft(), None)

    async def stream(self, request, transfer, share):
        response = web.StreamResponse(headers={
            "Content-Type": "application/octet-stream", "Content-Disposition": disposition(share.name),
            "Cache-Control": "no-store"})
        if transfer.size is not None:
            response.content_length = transfer.size
        await response.prepare(request)
        try:
            while (chunk := await self.next_chunk(transfer)) is not None:
                await response.write(chunk)
                await transfer.notify()
        except Incomplete as cause:
            # Cut, not ended: a browser must not take a short file for the whole one.
            transfer.outcome = f"incomplete: {cause}"
            request.transport.abort()
            return response
        except ConnectionError:
            transfer.outcome = "browser left"
            raise
        transfer.outcome = "complete"
        await response.write_eof()
        return response

    @staticmethod
    async def next_chunk(transfer):
        """The chunk at the offset written so far; None once the file is complete."""
        def ready():
            return transfer.written in transfer.pending or transfer.eof

        if transfer.complete():
            return None
        # While the next chunk is missing, later ones are answered at once: if it was lost,
        # holding them would hold back the marker that ends the relay.
        transfer.starved = not ready()
        await transfer.notify()
        try:
            arrived = await transfer.wait_for(ready, IDLE_LIMIT)
        finally:
            transfer.starved = False
        chunk = transfer.pending.pop(transfer.written, None)
        if chunk is not None:
            transfer.written += len(chunk)
            return chunk
        if transfer.complete():
            return None
        if not arrived:
            raise Incomplete(f"no chunk at offset {transfer.written} for {IDLE_LIMIT:.0f} s")
        raise Incomplete(f"ended without the chunk at offset {transfer.written}")

    # --- the device's uploads ----------------------------------------------------------------

    async def upload(self, request):
        request_id = request.headers.get("X-Request-Id", "")
        if not request_id:
            raise refusal(400, "X-Request-Id is required.")
        offset = decimal_header(request, "X-Offset")
        file_size = decimal_header(request, "X-File-Size")
        transfer = self.transfers.get(request_id) or self.unknown_transfer(request_id)
        entry = {"offset": offset, "file_size": file_size, "eof": request.headers.get("X-EOF") == "true",
                 "length": 0, "crc32": 0, "status": 200}
        if self.keep_records:
            transfer.uploads.append(entry)
        kept = offset is not None and transfer.reader and not transfer.closed
        body = await self.read_body(request, entry, kept)
        fault = self.faults.pop(offset, None) if offset is not None else None
        if fault is not None:
            entry["status"] = fault["status"]
            return web.Response(status=fault["status"], text=fault["text"])
        if offset is None and entry["length"]:
            raise refusal(400, "A body needs an X-Offset.")
        return await self.accept(transfer, entry, body)

    def unknown_transfer(self, request_id):
        """Where uploads under a request id no link issued go: recorded for the hooks, else
        nowhere."""
        transfer = Transfer(request_id)
        if self.keep_records:
            self.transfers[request_id] = transfer
        return transfer

    @staticmethod
    async def read_body(request, entry, kept):
        """The body, held only when `kept`; its length and CRC-32 go to the record."""
        body = bytearray()
        async for data in request.content.iter_any():
            entry["length"] += len(data)
            entry["crc32"] = zlib.crc32(data, entry["crc32"])
            if kept:
                if len(body) + len(data) > KEPT_CHUNK_LIMIT:
                    raise refusal(400, f"A chunk holds at most {KEPT_CHUNK_LIMIT} bytes.")
                body += data
        return body

    async def accept(self, transfer, entry, body):
        if entry["file_size"] is not None:
            transfer.size = entry["file_size"]
        offset = entry["offset"]
        if offset is not None and transfer.reader:
            if transfer.closed:
                entry["status"] = 410
                return web.json_response({"detail": "The download was abandoned."}, status=410)
            transfer.pending[offset] = body
        if entry["eof"]:
            transfer.eof = True
        await transfer.notify()
        if offset is not None and transfer.reader:
            await transfer.wait_for(lambda: transfer.written > offset or transfer.closed or transfer.starved)
            if transfer.closed and transfer.written <= offset:
                entry["status"] = 410
                return web.json_response({"detail": "The download was abandoned."}, status=410)
        return web.json_response({"ok": True})

    # --- hooks -------------------------------------------------------------------------------

    async def share_hook(self, request):
        """{"device_id", "path", "device_wait"?}: a share of that device's file; {"token", "url"}."""
        payload = await json_object(request)
        device_id, path = payload.get("device_id"), payload.get("path")
        wait = payload.get("device_wait", DEVICE_WAIT)
        if await self.registry.get(device_id) is None:
            raise refusal(404, "Unknown device.")
        if not isinstance(path, str) or not path:
            raise refusal(400, "path must be the shared file's path.")
        if isinstance(wait, bool) or not isinstance(wait, (int, float)) or wait < 0:
            raise refusal(400, "device_wait must be a number of seconds.")
        token = secrets.token_urlsafe(24)
        name = pathlib.PurePosixPath(path).name or "download"
        share = await self.store.write(records.add, device_id, token, name, int(self.clock()))
        self.device_waits[share.id] = float(wait)
        return web.json_response({"token": token, "url": f"/s/{token}"})

    async def faults_hook(self, request):
        """{"offset", "status", "text"?}: the next chunk uploaded at that offset is answered so."""
        payload = await json_object(request)
        offset, status, text = payload.get("offset"), payload.get("status"), payload.get("text", "")
        if isinstance(offset, bool) or not isinstance(offset, int) or offset < 0:
            raise refusal(400, "offset must be a chunk offset.")
        if isinstance(status, bool) or not isinstance(status, int) or not 200 <= status <= 599:
            raise refusal(400, "status must be a whole number from 200 to 599.")
        if not isinstance(text, str):
            raise refusal(400, "text must be a string.")
        self.faults[offset] = {"status": status, "text": text}
        return web.json_response({"faults": len(self.faults)})

    async def transfers_hook(self, request):
        """Every transfer, or with ?request_id= that one; &wait=S first waits up to S seconds
        for its end-of-file marker."""
        request_id = request.query.get("request_id")
        if request_id is not None and "wait" in request.query:
            try:
                wait = float(request.query["wait"])
            except ValueError:
                raise refusal(400, "wait must be a number of seconds.") from None
            transfer = self.transfers.setdefault(request_id, Transfer(request_id))
            await transfer.wait_for(lambda: transfer.eof, wait)
        chosen = [t.describe() for t in self.transfers.values() if request_id in (None, t.request_id)]
        return web.json_response({"transfers": chosen})
