"""The front door holds against hostile clients: oversized and broken heads, heads that never
finish, connections by the thousand, and a request thread that cannot start."""

import contextlib
import os
import re
import socket

import pytest

from conftest import DEADLINE, fault_library_env, running, wait_until

HEAD_LIMIT = 64 * 1024


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("front")
    (base / "share").mkdir()
    flag = base / "threadfail.flag"
    env = fault_library_env("CORVIA_THREADFAIL_LIB", "thread-fault", CORVIA_THREADFAIL_FLAG=str(flag))
    with running(base, folder=base / "share", env=env) as launcher:
        launcher.threadfail_flag = flag
        yield launcher


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)


def head(port, extra=b"", target=b"/"):
    return b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1:" + str(port).encode() + b"\r\n" + extra


def exchange(port, data):
    """Sends `data` on a fresh connection; everything the server sent until it closed."""
    with connect(port) as s:
        with contextlib.suppress(BrokenPipeError, ConnectionResetError):
            s.sendall(data)
        received = []
        with contextlib.suppress(ConnectionResetError):
            while chunk := s.recv(65536):
                received.append(chunk)
    return b"".join(received)


def only_reply(data):
    """(status, body) of the single reply in `data`, whose body must match its Content-Length."""
    reply_head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)\r\n", reply_head + b"\r\n")
    assert length, data[:300]
    assert len(body) == int(length.group(1)), data[:300]
    return int(reply_head.split(b" ")[1]), body


def assert_alive(served):
    assert served.process.poll() is None, served.diagnostics()
    assert served.get("/").status == 200


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^Threads:\s+(\d+)", status.read(), re.M).group(1))


def descriptors_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.parametrize("data", [
    pytest.param(lambda port: head(port, b"X-Long: " + b"a" * HEAD_LIMIT + b"\r\n\r\n"), id="line_of_64_KiB"),
    pytest.param(lambda port: head(port, b"X-Long: " + b"a" * (1 << 20)), id="half_sent_line_of_1_MiB"),
    pytest.param(lambda port: head(port, b"".join(b"X-%d: %s\r\n" % (i, b"b" * 60) for i in range(1200)) + b"\r\n"),
                 id="fields_past_64_KiB"),
    pytest.param(lambda port: head(port, b"\r\n", target=b"/" + b"c" * HEAD_LIMIT), id="request_line_past_64_KiB"),
])
def test_a_head_past_64_KiB_gets_431_and_the_server_lives(served, data):
    status, body = only_reply(exchange(served.port, data(served.port)))
    assert (status, body) == (431, b"request header fields too large\n")
    assert_alive(served)


@pytest.mark.parametrize("data", [
    b"HELLO\r\n\r\n",
    b"GET / HTTP/1.1\r\nBad Field: x\r\n\r\n",
    b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
])
def test_a_broken_head_gets_400_with_its_exact_length(served, data):
    assert only_reply(exchange(served.port, data)) == (400, b"bad request\n")
    assert_alive(served)


def test_a_thread_that_cannot_start_costs_only_its_connection(served):
    served.threadfail_flag.touch()
    assert exchange(served.port, head(served.port, b"\r\n")) == b""
    assert not served.threadfail_flag.exists(), "the thread fault never struck"
    assert_alive(served)


def test_idle_connections_hold_no_thread(served):
    threads = threads_of(served.pid)
    descriptors = descriptors_of(served.pid)
    idle = []
    try:
        for _ in range(2000):
            idle.append(connect(served.port))
        wait_until(lambda: descriptors_of(served.pid) >= descriptors + 2000, "every connection to be accepted")
        assert threads_of(served.pid) < threads + 50
        assert_alive(served)
        idle[0].sendall(head(served.port, b"Connection: close\r\n\r\n"))
        assert idle[0].recv(12) == b"HTTP/1.1 200"
    finally:
        for s in idle:
            s.close()


def test_a_head_not_complete_within_its_deadline_is_closed(served):
    with connect(served.port) as silent, connect(served.port) as unfinished:
        unfinished.sendall(head(served.port))
        for s in (silent, unfinished):
            with contextlib.suppress(ConnectionResetError):
                assert s.recv(1) == b""
    assert_alive(served)
