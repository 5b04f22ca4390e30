"""The appliance's systemd unit for the agent: systemd accepts it, its sandbox leaves writable
everything an update writes, every exit is restarted, and its command line run as systemd runs
it (a clean environment, the unit's mask, its credential directory, SIGTERM to stop) gives a
first boot that makes the identity and a restart that reaches the service with it."""

import os
import pathlib
import re
import shlex
import shutil
import signal
import stat
import subprocess

import pytest

from conftest import DEADLINE, read_text, wait_until
from support_agent import needs_agent, private_agent
from support_devservice import devservice  # noqa: F401 (fixture)

ROOT = pathlib.Path(__file__).resolve().parents[2]
UNIT_FILE = ROOT / "packaging" / "systemd" / "corvos-agent.service"
BANNER = "[Main] update_1.2.006"

# What an update writes, by the agent's setting and its default: inside that folder, or the
# path itself created and replaced (its parent writable), or that and kept across restarts.
UPDATE_WRITES = [
    ("FLASK_DIR", "/opt/corvos/flask", "replaced"),  # created on a first install, rebuilt by a rollback
    ("CORVOS_BACKUP_DIR", "/opt/corvos", "inside"),  # backup_<time> folders
    ("CORVOS_UPDATE_LOCK", "/tmp/corvos_update.lock", "kept"),  # read at the next start
    ("TMPDIR", "/tmp", "inside"),  # the archive and its extraction
    ("CORVOS_CONFIG_DIR", "/etc/corvos", "inside"),  # version.json
]

pytestmark = needs_agent


class Unit:
    """The [Section] key=value settings of a unit file; repeated keys keep every value."""

    def __init__(self, text):
        self.settings = {}
        section = None
        for line in text.splitlines():
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            key, _, value = line.partition("=")
            self.settings.setdefault((section, key.strip()), []).append(value.strip())

    def all(self, key, section="Service"):
        return self.settings.get((section, key), [])

    def get(self, key, default=None, section="Service"):
        values = self.all(key, section)
        assert len(values) <= 1, f"{key}= is set {len(values)} times"
        return values[0] if values else default

    def words(self, key):
        return [word for value in self.all(key) for word in shlex.split(value)]

    def environment(self):
        return dict(assignment.partition("=")[::2] for assignment in self.words("Environment"))

    def program(self):
        command = shlex.split(self.get("ExecStart"))
        assert command[0].startswith("/"), "systemd passes this path as argv[0], the agent's own path"
        return command[0]


@pytest.fixture(scope="module")
def unit():
    return Unit(UNIT_FILE.read_text())


def systemd_tool(*args):
    tool = shutil.which(args[0])
    assert tool, f"{args[0]} is missing: scripts/install-deps test installs systemd"
    return subprocess.run([tool, *args[1:]], capture_output=True, text=True, timeout=DEADLINE)


def seconds(timespan):
    """A systemd time span in seconds, read by systemd itself."""
    shown = systemd_tool("systemd-analyze", "timespan", timespan).stdout
    return int(re.search(r": (\d+)$", shown, re.M).group(1)) / 1e6  # the line in microseconds


def agent_defaults():
    """{setting: default path} as the agent's sources declare them."""
    settings = (ROOT / "agent" / "update_settings.cpp").read_text()
    defaults = dict(re.findall(r'envPath\("(\w+)", "([^"]*)"\)', settings))
    identity = (ROOT / "agent" / "identity.hpp").read_text()
    defaults["CORVOS_CONFIG_DIR"] = re.search(r'kDefaultCredentialDir = "([^"]*)"', identity).group(1)
    return defaults


