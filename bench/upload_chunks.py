#!/usr/bin/python3
"""The browser's local upload pipeline against the launcher: init, 48 KiB chunks with six in
flight over keep-alive connections (each worker takes the next chunk not yet sent), finish.
Requests go out on raw sockets, so the client's own cost stays small beside the server's.

Usage: upload_chunks.py PORT FILE NAME
Prints the wall time in seconds from init to the finish's reply; exits 1 on any failed reply.
"""
import json
import mmap
import os
import socket
import sys
import threading
import time
import uuid
from urllib.parse import quote

CHUNK = 48 * 1024
WORKERS = 6


class Connection:
    """One keep-alive HTTP/1.1 connection to the launcher."""

    def __init__(self, port):
        self.host = f"127.0.0.1:{port}"
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def post(self, endpoint, params, body=b""):
        query = "&".join(f"{key}={quote(str(value), safe='')}" for key, value in params.items())
        head = (f"POST /api/{endpoint}?{query} HTTP/1.1\r\nHost: {self.host}\r\n"
                f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        self.sock.sendmsg([head, body])
        status, data = self._reply()
        if status != 200:
            raise RuntimeError(f"{endpoint}: HTTP {status}: {data[:200]!r}")
        return json.loads(data)

    def _reply(self):
        while b"\r\n\r\n" not in self.pending:
            self._receive()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = dict(line.split(": ", 1) for line in lines[1:])
        length = int(fields["Content-Length"])
        while len(self.pending) < length:
            self._receive()
        body, self.pending = self.pending[:length], self.pending[length:]
        return int(lines[0].split()[1]), body

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("connection closed by the launcher")
        self.pending += data

    def close(self):
        self.sock.close()


def main():
    port, path, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    size = os.path.getsize(path)
    upload_id = str(uuid.uuid4())
    offsets = iter(range(0, size, CHUNK))
    take = threading.Lock()
    errors = []
    with open(path, "rb") as source:
        data = memoryview(mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ)) if size else memoryview(b"")

    def worker():
        conn = Connection(port)
        try:
            while not errors:
                with take:
                    off = next(offsets, None)
                if off is None:
                    return
                chunk = data[off:off + CHUNK]
                stored = conn.post("upload_chunk", {"off": off, "id": upload_id, "path": ""}, chunk)
                if stored.get("n") != len(chunk):
                    raise RuntimeError(f"chunk not stored ({stored.get('n')}/{len(chunk)})")
        except Exception as error:  # noqa: BLE001 - any failure ends the run
            errors.append(error)
        finally:
            conn.close()

    control = Connection(port)
    start = time.monotonic()
    control.post("upload_init", {"total": size, "id": upload_id, "path": ""})
    threads = [threading.Thread(target=worker) for _ in range(min(WORKERS, max(1, -(-size // CHUNK))))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        sys.exit(f"upload_chunks: {errors[0]}")
    saved = control.post("upload_finish", {"total": size, "name": name, "id": upload_id, "path": ""})
    elapsed = time.monotonic() - start
    control.close()
    if saved.get("saved") != name:
        sys.exit(f"upload_chunks: saved as {saved.get('saved')!r}, not {name!r}")
    print(f"{elapsed:.6f}")


if __name__ == "__main__":
    main()
