"""corvia-service as people run it: settings from a file and flags, refusals of settings that
cannot work, test hooks only on request, HTTPS with a certificate of its own, and its systemd
unit."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import pathlib
import re
import shlex
import shutil
import ssl
import stat
import subprocess
import sys
import time
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = ROOT / "service" / "corvia-service"
EXAMPLE = ROOT / "service" / "config.example.toml"
UNIT_FILE = ROOT / "packaging" / "systemd" / "corvia-service.service"
DEADLINE = 30.0

sys.path.insert(0, str(ROOT / "service"))
import config  # noqa: E402
import web_sessions  # noqa: E402


def wait_until(condition, what):
    end = time.monotonic() + DEADLINE
    while not (value := condition()):
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)
    return value


def run(args, **kwargs):
    return subprocess.run(["/usr/bin/python3", str(PROGRAM), *args], capture_output=True, text=True,
                          timeout=DEADLINE, stdin=subprocess.DEVNULL, **kwargs)


class Service:
    """The program on a free loopback port, with a data directory and output in `base`."""

    def __init__(self, base, *flags, tls_ca=None):
        self.base = base
        self.data = base / "data"
        port_file = base / "port"
        self.output = base / "output"
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", str(PROGRAM), "--host", "127.0.0.1", "--port", "0",
                 "--port-file", str(port_file), "--data-dir", str(self.data), *flags],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.tls = ssl.create_default_context(cafile=tls_ca) if tls_ca else None
        try:
            self.port = int(wait_until(lambda: self.bound(port_file), "the service to listen"))
        except BaseException:
            self.close()
            raise

    def bound(self, port_file):
        if self.process.poll() is not None:
            raise AssertionError(f"exited with {self.process.returncode}:\n{self.output.read_text()}")
        return port_file.exists() and port_file.read_text()

    def call(self, method, path, payload=None, headers=None):
        """(status, parsed JSON or None) of one request."""
        if self.tls:
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=DEADLINE, context=self.tls)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        body = None if payload is None else json.dumps(payload)
        try:
            connection.request(method, path, body=body, headers={"Content-Type": "application/json", **(headers or {})})
            reply = connection.getresponse()
            data = reply.read()
        finally:
            connection.close()
        try:
            return reply.status, json.loads(data)
        except ValueError:
            return reply.status, None

    def head_location(self, path):
        """(status, Location) of a GET, redirects not followed."""
        status, headers, _ = self.get(path)
        return status, headers.get("Location")

    def get(self, path, port=None, headers=None):
        """(status, headers, body text) of a GET on the service's port or `port`."""
        connection = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=DEADLINE)
        try:
            connection.request("GET", path, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, reply.headers, reply.read().decode(errors="replace")
        finally:
            connection.close()

    @property
    def content_port(self):
        found = re.search(r"serving computers' pages on http://127\.0\.0\.1:(\d+)", self.output.read_text())
        return int(found.group(1))

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def start(tmp_path):
    started = []

    def starter(*flags, tls_ca=None):
        base = tmp_path / f"service{len(started)}"
        base.mkdir(exist_ok=True)
        started.append(Service(base, *flags, tls_ca=tls_ca))
        return started[-1]

    yield starter
    for service in started:
        service.close()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# --- test hooks ------------------------------------------------------------------------------

HOOK_CALLS = [
    ("GET", "/__test__/requests", None),
    ("POST", "/__test__/reset", None),
    ("POST", "/__test__/devices", {"device_id": "pc-HOOKS", "device_secret": "s" * 40}),
    ("POST", "/__test__/answers", {"path": "/healthz", "answers": [{"status": 503}]}),
    ("GET", "/__test__/signal/sent", None),
    ("POST", "/api/desktop/link", {"code": "ABCD-2345"}),
]


def test_without_the_flag_no_hook_answers_and_health_does(start):
    service = start("--turn-secret", "a-secret-of-the-operators")
    for method, path, payload in HOOK_CALLS:
        # No route at all: not the JSON refusal of a handler.
        assert service.call(method, path, payload) == (404, None), path
    assert service.call("GET", "/healthz") == (200, {"ok": True})
    # Pages for people send the not signed-in to sign in; the launcher's claim link leads to the
    # dashboard's code form, as a computer's id proves nothing.
    for path, location in (("/", "/signin?next=/"), ("/device/pc-0A1B2C3D4E5F", "/signin?next=/device/pc-0A1B2C3D4E5F"),
                           ("/desktop/claim?id=pc-0A1B2C3D4E5F", "/#link")):
        assert service.head_location(path) == (302, location), path


def test_with_the_flag_the_hooks_answer_and_record(start):
    service = start("--test-hooks")
    assert service.call("GET", "/healthz") == (200, {"ok": True})
    status, answer = service.call("GET", "/__test__/requests?path=/healthz")
    assert status == 200 and [r["method"] for r in answer["requests"]] == ["GET"]
    assert service.call("POST", "/__test__/answers", {"path": "/healthz", "answers": [{"status": 503}]})[0] == 200
    assert service.call("GET", "/healthz")[0] == 503
    assert service.call("GET", "/healthz")[0] == 200
    assert service.call("POST", "/api/desktop/link", {"code": "ABCD-2345"}) == \
        (404, {"detail": "This code is unknown or has expired."})


# --- the content origin ----------------------------------------------------------------------

def test_the_content_origin_serves_the_frame_and_nothing_of_the_accounts(start):
    service = start("--test-hooks")
    account, content = f"http://127.0.0.1:{service.port}", service.content_port
    assert content != service.port
    # Account pages are never framed, by the content origin's pages least of all.
    _, user = service.call("GET", "/__test__/signin?email=a@example.org&name=A")
    signed_in = {"Cookie": f"{web_sessions.COOKIE}={user['cookie']}"}
    for path in ("/signin", "/", "/device/pc-0A1B2C3D4E5F"):
        _, headers, _ = service.get(path, headers=signed_in)
        assert headers["X-Frame-Options"] == "DENY", path
        assert "frame-ancestors 'none'" in headers["Content-Security-Policy"], path
    # The frame page, framed by the account's device page only, knows that page's origin.
    status, headers, body = service.get("/frame/pc-0A1B2C3D4E5F", content)
    assert status == 200 and headers["Content-Security-Policy"] == f"frame-ancestors {account}"
    assert f'<meta name="corvia-account-origin" content="{account}">' in body
    status, headers, _ = service.get("/static/remote_sw.js", content)
    assert status == 200 and headers["Service-Worker-Allowed"] == "/remote/"
    # No account endpoint, signalling, hook or account script answers there.
    for path in ("/api/account/me", "/api/devices", "/ws/signal/browser?device_id=pc-0A1B2C3D4E5F",
                 "/__test__/signin?email=a@example.org", "/static/dashboard.js", "/static/account.js",
                 "/device/pc-0A1B2C3D4E5F", "/healthz"):
        assert service.get(path, content)[0] == 404, path
    # A request the worker did not take sends the user to the device page on the account origin.
    status, _, body = service.get("/remote/pc-0A1B2C3D4E5F/api/list", content)
    assert status == 503 and f'href="{account}/device/pc-0A1B2C3D4E5F"' in body
    assert service.head_location("/dashboard/") == (302, "/")
    status, headers, _ = service.get("/dashboard/", content)
    assert (status, headers["Location"]) == (302, account + "/")


# --- settings --------------------------------------------------------------------------------

def turn_credential(secret, username):
    return base64.b64encode(hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()).decode()


def test_file_settings_with_flags_over_them(start, tmp_path):
    folder = tmp_path / "etc"
    folder.mkdir()
    (folder / "turn-secret").write_text("secret-from-the-file\n")
    settings = folder / "config.toml"
    settings.write_text('latest = "3.4.5"\nturn_secret_file = "turn-secret"\n'
                        'public_origin = "https://Files.Example.org/"\nsignup = "open"\n')
    service = start("--config", str(settings), "--latest", "1.0.0")

    status, version = service.call("GET", "/api/desktop/version")
    assert status == 200 and version["latest"] == "1.0.0"
    assert version["download"]["linux"] == "https://files.example.org/download/corvia-files.tar.gz"

    device = {"device_id": "pc-SETTINGS", "device_secret": "d" * 40}
    assert service.call("POST", "/api/desktop/register", device)[0] == 200
    status, issued = service.call("POST", "/api/device/turn/credentials", device)
    assert status == 200
    assert issued["credential"] == turn_credential("secret-from-the-file", issued["username"])
    assert mode_of(service.data) == 0o700


def test_an_admin_made_on_the_command_line_signs_in(start, tmp_path):
    data = tmp_path / "service0" / "data"
    made = subprocess.run(["/usr/bin/python3", str(PROGRAM), "admin", "create-admin", "--email", "op@example.org",
                           "--name", "Operator", "--data-dir", str(data)],
                          input="a long enough password\n", capture_output=True, text=True, timeout=DEADLINE)
    assert made.returncode == 0, made.stderr
    assert "a long enough password" not in made.stdout + made.stderr
    assert run(["admin", "invite"]).returncode == 2  # no data directory named
    service = start("--turn-secret", "t")
    origin = {"Origin": f"http://127.0.0.1:{service.port}"}
    status, answer = service.call("POST", "/api/account/signin",
                                  {"email": "OP@example.org", "password": "a long enough password"}, origin)
    assert status == 200 and answer["admin"] is True, answer


def test_no_secret_reaches_the_log(start):
    service = start("--turn-secret", "t", "--signup", "open")
    origin = {"Origin": f"http://127.0.0.1:{service.port}"}
    device = {"device_id": "pc-0A1B2C3D4E5F", "device_secret": "d" * 64}
    password = "a long enough password"
    assert service.call("POST", "/api/desktop/register", device)[0] == 200
    status, minted = service.call("POST", "/api/desktop/mint_code", device)
    assert status == 200
    assert service.call("POST", "/api/desktop/register", dict(device, device_secret="e" * 64))[0] == 403
    status, _ = service.call("POST", "/api/account/signup", {"email": "u@example.org", "name": "U", "password": password}, origin)
    assert status == 201
    for attempt in (password[::-1], password):
        service.call("POST", "/api/account/signin", {"email": "u@example.org", "password": attempt}, origin)
    service.call("GET", f"/ws/signal/device?device_id={device['device_id']}&device_secret={'f' * 64}")
    service.close()
    logged = service.output.read_text()
    assert "new account u@example.org" in logged  # the log is written at all
    for secret in ("d" * 64, "e" * 64, "f" * 64, password, password[::-1], minted["code"]):
        assert secret not in logged


def test_an_existing_data_directory_is_made_private(start, tmp_path):
    data = tmp_path / "service0" / "data"
    data.mkdir(parents=True, mode=0o755)
    data.chmod(0o755)
    service = start("--test-hooks")
    assert service.data == data and mode_of(data) == 0o700


BAD_SETTINGS = [
    # (config file text or None, flags, what the message says)
    ('colour = "blue"\n', ["--test-hooks"], "unknown setting colour"),
    ("port = 70000\n", ["--test-hooks"], "port must be a whole number from 0 to 65535"),
    ('port = "8000"\n', ["--test-hooks"], "port must be a whole number"),
    ("port = true\n", ["--test-hooks"], "port must be a whole number"),
    ("port = \n", ["--test-hooks"], "config.toml: Invalid value"),
    ('signup = "anyone"\n', ["--test-hooks"], "signup must be one of open, invite"),
    ('public_origin = "https://files.example.org/app"\n', ["--test-hooks"], "public_origin must be an origin alone"),
    ('public_origin = "files.example.org"\n', ["--test-hooks"], "public_origin must be an http:// or https:// URL"),
    ('turn_hosts = "turn.example.org"\n', ["--test-hooks"], "turn_hosts must be a list"),
    ('turn_hosts = ["turn example"]\n', ["--test-hooks"], "turn_hosts must be a host name"),
    ('latest = "new"\n', ["--test-hooks"], "latest must be a version"),
    ('public_origin = "http://files.example.org"\ncontent_origin = "http://Files.example.org/"\n', ["--test-hooks"],
     "content_origin must differ from public_origin"),
    ('turn_secret = "a"\nturn_secret_file = "secret"\n', [], "turn_secret or turn_secret_file, not both"),
    ('turn_secret_file = "missing"\n', [], "cannot read the TURN secret file"),
    ('turn_secret_file = "empty"\n', [], "is empty"),
    (None, [], "a TURN secret is required"),
    (None, ["--test-hooks", "--port", "99999"], "--port must be a whole number"),
    (None, ["--test-hooks", "--tls-cert", "cert.pem"], "both tls_cert and tls_key"),
    (None, ["--test-hooks", "--tls-cert", "config.toml", "--tls-key", "config.toml"],
     "cannot load the TLS certificate"),
    (None, ["--test-hooks", "--data-dir", "config.toml"], "cannot use the data directory"),
    (None, ["--test-hooks", "--port-file", "absent/port"], "cannot write the port file"),
    (None, ["--test-hooks", "--listen", "0.0.0.0"], "unrecognized arguments: --listen"),
    (None, ["--test-hooks", "--port", "http"], "invalid int value"),
    (None, ["--config", "absent.toml"], "cannot read"),
]


@pytest.mark.parametrize("text, flags, message", BAD_SETTINGS)
def test_settings_that_cannot_work_stop_it_with_status_2(tmp_path, text, flags, message):
    settings = tmp_path / "config.toml"
    settings.write_text(text or "")
    (tmp_path / "empty").write_text("\n")
    if text is not None:
        flags = ["--config", str(settings), *flags]
    port_file = tmp_path / "port"
    given = ["--host", "127.0.0.1", "--port", "0", "--port-file", str(port_file)]
    if "--data-dir" not in flags:
        given += ["--data-dir", str(tmp_path / "data")]
    ended = run([*given, *flags], cwd=tmp_path)
    assert ended.returncode == 2, ended.stderr
    assert message in ended.stderr and "Traceback" not in ended.stderr
    assert not port_file.exists()


def test_the_example_names_every_setting_with_a_valid_value():
    # Each setting in the sample is a commented "key = value" line.
    lines = re.findall(r"^# (\w+ = .*)$", EXAMPLE.read_text(), re.M)
    table = tomllib.loads("\n".join(lines))
    assert sorted(table) == sorted(option.key for option in config.OPTIONS)
    config.layer(table, lambda option: option.key)


# --- TLS -------------------------------------------------------------------------------------

def test_https_with_a_certificate_of_its_own(start, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    made = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", str(key), "-out", str(cert)], capture_output=True, text=True, timeout=DEADLINE)
    assert made.returncode == 0, made.stderr
    service = start("--test-hooks", "--tls-cert", str(cert), "--tls-key", str(key), tls_ca=str(cert))

    assert service.call("GET", "/healthz") == (200, {"ok": True})
    status, version = service.call("GET", "/api/desktop/version")
    assert status == 200 and version["notes_url"] == f"https://127.0.0.1:{service.port}/software/notes"
    assert f"listening on https://127.0.0.1:{service.port}" in service.output.read_text()


# --- the systemd unit ------------------------------------------------------------------------

def unit_settings():
    settings = {}
    for line in UNIT_FILE.read_text().splitlines():
        if line and not line.startswith(("#", "[")):
            key, _, value = line.partition("=")
            settings[key] = value
    return settings


def test_systemd_accepts_the_unit_and_it_never_loads_hooks(tmp_path):
    unit = unit_settings()
    command = shlex.split(unit["ExecStart"])
    assert "--test-hooks" not in command
    assert command[command.index("--config") + 1] == "/etc/corvia-service/config.toml"
    assert command[command.index("--data-dir") + 1] == "%S/" + unit["StateDirectory"]
    assert (unit["User"], unit["UMask"], unit["CapabilityBoundingSet"]) == ("corvia-service", "0077", "")

    tool = shutil.which("systemd-analyze")
    assert tool, "systemd-analyze is missing: scripts/install-deps test installs systemd"
    # verify wants the program to exist: this tree's stands in for the installed one.
    copy = tmp_path / UNIT_FILE.name
    copy.write_text(UNIT_FILE.read_text().replace(command[0], str(PROGRAM)))
    checked = subprocess.run([tool, "verify", "--man=no", str(copy)], capture_output=True, text=True,
                             timeout=DEADLINE)
    # An unknown or malformed setting is only a warning, ignored when the unit loads.
    assert (checked.returncode, checked.stderr, checked.stdout) == (0, "", "")
