"""The real agent against the devservice for integration tests: a registered device, the agent
process with its log, and the devservice's signalling hooks."""

import os
import signal
import subprocess

import pytest

from conftest import DEADLINE, wait_until
from support_devservice import devservice  # noqa: F401 (fixture)

AGENT = os.environ.get("CORVIA_AGENT", "")
DEVICE_ID = "pc-SIGNAL1"
SECRET = "a&b+c/d e" + "0" * 40

needs_agent = pytest.mark.skipif(not AGENT, reason="CORVIA_AGENT (the agent binary) is not set")


def private_agent(tmp_path):
    """The agent under a path of this test's own: a launcher starting in a test beside this one
    reaps every agent running under the launcher's folder as a stray of an earlier run."""
    link = tmp_path / "corvos_agent"
    if not link.exists():
        link.symlink_to(AGENT)
    return str(link)


class RunningAgent:
    def __init__(self, tmp_path, origin, flask_url=None):
        self.log_path = tmp_path / "agent.err"
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DEVICE_", "CORVOS_", "VPS_", "FLASK_"))}
        env.update({"CORVOS_CONFIG_DIR": str(tmp_path / "creds"), "VPS_URL": origin, "DEVICE_ID": DEVICE_ID,
                    "DEVICE_SECRET": SECRET,
                    # The devservice records every request, so it stands in for the local application too.
                    "FLASK_URL": flask_url or origin + "/"})
        with open(self.log_path, "wb") as err:
            self.process = subprocess.Popen([private_agent(tmp_path)], env=env, stdout=subprocess.DEVNULL, stderr=err,
                                            stdin=subprocess.DEVNULL)

    def log(self):
        return self.log_path.read_text()

    def wait_for(self, text, count=1, timeout=DEADLINE):
        wait_until(lambda: self.log().count(text) >= count or self.process.poll() is not None, repr(text),
                   timeout=timeout)
        assert self.log().count(text) >= count, self.log()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        assert self.process.wait(timeout=DEADLINE) == 0
        assert SECRET not in self.log() and "a%26b" not in self.log()


@pytest.fixture
def service(devservice):  # noqa: F811
    devservice.reset()
    status, answer = devservice.call("POST", "/__test__/devices", {"device_id": DEVICE_ID, "device_secret": SECRET})
    assert status == 200, answer
    return devservice


def queue(service, *messages):
    status, answer = service.call("POST", "/__test__/signal/queue", {"device_id": DEVICE_ID, "messages": list(messages)})
    assert status == 200, answer


def open_sockets(service):
    status, answer = service.call("GET", "/__test__/signal/sockets")
    assert status == 200, answer
    return [s for s in answer["sockets"] if s["device_id"] == DEVICE_ID and s["open"]]
