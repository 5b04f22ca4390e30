"""The test peer (our stack answering offers over HTTP) for interop tests, inside the test's
network namespace: ICE on 10.231.0.1, its control endpoint on 127.0.0.1."""

import json
import os
import subprocess
import time
import urllib.request

import pytest

PEER = os.environ.get("CORVIA_TEST_PEER", "")
OUR_ADDRESS = "10.231.0.1"
THEIR_ADDRESS = "10.231.0.2"
DEADLINE = 30

needs_netns = pytest.mark.skipif(os.environ.get("CORVIA_IN_NETNS") != "1" or not PEER,
                                 reason="runs inside run-in-netns with CORVIA_TEST_PEER set")


def wait_until(condition, what, timeout=DEADLINE, every=0.05):
    limit = time.monotonic() + timeout
    while time.monotonic() < limit:
        value = condition()
        if value:
            return value
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what}")


class TestPeer:
    def __init__(self, tmp_path):
        port_file = tmp_path / "peer.port"
        self.log = open(tmp_path / "peer.log", "wb")
        self.process = subprocess.Popen([PEER, "--port-file", str(port_file), "--address", OUR_ADDRESS],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(port_file.exists, "the test peer to listen")
        self.url = f"http://127.0.0.1:{port_file.read_text().strip()}"

    def call(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method)
        try:
            with urllib.request.urlopen(request, timeout=DEADLINE) as reply:
                return reply.status, json.loads(reply.read() or b"{}")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"{}")

    def stats(self):
        status, answer = self.call("GET", "/stats")
        assert status == 200, answer
        return answer

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


@pytest.fixture
def test_peer(tmp_path):
    peer = TestPeer(tmp_path)
    yield peer
    alive = peer.process.poll() is None
    peer.stop()
    assert alive, "the test peer died"
