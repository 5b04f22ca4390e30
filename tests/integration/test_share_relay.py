"""The agent's shared-link relay against the devservice and a stand-in local application: the
local GET by token, the size announcement, 8 MiB chunks by offset over three workers, the
end-of-file marker on every path, and the log lines that tell each relay's story."""

import re
from urllib.parse import quote_plus

import pytest

from conftest import refused_port
from support_agent import RunningAgent, devservice, needs_agent, queue, service  # noqa: F401
from support_share import CHUNK, ROUTE, Served, app, chunks_of, transfer  # noqa: F401 (fixture)

pytestmark = needs_agent

TOKEN = "Sh4re-t0ken/with+odd&chars \u00e9"
REQUEST_ID = "5e1f0c2a-77d4-4b9e-9a51-0c3d2e1f4a6b"
SHOWN = "req=5e1f0c2a"
UPLOAD = "/api/share/upload_chunk_bin"


def relay(service, token=TOKEN):
    """Asks the device for the shared file; the devservice's record once the marker is in."""
    queue(service, {"type": "share_download_request",
                    "payload": {"token": token, "request_id": REQUEST_ID, "chunk_size": 1024, "num_streams": 9}})
    return transfer(service, REQUEST_ID)


def sent(service, record):
    """(sizes announced, chunks as (offset, length, CRC-32) by offset) of a relay that ended with
    exactly one marker, after every other upload and with an empty body."""
    uploads = record["uploads"]
    assert [u["eof"] for u in uploads] == [False] * (len(uploads) - 1) + [True], uploads
    assert uploads[-1]["length"] == 0
    sizes = [u["file_size"] for u in uploads if u["file_size"] is not None]
    if sizes:
        assert uploads[0]["file_size"] is not None, "the size comes before any chunk"
    for seen in service.requests(UPLOAD):
        headers = seen["headers"]
        assert headers["content-type"] == "application/octet-stream"
        assert headers["x-request-id"] == REQUEST_ID
        assert "content-length" in headers and "transfer-encoding" not in headers
        assert not any(name.startswith("device") for name in headers)
    return sizes, sorted((u["offset"], u["length"], u["crc32"]) for u in uploads if u["offset"] is not None)


def assert_token_kept_out(agent):
    log = agent.log()
    assert TOKEN not in log and quote_plus(TOKEN) not in log


FILES = [
    # served, Content-Length logged, summary, progress lines
    (Served(size=2 * CHUNK), 16777216, "2 chunks, 16.0 MB total", []),
    (Served(size=0), 0, "0 chunks, 0.0 MB total", []),
    (Served(size=CHUNK + 5, chunked=True), -1, "2 chunks, 8.0 MB total", []),
    (Served(size=9 * CHUNK + 1000), 75498472, "10 chunks, 72.0 MB total",
     ["5 chunks, 40.0 MB queued", "10 chunks, 72.0 MB queued"]),
]


@pytest.mark.parametrize("served, length, summary, progress", FILES,
                         ids=["16MiB-exactly", "empty", "no-content-length", "10-chunks"])
def test_relay_uploads_every_chunk_by_offset_then_the_marker(tmp_path, service, app, served, length, summary,
                                                            progress):
    app.files[TOKEN] = served
    agent = RunningAgent(tmp_path, service.origin, flask_url=app.url)
    try:
        record = relay(service)
        agent.wait_for(f"[Share] Relay complete for {SHOWN}: {summary}\n")
        sizes, chunks = sent(service, record)
        assert sizes == ([served.size] if served.size and not served.chunked else [])
        assert chunks == chunks_of(served.size)
        assert {u["status"] for u in record["uploads"]} == {200}
        log = agent.log()
        assert f"[Share] Flask OK, Content-Length={length}, parallel upload (3 workers, 8MB chunks)\n" in log
        assert re.findall(r"\[Share\] Relay read progress: (.*)\n", log) == progress
        assert app.seen == [(ROUTE, TOKEN)]
    finally:
        agent.stop()
    assert_token_kept_out(agent)


def test_a_failed_chunk_stops_the_reading_and_the_marker_still_follows(tmp_path, service, app):
    app.files[TOKEN] = Served(size=40 * CHUNK)
    reason = "disk full " + "x" * 600
    status, answer = service.call("POST", "/__test__/share/faults", {"offset": CHUNK, "status": 500, "text": reason})
    assert status == 200, answer
    agent = RunningAgent(tmp_path, service.origin, flask_url=app.url)
    try:
        record = relay(service)
        agent.wait_for(f"[Share] Relay FAILED for {SHOWN} at ")
        error = re.escape("upload_chunk_bin status 500: " + reason[:512]) + "\n"
        log = agent.log()
        assert re.search(r"\[Share\] Worker [012]: chunk 1 \(offset=8388608, 8388608 bytes\) failed: " + error, log), log
        failed = re.search(rf"\[Share\] Relay FAILED for {SHOWN} at (\d+)\.0 MB: " + error, log)
        assert failed, log
        assert "Relay complete" not in log
        sent(service, record)
        assert [u["status"] for u in record["uploads"] if u["offset"] == CHUNK] == [500], "no retry"
        # The reading stops at the next chunk boundary, within the queue's reach of the failure.
        assert int(failed.group(1)) < 160
    finally:
        agent.stop()


ENDINGS = [
    # FLASK_URL, what the application serves, the relay's line, requests the application sees
    ("{app}", Served(size=1000), f"[Share] Relay complete for {SHOWN}: 1 chunks, 0.0 MB total", 1),
    ("{app}/", Served(size=1000), f"[Share] Relay complete for {SHOWN}: 1 chunks, 0.0 MB total", 1),
    ("{app}///", Served(size=1000), f"[Share] Relay complete for {SHOWN}: 1 chunks, 0.0 MB total", 1),
    ("{app}", Served(status=404, body="no share for token " + TOKEN),
     '[Share] Flask returned status 404: "no share for token <token>"', 1),
    ("{host}", Served(size=1000), '[Share] Flask request build error: parse "127.0.0.1:{port}' + ROUTE +
     '": missing protocol scheme', 0),
    ("http://127.0.0.1:{closed}/", Served(size=1000),
     '[Share] Flask GET error: Get "http://127.0.0.1:{closed}' + ROUTE + '": ', 0),
]


@pytest.mark.parametrize("flask_url, served, line, requests", ENDINGS,
                         ids=["bare", "slash", "slashes", "not-found", "unbuildable", "refused"])
def test_every_ending_sends_the_marker(tmp_path, service, app, flask_url, served, line, requests):
    app.files[TOKEN] = served
    port = app.url.rsplit(":", 1)[1]
    names = {"app": app.url, "host": "127.0.0.1:" + port, "port": port, "closed": refused_port()}
    agent = RunningAgent(tmp_path, service.origin, flask_url=flask_url.format(**names))
    try:
        record = relay(service)
        agent.wait_for(line.format(**names))
        sizes, chunks = sent(service, record)
        assert app.seen == [(ROUTE, TOKEN)] * requests
        if served.status != 200 or requests == 0:
            assert record["uploads"] == [record["uploads"][-1]], "the marker only"
            assert "Relay complete" not in agent.log() and "Relay FAILED" not in agent.log()
        else:
            assert (sizes, chunks) == ([1000], chunks_of(1000))
    finally:
        agent.stop()
    assert_token_kept_out(agent)
