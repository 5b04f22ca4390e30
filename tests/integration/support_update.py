"""A fake appliance for the agent's self-update: the local application's folder, backup and
temporary folders and the lock file under a test's folder; stand-ins for systemctl, pkill and
python3 first on PATH that record their calls; a tiny application answering on 127.0.0.1:5000
(the fixed address of the health check, so each test file runs in a network namespace of its
own); release archives built with zipfile; and the devservice's firmware hooks."""

import hashlib
import http.client
import io
import json
import os
import signal
import socket
import stat
import zipfile

import pytest

from conftest import DEADLINE, read_text, wait_until
from support_agent import DEVICE_ID, SECRET, RunningAgent, queue

APP_PORT = 5000
OLD_TREE = {
    "app.py": None,  # the application itself, written by Appliance.app_source
    "templates/index.html": b"<h1>old</h1>\n",
    "static/app.js": b"console.log('old')\n",
    "data/keep.txt": b"the release does not carry this\n",
}
TERMINAL = ("success", "failed", "rolled_back")

# The application: answers every GET with its status and name, notes each request, writes its
# pid file once it listens and removes it on SIGTERM after closing the socket.
APP_TEMPLATE = '''\
import http.server, os, signal, threading
NAME, STATUS, HANG = {name!r}, {status}, {hang}
PID_FILE, SEEN = {pid_file!r}, {seen!r}

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(SEEN, "a") as seen:
            seen.write(NAME + "\\n")
        if HANG:
            threading.Event().wait()
        body = NAME.encode()
        self.send_response(STATUS)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", {port}), Handler)
server.daemon_threads = True

def stop(*_):
    server.socket.close()
    os.unlink(PID_FILE)
    os._exit(0)

signal.signal(signal.SIGTERM, stop)
with open(PID_FILE + ".partial", "w") as out:
    out.write(str(os.getpid()))
os.replace(PID_FILE + ".partial", PID_FILE)
server.serve_forever()
'''

# Stops the application the way the service manager would: SIGTERM, then wait until it is gone.
STOP_APP = '''#!/bin/sh
[ -f "{pid_file}" ] || exit 1
kill "$(cat "{pid_file}")" 2>/dev/null
i=0
while [ -f "{pid_file}" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done
exit 0
'''

# Starts it in the background as the service manager would; like an active unit, a running
# application is left as it is.
START_APP = '''#!/bin/sh
[ -f "{pid_file}" ] && exit 0
cd "{flask}" && exec /usr/bin/python3 app.py </dev/null >/dev/null 2>&1 &
exit 0
'''

SYSTEMCTL_UP = '''#!/bin/sh
echo "systemctl $*" >> "{calls}"
[ "$2" = corvos-flask ] || exit 5
case "$1" in
  stop) "{stop_app}"; exit 0 ;;
  start) exec "{start_app}" ;;
esac
exit 1
'''

SYSTEMCTL_DOWN = '''#!/bin/sh
echo "systemctl $*" >> "{calls}"
echo "System has not been booted with systemd as init system" >&2
exit 1
'''

PKILL = '''#!/bin/sh
echo "pkill $*" >> "{calls}"
exec "{stop_app}"
'''

PYTHON3 = '''#!/bin/sh
echo "python3 $* (in $PWD)" >> "{calls}"
exec /usr/bin/python3 "$@"
'''


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def build_zip(entries):
    """A zip of (name, data) or (ZipInfo, data) entries, in order."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return out.getvalue()


def entry(name, data=b"", mode=0o644, kind=stat.S_IFREG):
    """A zip entry with Unix file type and permission bits."""
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (kind | mode) << 16
    return info, data


def snapshot(root):
    """{relative path: bytes, or "dir", or ("link", target), or ("other", mode)} below root."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            relative = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                tree[relative] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                tree[relative] = "dir"
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    tree[relative] = f.read()
            else:
                tree[relative] = ("other", stat.S_IFMT(info.st_mode))
    return tree


def app_answer():
    """The body of the application's answer on port 5000, or None when nothing answers."""
    connection = http.client.HTTPConnection("127.0.0.1", APP_PORT, timeout=2)
    try:
        connection.request("GET", "/")
        return connection.getresponse().read().decode()
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()


