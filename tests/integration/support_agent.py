"""The real agent against the devservice for integration tests: a registered device, the agent
process with its log, and the devservice's signalling hooks."""

import os
import signal
import subprocess

import pytest

from conftest import DEADLINE, wait_until
from support_devservice import devservice  # noqa: F401 (fixture)

AGENT = os.environ.get("CORVIA_AGENT", "")
SEND_PROBE = os.environ.get("CORVIA_AGENT_SEND_PROBE", "")
DEVICE_ID = "pc-SIGNAL1"
SECRET = "a&b+c/d e" + "0" * 40

needs_agent = pytest.mark.skipif(not AGENT, reason="CORVIA_AGENT (the agent binary) is not set")


def private_agent(tmp_path, program=AGENT):
    """The agent under a path of this test's own: a launcher starting in a test beside this one
    reaps every agent running under the launcher's folder as a stray of an earlier run."""
    link = tmp_path / os.path.basename(program)
    if not link.exists():
        link.symlink_to(program)
    return str(link)


class RunningAgent:
    """The agent process; with `program=SEND_PROBE`, the Agent inside the send probe, whose
    `send` makes it send a signalling message."""

    def __init__(self, tmp_path, origin, flask_url=None, program=AGENT, extra_env=None):
        self.log_path = tmp_path / "agent.err"
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DEVICE_", "CORVOS_", "VPS_", "FLASK_"))}
        env.update({"CORVOS_CONFIG_DIR": str(tmp_path / "creds"), "VPS_URL": origin, "DEVICE_ID": DEVICE_ID,
                    "DEVICE_SECRET": SECRET,
                    # The devservice records every request, so it stands in for the local application too.
                    "FLASK_URL": flask_url or origin + "/"})
        env.update(extra_env or {})
        with open(self.log_path, "wb") as err:
            probe = program == SEND_PROBE
            self.process = subprocess.Popen([private_agent(tmp_path, program)], env=env, stderr=err, text=True,
                                            stdout=subprocess.PIPE if probe else subprocess.DEVNULL,
                                            stdin=subprocess.PIPE if probe else subprocess.DEVNULL)

    def send(self, message_type, req_id=""):
        """Sends through the Agent's send function; "ok" or "error: …"."""
        self.process.stdin.write(f"{message_type} {req_id}\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def log(self):
        return self.log_path.read_text()

    def wait_for(self, text, count=1, timeout=DEADLINE):
        wait_until(lambda: self.log().count(text) >= count or self.process.poll() is not None, repr(text),
                   timeout=timeout)
        assert self.log().count(text) >= count, self.log()

    def stop(self):
        if self.process.stdin:
            self.process.stdin.close()  # the probe's way out
        else:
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
