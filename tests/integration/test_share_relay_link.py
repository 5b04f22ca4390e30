"""The devservice's public share link with the real agent behind it: the browser's answer is the
file in offset order (announced length or chunked), named after the shared file; a relay that
fails midway cuts the browser's download instead of ending it; a device that never answers is
given up after the link's wait."""

import pytest

from conftest import RawResponse, request
from support_agent import DEVICE_ID, RunningAgent, devservice, needs_agent, service  # noqa: F401
from support_share import CHUNK, Served, app, pattern  # noqa: F401 (fixture)

pytestmark = needs_agent

NAME = "Ferien \u00fc.bin"


def make_share(service, served=None, app=None, wait=20):
    status, share = service.call("POST", "/__test__/share",
                                 {"device_id": DEVICE_ID, "path": "Photos/" + NAME, "device_wait": wait})
    assert status == 200, share
    if app is not None:
        app.files[share["token"]] = served
    return share


@pytest.mark.parametrize("served, length", [(Served(size=2 * CHUNK + 3), str(2 * CHUNK + 3)),
                                            (Served(size=CHUNK + 3, chunked=True), None)],
                         ids=["announced", "chunked"])
def test_link_streams_the_relayed_file_in_order(tmp_path, service, app, served, length):
    share = make_share(service, served, app)
    agent = RunningAgent(tmp_path, service.origin, flask_url=app.url)
    try:
        reply = RawResponse(service.port, share["url"])
        body, ended = reply.read_body()
        reply.close()
        assert (reply.status, ended) == (200, True)
        assert body == pattern(0, served.size)
        assert reply.headers.get("Content-Length") == length
        assert reply.headers["Content-Disposition"] == \
            "attachment; filename=\"Ferien _.bin\"; filename*=UTF-8''Ferien%20%C3%BC.bin"
    finally:
        agent.stop()
    assert share["token"] not in agent.log()


def test_a_failed_relay_cuts_the_download(tmp_path, service, app):
    share = make_share(service, Served(size=3 * CHUNK), app)
    status, answer = service.call("POST", "/__test__/share/faults", {"offset": CHUNK, "status": 500, "text": "no"})
    assert status == 200, answer
    agent = RunningAgent(tmp_path, service.origin, flask_url=app.url)
    try:
        reply = RawResponse(service.port, share["url"])
        body, ended = reply.read_body()
        reply.close()
        assert (reply.status, ended) == (200, False), "cut short, never ended as if whole"
        assert body == pattern(0, CHUNK)
        agent.wait_for("[Share] Relay FAILED for req=")
    finally:
        agent.stop()


def test_link_gives_up_on_a_silent_device_and_refuses_unknown_tokens(service):
    share = make_share(service, wait=0.5)
    assert request(service.port, "GET", share["url"]).status == 504
    status, answer = service.call("GET", "/__test__/share/transfers")
    assert [t["outcome"] for t in answer["transfers"]] == ["no answer"]
    assert request(service.port, "GET", "/s/" + share["token"] + "x").status == 404
