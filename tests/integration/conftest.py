"""Harness for the launcher's integration tests: runs the real binary on temporary folders,
talks HTTP to it and stands in for the service."""

import contextlib
import functools
import http.client
import http.server
import json
import os
import pathlib
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

LAUNCHER = os.environ.get("CORVIA_LAUNCHER", "")
DEADLINE = 30.0


def pytest_collection_modifyitems(items):
    if not LAUNCHER:
        skip = pytest.mark.skip(reason="CORVIA_LAUNCHER (the launcher binary) is not set")
        for item in items:
            item.add_marker(skip)


def wait_until(condition, what, timeout=DEADLINE):
    """Polls `condition` until it gives a true value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def fault_library_env(variable, what, **extra):
    """An environment that preloads the fault-injection library the build names in `variable`;
    skips the test when the build did not name one."""
    library = os.environ.get(variable, "")
    if not library:
        pytest.skip(f"{variable} (the {what} library) is not set")
    assert os.path.exists(library), library
    # The sanitizer runtime must come first; a preloaded library would make ASan refuse to start.
    return {"LD_PRELOAD": library, "ASAN_OPTIONS": "verify_asan_link_order=0", **extra}


@functools.cache
def _refusing_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


def refused_port():
    """A loopback port that refuses connections for the whole session: a socket bound to it
    never listens, and while it stays open no other socket can take the port."""
    return _refusing_socket().getsockname()[1]


def hold_port(port):
    """A listening socket on 127.0.0.1:port, or None when the port is taken."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        s.listen()
        return s
    except OSError:
        s.close()
        return None


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def read_text(path):
    try:
        return pathlib.Path(path).read_text()
    except OSError:
        return ""


# --- HTTP -----------------------------------------------------------------------------------

class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name)

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {dict(self.headers)!r}, {self.body[:200]!r})"


