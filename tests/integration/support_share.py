"""The shared-link relay's test fixtures: the appliance's local web application as far as the
relay needs it, test files made on the fly, and the devservice's record of a relay."""

import threading
import zlib
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest

MIB = 1 << 20
CHUNK = 8 * MIB
ROUTE = "/api/internal/public_download"


def pattern(start, length):
    """Bytes [start, start + length) of every test file: each MiB repeats its own index, so no two
    chunks are alike and a file is never held whole."""
    out = bytearray()
    position, end = start, start + length
    while position < end:
        block = position // MIB
        stop = min(end, (block + 1) * MIB)
        unit = block.to_bytes(8, "big") * (MIB // 8)
        out += unit[position - block * MIB:stop - block * MIB]
        position = stop
    return bytes(out)


def chunks_of(size):
    """(offset, length, CRC-32) of the chunks a relay of a `size`-byte file uploads."""
    return [(offset, min(CHUNK, size - offset), zlib.crc32(pattern(offset, min(CHUNK, size - offset))))
            for offset in range(0, size, CHUNK)]


@dataclass
class Served:
    size: int = 0
    status: int = 200
    body: str = ""  # of an answer other than 200
    chunked: bool = False  # without a Content-Length


class LocalApp:
    """GET /api/internal/public_download?token= answered from `files` (token -> Served); every
    request's path and token are kept in `seen`."""

    def __init__(self):
        self.files = {}
        self.seen = []
        app = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                target = urlsplit(self.path)
                token = parse_qs(target.query).get("token", [""])[0]
                app.seen.append((target.path, token))
                served = app.files.get(token) if target.path == ROUTE else None
                try:
                    app.answer(self, served or Served(status=404, body="no such share"))
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the relay stopped reading

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def answer(handler, served):
        handler.send_response(served.status)
        if served.status != 200:
            body = served.body.encode()
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
            return
        handler.send_header("Content-Type", "application/octet-stream")
        if served.chunked:
            handler.send_header("Transfer-Encoding", "chunked")
        else:
            handler.send_header("Content-Length", str(served.size))
        handler.end_headers()
        for offset in range(0, served.size, MIB):
            piece = pattern(offset, min(MIB, served.size - offset))
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if served.chunked else piece)
        if served.chunked:
            handler.wfile.write(b"0\r\n\r\n")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def app():
    local = LocalApp()
    yield local
    local.close()


def transfer(service, request_id, wait=25):
    """The devservice's record of one relay, once its end-of-file marker has come (or `wait` s)."""
    status, answer = service.call("GET", f"/__test__/share/transfers?request_id={request_id}&wait={wait}")
    assert status == 200, answer
    return answer["transfers"][0]
