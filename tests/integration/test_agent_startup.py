"""The agent's start-up: the version option, the identity files in the credential directory,
exit status 1 without an identity, and the signals that end it."""

import os
import re
import signal
import stat
import subprocess

import pytest

from conftest import DEADLINE, wait_until
from support_agent import needs_agent, private_agent

BANNER = "[Main] update_1.2.006"

pytestmark = needs_agent


class Agent:
    """One agent process with its own credential directory, its output in files."""

    def __init__(self, tmp_path, args=(), env=None, wrap=()):
        self.creds = tmp_path / "creds"
        self.err_path = tmp_path / "agent.err"
        self.out_path = tmp_path / "agent.out"
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("DEVICE_", "CORVOS_", "VPS_", "FLASK_"))}
        # Nothing listens there: the agent falls back to polling and keeps retrying.
        environment.update({"CORVOS_CONFIG_DIR": str(self.creds), "VPS_URL": "http://127.0.0.1:9"})
        environment.update(env or {})
        with open(self.err_path, "wb") as err, open(self.out_path, "wb") as out:
            self.process = subprocess.Popen([*wrap, private_agent(tmp_path), *args], env=environment, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL)

    def err(self):
        return self.err_path.read_text()

    def out(self):
        return self.out_path.read_text()

    def wait_for(self, text):
        wait_until(lambda: text in self.err() or self.process.poll() is not None, repr(text))
        assert text in self.err(), self.err()

    def wait(self):
        return self.process.wait(timeout=DEADLINE)

    def stop(self, signum=signal.SIGTERM):
        self.process.send_signal(signum)
        return self.wait()

    def file(self, name):
        return (self.creds / name).read_text()

    def mode(self, name=None):
        return stat.S_IMODE(os.stat(self.creds / name if name else self.creds).st_mode)


@pytest.mark.parametrize("args, prints", [
    (["-v"], True), (["--version", "extra"], True), (["start", "-v"], False), (["--Version"], False),
])
def test_version_option_is_only_the_first_argument(tmp_path, args, prints):
    agent = Agent(tmp_path, args, env={"DEVICE_ID": "pc-1"})
    if prints:
        assert agent.wait() == 0
        assert agent.out() == "corvos_agent 1.0.0\n"
        assert not agent.creds.exists(), "the version option reads and writes no file"
    else:
        agent.wait_for(BANNER)
        assert agent.stop() == 0


def test_first_start_derives_and_saves_the_identity(tmp_path):
    agent = Agent(tmp_path)
    agent.wait_for(BANNER)
    assert agent.stop(signal.SIGINT) == 0
    device_id = agent.file("device.id")
    assert re.fullmatch(r"rpi-[0-9A-F]{12}\n", device_id), device_id
    secret = agent.file("device.key")
    assert re.fullmatch(r"[0-9a-f]{64}\n", secret), secret
    assert (agent.mode(), agent.mode("device.id"), agent.mode("device.key")) == (0o700, 0o644, 0o600)
    log = agent.err()
    assert f"[Main] First boot: DEVICE_ID from MAC: {device_id.strip()}" in log
    assert f"[Main] Device: {device_id.strip()}" in log
    assert "[Main] VPS   : http://127.0.0.1:9" in log
    assert "[Main] Firmware: 0.0.0" in log
    assert "[Main] Received interrupt, shutting down..." in log
    assert secret.strip() not in log
    # Every line but none starts with the time of day in microseconds.
    assert all(re.match(r"\d\d:\d\d:\d\d\.\d{6} \[", line) for line in log.splitlines()), log


@pytest.mark.parametrize("saved, used", [("  pc-ABC123\n", "pc-ABC123"), ("PC-ABC123\n", None), ("junk", None)])
def test_saved_id_is_used_only_in_an_accepted_form(tmp_path, saved, used):
    (tmp_path / "creds").mkdir()
    (tmp_path / "creds" / "device.id").write_text(saved)
    (tmp_path / "creds" / "device.key").write_text("k" * 40)
    agent = Agent(tmp_path)
    agent.wait_for(BANNER)
    assert agent.stop() == 0
    written = agent.file("device.id").strip()
    if used:
        assert written == used
        assert "First boot" not in agent.err()
    else:
        assert written.startswith("rpi-")
    assert agent.file("device.key") == "k" * 40, "a secret of 32 characters or more is kept as it is"
    assert "Received terminated" in agent.err()


def test_environment_identity_is_saved_and_the_secret_never_logged(tmp_path):
    secret = "s3cr&t+with/escapes" * 3
    agent = Agent(tmp_path, env={"DEVICE_ID": "pc-ENV1", "DEVICE_SECRET": secret})
    agent.wait_for("[Poll] Error")
    assert agent.stop() == 0
    assert agent.file("device.id") == "pc-ENV1\n"
    assert not (agent.creds / "device.key").exists()
    assert secret not in agent.err() and "s3cr" not in agent.err()
    assert "[WS] Connecting to ws://127.0.0.1:9/ws/signal/device\n" in agent.err()


def test_no_identity_without_a_hardware_address_exits_1(tmp_path):
    # A network namespace of our own holds only the loopback interface.
    agent = Agent(tmp_path, wrap=("unshare", "-n"))
    assert agent.wait() == 1
    assert "[Main] Cannot determine DEVICE_ID: no network interface with MAC address found" in agent.err()
    assert not (agent.creds / "device.id").exists()