def request(port, method, target, headers=(), body=None, host=None, timeout=DEADLINE):
    """One request on a fresh connection; `host` overrides the Host header."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", f"127.0.0.1:{port}" if host is None else host)
        for name, value in (headers.items() if isinstance(headers, dict) else headers):
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        return Reply(response.status, response.headers, response.read())
    finally:
        conn.close()


def assert_text_error(reply, status, message):
    assert reply.status == status, reply
    assert reply.body == (message + "\n").encode(), reply
    assert reply.header("Content-Type") == "text/plain; charset=utf-8", reply
    assert reply.header("X-Content-Type-Options") == "nosniff", reply


class Truncated(Exception):
    """The connection ended before the body did."""


class RawResponse:
    """A response read straight off the socket, so that a body cut short stays visible."""

    def __init__(self, port, target, method="GET", headers=(), body=b"", timeout=DEADLINE):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
        lines += [f"{name}: {value}" for name, value in headers]
        if body:
            lines.append(f"Content-Length: {len(body)}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        self.stream = self.sock.makefile("rb")
        status_line = self.stream.readline()
        if not status_line:
            raise Truncated("no status line")
        self.status = int(status_line.split()[1])
        self.headers = http.client.parse_headers(self.stream)
        self.chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        length = self.headers.get("Content-Length")
        self.remaining = None if self.chunked or length is None else int(length)

    def close(self):
        self.stream.close()
        self.sock.close()

    def read_piece(self):
        """The next piece of body: a chunk's data, or b"" at the body's proper end.
        Raises Truncated when the connection ends first."""
        if not self.chunked:
            if self.remaining is None:
                return self.stream.read1(65536)
            if self.remaining == 0:
                return b""
            data = self.stream.read1(min(self.remaining, 65536))
            if not data:
                raise Truncated("connection ended before Content-Length bytes")
            self.remaining -= len(data)
            return data
        size_line = self.stream.readline()
        if not size_line.endswith(b"\r\n"):
            raise Truncated("connection ended before a chunk header")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            while self.stream.readline() not in (b"\r\n", b""):
                pass
            return b""
        data = self.stream.read(size)
        if len(data) < size or self.stream.read(2) != b"\r\n":
            raise Truncated("connection ended inside a chunk")
        return data

    def read_body(self):
        """(body so far, ended properly)."""
        parts = []
        try:
            while piece := self.read_piece():
                parts.append(piece)
        except Truncated:
            return b"".join(parts), False
        return b"".join(parts), True


# --- the launcher ---------------------------------------------------------------------------

class Launcher:
    """One launcher process with its own home, application directory and (optional) folder."""

    def __init__(self, base, folder=None, args=("--login",), env=None, preferred_port=0, executable=None):
        self.base = pathlib.Path(base)
        self.executable = executable or LAUNCHER
        self.home = self.base / "home"
        self.appdir = self.base / "app"
        self.bin = self.base / "bin"
        for d in (self.home, self.appdir, self.bin):
            d.mkdir(parents=True, exist_ok=True)
        # A stand-in for xdg-open that notes each call instead of opening a browser.
        self.opened_file = self.base / "opened.txt"
        opener = self.bin / "xdg-open"
        opener.write_text(f'#!/bin/sh\necho "$@" >> "{self.opened_file}"\n')
        opener.chmod(0o755)
        if folder is not None:
            (self.appdir / "folder.txt").write_text(str(folder))
        self.args = tuple(args)
        # 0: the launcher binds any free port and names it in port.txt.
        self.preferred_port = preferred_port
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("CORVIA_") and k != "LD_PRELOAD"}
        self.env.update({
            "HOME": str(self.home),
            "CORVIA_APPDIR": str(self.appdir),
            "CORVIA_NO_AUTOSTART": "1",
            "CORVIA_FILES_PORT": str(self.preferred_port),
            # Nothing listens there: the background registration fails at once, offline.
            "CORVIA_SERVICE_ORIGIN": f"http://127.0.0.1:{refused_port()}",
            "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        })
        self.env.update(env or {})
        self.process = None
        self.runs = 0

    def spawn(self, args=None):
        """Starts a launcher process on this application directory without waiting for it."""
        self.runs += 1
        out = open(self.base / f"stdout.{self.runs}", "wb")
        err = open(self.base / f"stderr.{self.runs}", "wb")
        with out, err:
            return subprocess.Popen([str(self.executable), *(self.args if args is None else args)],
                                    env=self.env, stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL, cwd=self.base, umask=0o022)

    def start(self):
        # A port file left by an earlier run on this directory must not count as ready.
        (self.appdir / "port.txt").unlink(missing_ok=True)
        self.process = self.spawn()
        wait_until(self._serving, f"the launcher to serve\n{self.diagnostics()}")
        return self

    def _serving(self):
        if self.process.poll() is not None:
            raise AssertionError(f"launcher exited with {self.process.returncode}\n{self.diagnostics()}")
        text = read_text(self.appdir / "port.txt")
        if not text:
            return False
        try:
            request(int(text), "GET", "/", timeout=2)
        except (OSError, http.client.HTTPException):
            return False
        return True

    @property
    def port(self):
        return int(read_text(self.appdir / "port.txt"))

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        return read_text(self.appdir / "launcher.log")

    def diagnostics(self):
        err = read_text(self.base / f"stderr.{self.runs}")
        return f"launcher.log:\n{self.log()[-2000:]}\nstderr:\n{err[-4000:]}"

    def get(self, target, **kwargs):
        return request(self.port, "GET", target, **kwargs)

    def stop(self):
        """SIGTERM; returns the exit status."""
        if self.process is None or self.process.poll() is not None:
            return None if self.process is None else self.process.returncode
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"launcher ignored SIGTERM\n{self.diagnostics()}")

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@contextlib.contextmanager
def running(base, **kwargs):
    """A started launcher; on leaving, it must stop on SIGTERM with status 0."""
    launcher = Launcher(base, **kwargs)
    try:
        launcher.start()
        yield launcher
        status = launcher.stop()
        assert status == 0, f"exit status {status} on SIGTERM\n{launcher.diagnostics()}"
    finally:
        launcher.kill()


# --- the service stand-in ------------------------------------------------------------------

class StandIn:
    """The service's registration endpoint on loopback. `register_reply` is (status, redirect
    path or None); a redirect target "/ok..." answers 201 to any method."""

    def __init__(self):
        self.requests = []
        self.register_reply = (201, None)
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                stand_in.requests.append((self.command, self.path, self.headers, body))
                location = None
                if self.path == "/api/desktop/register":
                    status, location = stand_in.register_reply
                elif self.path.startswith("/ok"):
                    status = 201
                else:
                    status = 404
                self.send_response(status)
                if location:
                    self.send_header("Location", stand_in.origin + location)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = _answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def stand_in():
    service = StandIn()
    yield service
    service.close()