def under(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def test_systemd_accepts_the_unit(tmp_path, unit):
    # verify wants the programs to exist: the build's agent stands in for the installed one.
    copy = tmp_path / UNIT_FILE.name
    copy.write_text(UNIT_FILE.read_text().replace(unit.program(), os.environ["CORVIA_AGENT"]))
    checked = systemd_tool("systemd-analyze", "verify", "--man=no", str(copy))
    # An unknown or malformed setting is only a warning, ignored when the unit loads.
    assert (checked.returncode, checked.stderr, checked.stdout) == (0, "", "")


def test_every_exit_is_restarted(unit):
    # Status 0 after the agent replaced itself, 1 without an identity (an interface not up yet):
    # both must bring it back, and no rate limit may ever leave it stopped.
    assert unit.get("Restart") == "always"
    assert not unit.all("SuccessExitStatus") and not unit.all("RestartPreventExitStatus")
    assert unit.get("StartLimitIntervalSec", section="Unit") == "0"


def test_sandbox_leaves_writable_what_an_update_writes(unit):
    assert agent_defaults() == {name: default for name, default, _ in UPDATE_WRITES}, \
        "a default of the agent changed: check the unit's sandbox and this table"
    assert unit.get("ProtectSystem") == "strict"
    read_write = [path.lstrip("-") for path in unit.words("ReadWritePaths")]
    kept = [*read_write, *("/etc/" + d for d in unit.words("ConfigurationDirectory")),
            *("/var/lib/" + d for d in unit.words("StateDirectory"))]
    # A private /tmp is writable, and emptied whenever the agent stops.
    private = ["/tmp", "/var/tmp"] if unit.get("PrivateTmp") == "yes" else []
    configured = unit.environment()
    written = [(os.path.dirname(unit.program()), "replaced", "the agent's own executable")]
    for name, default, how in UPDATE_WRITES:
        path = configured.get(name, default)
        written.append((path if how == "inside" else os.path.dirname(path), how, f"{name}={path}"))
    for folder, how, what in written:
        writable = kept if how == "kept" else kept + private
        assert any(under(folder, w) for w in writable), f"{folder} ({what}, {how}) is not in {writable}"
    for entry in read_write:
        assert any(under(folder, entry) for folder, _, _ in written), f"ReadWritePaths={entry} is written by nothing"


class UnitRun:
    """The unit's main command as systemd starts it, with every absolute path the unit names
    moved below `root` so that nothing of this machine is touched."""

    def __init__(self, unit, root, agent):
        self.unit, self.root, self.agent = unit, root, agent
        self.config_dir = self.host("/etc/" + unit.get("ConfigurationDirectory"))
        self.state_dir = self.host("/var/lib/" + unit.get("StateDirectory"))
        self.log_path = root / "journal.txt"
        self.process = None

    def host(self, path):
        return self.root / path.lstrip("/")

    def env_file(self):
        name = self.unit.get("EnvironmentFile")
        assert name.startswith("-"), "optional: a device without settings of its own must start"
        path = self.host(name[1:])
        assert path.parent == self.config_dir, "settings may carry secrets: keep them in the private folder"
        return path

    def prepare(self, settings):
        """The unit's directories with their modes, as systemd sets them at every start, and the
        operator's settings file."""
        for folder, mode in ((self.config_dir, "ConfigurationDirectoryMode"), (self.state_dir, "StateDirectoryMode")):
            folder.mkdir(parents=True, exist_ok=True)
            folder.chmod(int(self.unit.get(mode, "0755"), 8))
        self.env_file().write_text("".join(f"{name}={value}\n" for name, value in settings.items()))

    def environment(self):
        path = systemd_tool("systemd-path", "search-binaries-default").stdout.strip()
        env = {"PATH": path, "CONFIGURATION_DIRECTORY": str(self.config_dir), "STATE_DIRECTORY": str(self.state_dir)}
        env.update({name: str(self.host(value)) if value.startswith("/") else value
                    for name, value in self.unit.environment().items()})
        env.update(line.split("=", 1) for line in self.env_file().read_text().splitlines())
        # The one departure: the credential directory below root instead of /etc.
        env["CORVOS_CONFIG_DIR"] = str(self.config_dir)
        # The sanitizer builds' settings belong to the test run, not to the unit.
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        return env

    def start(self, settings):
        assert self.unit.get("User") is None, "started as this test's user, root under ctest"
        self.prepare(settings)
        with open(self.log_path, "wb") as journal:
            # Its own process group, the unit's control group: the stop signal goes to all of it.
            self.process = subprocess.Popen(
                [self.agent], env=self.environment(), umask=int(self.unit.get("UMask", "0022"), 8),
                cwd=self.unit.get("WorkingDirectory", "/"), stdin=subprocess.DEVNULL, stdout=journal,
                stderr=subprocess.STDOUT, start_new_session=True)

    def log(self):
        return read_text(self.log_path)

    def wait_for(self, text):
        wait_until(lambda: text in self.log() or self.process.poll() is not None, repr(text))
        assert text in self.log(), self.log()

    def stop(self):
        """`systemctl stop`: SIGTERM to the group, then SIGKILL once TimeoutStopSec has passed."""
        os.killpg(self.process.pid, signal.SIGTERM)
        try:
            status = self.process.wait(timeout=seconds(self.unit.get("TimeoutStopSec", "90s")))
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise AssertionError(f"still running after TimeoutStopSec:\n{self.log()}") from None
        assert status == 0, self.log()
        assert "[Main] Received terminated, shutting down..." in self.log()

    def mode(self, name=None):
        return stat.S_IMODE(os.stat(self.config_dir / name if name else self.config_dir).st_mode)

    def identity(self):
        return tuple((self.config_dir / name).read_text().strip() for name in ("device.id", "device.key"))


def test_first_boot_makes_the_identity_and_a_restart_reaches_the_service(tmp_path, unit, devservice):  # noqa: F811
    devservice.reset()
    run = UnitRun(unit, tmp_path / "root", private_agent(tmp_path))
    settings = {"VPS_URL": devservice.origin}

    run.start(settings)
    run.wait_for(BANNER)
    run.stop()
    device_id, secret = run.identity()
    assert re.fullmatch(r"rpi-[0-9A-F]{12}", device_id) and re.fullmatch(r"[0-9a-f]{64}", secret)
    assert (run.mode(), run.mode("device.id"), run.mode("device.key")) == (0o700, 0o644, 0o600)
    assert f"[Main] First boot: DEVICE_ID from MAC: {device_id}" in run.log()

    # The service learns the device, as at the appliance's registration; systemd starts it again.
    status, answer = devservice.call("POST", "/__test__/devices", {"device_id": device_id, "device_secret": secret})
    assert status == 200, answer
    run.start(settings)
    run.wait_for("[WS] Connected!")
    status, answer = devservice.call("GET", "/__test__/signal/sockets")
    assert status == 200, answer
    assert [s["device_id"] for s in answer["sockets"] if s["open"]] == [device_id]
    run.stop()
    assert run.identity() == (device_id, secret)
    assert "First boot" not in run.log() and secret not in run.log()
