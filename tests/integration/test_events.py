"""Change events: "changed" first, then pings; one "changed" per direct change; streams end with
their clients."""

import os
import shutil
from urllib.parse import quote

import pytest

from conftest import RawResponse, assert_text_error, running, wait_until

CHANGED = "changed"
PING = "ping"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("events")
    root = base / "share"
    root.mkdir()
    with running(base, folder=root) as launcher:
        launcher.root = root
        yield launcher


@pytest.fixture
def folder(served, request):
    path = served.root / request.node.name.split("[")[0]
    (path / "child").mkdir(parents=True)
    (path / "child" / "inner.txt").write_text("v1")
    (path / "a.txt").write_text("a")
    return path


class Events:
    def __init__(self, served, path):
        self.response = RawResponse(served.port, "/api/events?path=" + quote(path, safe=""))
        self.buffer = b""

    def next(self):
        while b"\n\n" not in self.buffer:
            piece = self.response.read_piece()
            assert piece, "event stream ended"
            self.buffer += piece
        event, self.buffer = self.buffer.split(b"\n\n", 1)
        assert event.startswith(b"data: "), event
        return event[len(b"data: "):].decode()

    def after_change(self):
        """Events from now until a "changed" has been followed by two pings."""
        seen = []
        while CHANGED not in seen or seen[-2:] != [PING, PING]:
            seen.append(self.next())
            assert len(seen) < 20, seen
        return seen

    def close(self):
        self.response.close()


@pytest.fixture
def events(served):
    opened = []

    def open_stream(path):
        stream = Events(served, path)
        opened.append(stream)
        return stream

    yield open_stream
    for stream in opened:
        stream.close()


def settled(stream):
    assert stream.next() == CHANGED
    assert stream.next() == PING


def one_change(seen):
    """Pings, exactly one "changed", then the two pings that ended the watch."""
    return seen.count(CHANGED) == 1 and set(seen) == {CHANGED, PING}


def test_stream_headers_and_first_events(served, folder, events):
    stream = events(folder.name)
    head = stream.response
    assert head.status == 200
    assert head.headers.get("Content-Type") == "text/event-stream"
    assert head.headers.get("Cache-Control") == "no-cache"
    assert head.headers.get("X-Accel-Buffering") == "no"
    assert [stream.next() for _ in range(4)] == [CHANGED, PING, PING, PING]


def test_new_file_gives_one_change(folder, events):
    stream = events(folder.name)
    settled(stream)
    (folder / "new.txt").open("x").close()
    assert one_change(stream.after_change())


def test_removed_then_recreated_folder(served, folder, events):
    stream = events(folder.name)
    settled(stream)
    # Moved away in one step, so no tick sees it half emptied.
    gone = served.root.parent / f"removed-{folder.name}"
    folder.rename(gone)
    shutil.rmtree(gone)
    assert one_change(stream.after_change())
    folder.mkdir()
    assert one_change(stream.after_change())


def test_content_change_deeper_down_is_not_seen(folder, events):
    stream = events(folder.name)
    settled(stream)
    inner = folder / "child" / "inner.txt"
    inner.write_text("v2 is longer")
    assert [stream.next() for _ in range(3)] == [PING, PING, PING]


def test_outside_path_is_refused(served):
    assert_text_error(served.get("/api/events?path=..%2Fx"), 403, "forbidden")


def socket_count(pid):
    fd_dir = f"/proc/{pid}/fd"
    count = 0
    for fd in os.listdir(fd_dir):
        try:
            count += os.readlink(f"{fd_dir}/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def test_streams_end_when_clients_leave(served, folder, events):
    streams = [events(folder.name) for _ in range(3)]
    for stream in streams:
        settled(stream)
    with_streams = socket_count(served.pid)
    for stream in streams:
        stream.close()
    wait_until(lambda: socket_count(served.pid) <= with_streams - len(streams),
               "the launcher to close the streams' connections")
    assert served.get("/api/list?path=").status == 200