class Appliance:
    """The appliance's folders and programs below `base`; the application starts as "old"."""

    def __init__(self, base, systemctl=True, flask=None, installed=None, old_app=True):
        self.base = base
        self.flask = flask or base / "flask"
        self.backups = base / "backups"
        self.tmp = base / "tmp"
        self.lock = base / "update.lock"
        self.bin = base / "bin"
        self.calls_file = base / "calls.txt"
        self.pid_file = base / "app.pid"
        self.seen_file = base / "app_seen.txt"
        self.creds = base / "creds"
        for folder in (self.tmp, self.bin, self.creds):
            folder.mkdir(parents=True, exist_ok=True)
        if installed:
            (self.creds / "version.json").write_text(json.dumps({"version": installed}))
        self.write_programs(systemctl)
        if old_app:
            self.install(OLD_TREE, self.app_source("old"))
            self.start_app()
        self.original = snapshot(self.flask) if self.flask.exists() else None

    def app_source(self, name, status=200, hang=False):
        return APP_TEMPLATE.format(name=name, status=status, hang=hang, pid_file=str(self.pid_file),
                                   seen=str(self.seen_file), port=APP_PORT).encode()

    def install(self, tree, app):
        for relative, data in tree.items():
            path = self.flask / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(app if data is None else data)

    def write_programs(self, systemctl_up):
        stop_app, start_app = self.base / "stop-app", self.base / "start-app"
        values = {"calls": self.calls_file, "pid_file": self.pid_file, "flask": self.flask, "stop_app": stop_app,
                  "start_app": start_app}
        scripts = {stop_app: STOP_APP, start_app: START_APP,
                   self.bin / "systemctl": SYSTEMCTL_UP if systemctl_up else SYSTEMCTL_DOWN,
                   self.bin / "pkill": PKILL, self.bin / "python3": PYTHON3}
        for path, text in scripts.items():
            path.write_text(text.format(**values))
            path.chmod(0o755)

    def start_app(self):
        os.system(str(self.base / "start-app"))
        wait_until(lambda: app_answer() == "old", "the old application to answer")

    def stop_app(self):
        """Ends whatever application runs, however it was started."""
        if self.pid_file.exists():
            os.system(str(self.base / "stop-app"))
        wait_until(lambda: app_answer() is None, "port 5000 to be free")

    def calls(self):
        return read_text(self.calls_file).splitlines()

    def env(self):
        return {"FLASK_DIR": str(self.flask), "CORVOS_BACKUP_DIR": str(self.backups),
                "CORVOS_UPDATE_LOCK": str(self.lock), "TMPDIR": str(self.tmp),
                "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"}

    def start_agent(self, service):
        agent = RunningAgent(self.base, service.origin, extra_env=self.env())
        agent.wait_for("[WS] Connected!")
        return agent

    def wait_settled(self):
        """Once the update has taken away its archive, extraction and lock (after its last report)."""
        wait_until(lambda: not self.lock.exists() and not list(self.tmp.iterdir()), "the update to clean up")

    def backup_dirs(self):
        return sorted(self.backups.glob("backup_*")) if self.backups.exists() else []

    def release(self, version, app_name="new", app_status=200, hang=False, layout="flask/", agent=None,
                extra=()):
        """A release archive: the application and static files under `layout`, an agent when given."""
        entries = [(layout + "app.py", self.app_source(app_name, app_status, hang)),
                   (layout + "static/app.js", b"console.log('new')\n"),
                   (layout + "static/new.css", b"body {}\n"),
                   *extra]
        if agent is not None:
            entries.append(("agent/corvos_agent", agent))
        return build_zip(entries)


@pytest.fixture
def port_5000():
    """Port 5000 must be ours: ctest runs these files in network namespaces of their own."""
    with socket.socket() as probe:
        # As the application binds it: connections of an earlier one waiting out TIME_WAIT do not count.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", APP_PORT))
        except OSError:
            pytest.skip("127.0.0.1:5000 is taken; run these tests through ctest (own network namespace)")


@pytest.fixture
def appliance_factory(tmp_path, port_5000):
    made = []

    def make(**kwargs):
        appliance = Appliance(tmp_path, **kwargs)
        made.append(appliance)
        return appliance

    yield make
    for appliance in made:
        appliance.stop_app()


# --- the devservice's firmware hooks ---------------------------------------------------------

def publish(service, tmp_path, version, data):
    path = tmp_path / f"release-{version}.zip"
    path.write_bytes(data)
    status, answer = service.call("POST", "/__test__/firmware/releases", {"version": version, "path": str(path)})
    assert status == 200, answer


def reports(service):
    status, answer = service.call("GET", f"/__test__/firmware/reports?device_id={DEVICE_ID}")
    assert status == 200, answer
    return [(r["status"], r.get("error_message")) for r in answer["reports"]]


def hold(service, report_status):
    status, answer = service.call("POST", "/__test__/firmware/hold", {"status": report_status})
    assert status == 200, answer


def release_held(service):
    status, answer = service.call("POST", "/__test__/firmware/release")
    assert status == 200, answer


def offer(service, version, sha=None, download_url=None, includes_agent=False):
    payload = {"version": version, "includes_agent": includes_agent, "changelog": "notes"}
    if sha is not None:
        payload["sha256"] = sha
    if download_url is not None:
        payload["download_url"] = download_url
    queue(service, {"type": "update_available", "payload": payload})


def wait_outcome(service, agent, timeout=60):
    """The reports once the last one ends the update."""
    def ended():
        seen = reports(service)
        return seen if seen and seen[-1][0] in TERMINAL else None
    try:
        return wait_until(ended, "the update's outcome", timeout=timeout)
    except AssertionError:
        raise AssertionError(f"reports: {reports(service)}\n{agent.log()[-4000:]}") from None


def assert_no_secret(agent):
    log = agent.log()
    assert SECRET not in log and "a%26b" not in log, log


def killed(agent):
    agent.process.send_signal(signal.SIGKILL)
    agent.process.wait(timeout=DEADLINE)
    assert_no_secret(agent)
