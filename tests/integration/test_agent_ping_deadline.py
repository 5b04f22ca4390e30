"""A service that stops answering pings loses the connection 60 s after the last pong, even
while data frames keep going both ways: only pongs move the read deadline. (The 60 s are the
protocol's own; this file runs beside the others.)"""

import time

import pytest

from conftest import wait_until
from support_agent import SEND_PROBE, RunningAgent, devservice, needs_agent, open_sockets, queue, service  # noqa: F401

pytestmark = [needs_agent, pytest.mark.skipif(not SEND_PROBE, reason="CORVIA_AGENT_SEND_PROBE is not set")]


def test_connection_ends_a_minute_after_the_last_pong(tmp_path, service):  # noqa: F811
    service.call("POST", "/__test__/signal/pings", {"answer": False})
    agent = RunningAgent(tmp_path, service.origin, program=SEND_PROBE)
    try:
        agent.wait_for("[WS] Connected!")
        connected = time.monotonic()
        # Data frames keep coming; they must not count as signs of life.
        while "[WS] Disconnected" not in agent.log() and time.monotonic() - connected < 100:
            queue(service, {"type": "keepalive-probe"})
            assert agent.send("keepalive-reply") == "ok"
            time.sleep(5)
        agent.wait_for("[WS] Disconnected: read: i/o timeout")
        assert time.monotonic() - connected >= 55
        status, sockets = service.call("GET", "/__test__/signal/sockets")
        assert sockets["sockets"][0]["pings"] >= 1, sockets
        assert agent.log().count('[Signal] Received type="keepalive-probe"') >= 10
        assert agent.log().count('[WS] Sent type="keepalive-reply"') >= 10
        wait_until(lambda: not open_sockets(service), "the service to see the socket closed")
    finally:
        agent.stop()
