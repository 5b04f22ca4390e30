"""The .deb: built with cpack from this build, its control data, files and dependencies
checked, then installed, run and removed on this machine."""

import contextlib
import fcntl
import http.client
import os
import pathlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

BUILD_DIR = os.environ.get("CORVIA_BUILD_DIR", "")
VERSION = os.environ.get("CORVIA_VERSION", "")
PACKAGE = "corvia-files"
PROGRAM_DIR = pathlib.Path("/usr/lib/corvia-files")
LAUNCHER = PROGRAM_DIR / "corvia-files-launcher"
AGENT = PROGRAM_DIR / "corvos_agent"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
DEADLINE = 30.0

PROGRAM = "-rwxr-xr-x root/root"
DATA = "-rw-r--r-- root/root"
EXPECTED_FILES = {
    "usr/bin/corvia-files-launcher": "lrwxrwxrwx root/root -> ../lib/corvia-files/corvia-files-launcher",
    "usr/lib/corvia-files/corvia-files-launcher": PROGRAM,
    "usr/lib/corvia-files/corvos_agent": PROGRAM,
    "usr/lib/systemd/system/corvos-agent.service": DATA,
    "usr/share/applications/corvia-files.desktop": DATA,
    "usr/share/doc/corvia-files/copyright": DATA,
    "usr/share/icons/hicolor/scalable/apps/corvia-files.svg": DATA,
    **{f"usr/share/icons/hicolor/{n}x{n}/apps/corvia-files.png": DATA for n in ICON_SIZES},
}

pytestmark = pytest.mark.skipif(not BUILD_DIR or not shutil.which("dpkg-deb"),
                                reason="needs CORVIA_BUILD_DIR (the build to pack) and dpkg")


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def wait_until(condition, what, timeout=DEADLINE):
    """Polls `condition` until it gives a true value, which is returned."""
    end = time.monotonic() + timeout
    while not (value := condition()):
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
    return value


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("cpack")
    run("cpack", "-G", "DEB", "--config", f"{BUILD_DIR}/CPackConfig.cmake", "-B", str(out))
    arch = run("dpkg", "--print-architecture").strip()
    path = out / f"{PACKAGE}_{VERSION}_{arch}.deb"
    assert path.exists(), sorted(p.name for p in out.iterdir())
    return path


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(deb), str(root))
    return root


def control_fields(deb):
    fields = {}
    for line in run("dpkg-deb", "-f", str(deb)).splitlines():
        if not line.startswith(" "):
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def relation_names(text):
    """Every package name a Depends-style field mentions, alternatives included."""
    names = set()
    for alternative in re.split(r"[,|]", text):
        if match := re.match(r"\s*([a-z0-9][a-z0-9+.-]*)", alternative):
            names.add(match.group(1))
    return names


def entries(deb):
    """Path -> "mode owner" (and " -> target" for links) of each entry of the data archive."""
    listed = {}
    for line in run("dpkg-deb", "-c", str(deb)).splitlines():
        mode, owner, _size, _date, _time, name = line.split(maxsplit=5)
        path, _, target = name.removeprefix("./").partition(" -> ")
        listed[path.rstrip("/")] = f"{mode} {owner}" + (f" -> {target}" if target else "")
    return listed


def test_control_data_and_files(deb, unpacked, tmp_path):
    fields = control_fields(deb)
    assert (fields["Package"], fields["Version"]) == (PACKAGE, VERSION)
    assert fields["Architecture"] == run("dpkg", "--print-architecture").strip()
    assert fields["Maintainer"] and fields["Section"] and fields["Description"]
    assert {"xdg-utils", "zenity"} <= relation_names(fields["Recommends"])

    # No maintainer scripts: installing never enables or starts the agent's service.
    run("dpkg-deb", "-e", str(deb), str(tmp_path / "control"))
    assert sorted(os.listdir(tmp_path / "control")) == ["control", "md5sums", "prerm"]

    listed = entries(deb)
    files = {path: kind for path, kind in listed.items() if not kind.startswith("d")}
    assert files == EXPECTED_FILES
    folders = {path for path, kind in listed.items() if kind.startswith("d") and path}
    assert folders <= {str(parent) for path in files for parent in pathlib.PurePath(path).parents}

    for n in ICON_SIZES:
        png = (unpacked / f"usr/share/icons/hicolor/{n}x{n}/apps/corvia-files.png").read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", png[16:24]) == (n, n)

    desktop = unpacked / "usr/share/applications/corvia-files.desktop"
    checked = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True)
    assert checked.returncode == 0 and "error:" not in checked.stdout, checked.stdout
    entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
    assert f"usr/bin/{entry['Exec'].split()[0]}" in files
    assert f"usr/share/icons/hicolor/256x256/apps/{entry['Icon']}.png" in files


def linked_libraries(binary):
    """Soname -> path of every library the loader maps for `binary` (the loader included)."""
    found = {}
    for line in run("ldd", str(binary)).splitlines():
        assert "not found" not in line, line
        if match := re.match(r"\s*(\S+) => (/\S+) \(", line) or re.match(r"\s*((/\S+)) \(", line):
            found[os.path.basename(match.group(1))] = match.group(2)
    return found


def needed(binary):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", str(binary)))


def owners(libraries):
    """Library path -> the installed package that ships it, looked up under each name it has on
    a merged-/usr system; libraries no package ships are left out. One dpkg query for all."""
    names = {}
    for library in libraries:
        aliases = {library, os.path.realpath(library)}
        aliases |= {a.removeprefix("/usr") if a.startswith("/usr/") else "/usr" + a for a in aliases}
        names[library] = aliases
    queried = subprocess.run(["dpkg", "-S", *set().union(*names.values())], capture_output=True, text=True)
    shipped = {}
    for line in queried.stdout.splitlines():
        if not line.startswith("diversion"):
            packages, path = line.rsplit(": ", 1)
            shipped[path] = packages.split(",")[0].split(":")[0].strip()
    found = {}
    for library, aliases in names.items():
        if package := next((shipped[a] for a in sorted(aliases) if a in shipped), None):
            found[library] = package
    return found


def dependency_closure(names):
    """`names` and every installed package they reach through Depends, Pre-Depends and Provides."""
    depends, providers = {}, {}
    listing = run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}\t${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n")
    for line in listing.splitlines():
        status, package, relations, provides = line.split("\t")
        if status.startswith("ii"):
            depends[package] = relation_names(relations)
            for virtual in relation_names(provides):
                providers.setdefault(virtual, set()).add(package)
    reached, todo = set(), list(names)
    while todo:
        name = todo.pop()
        if name not in reached:
            reached.add(name)
            todo += depends.get(name, set()) | providers.get(name, set())
    return reached


def test_depends_cover_linked_libraries(deb, unpacked):
    depends = relation_names(control_fields(deb)["Depends"])
    reachable = dependency_closure(depends)
    for program in ("corvia-files-launcher", "corvos_agent"):
        binary = unpacked / "usr/lib/corvia-files" / program
        libraries = linked_libraries(binary)
        shipped = owners(libraries.values())
        loader = re.search(r"interpreter: (\S+)]", run("readelf", "-l", str(binary))).group(1)
        for soname, path in libraries.items():
            if path not in shipped and os.path.realpath(path) == os.path.realpath(loader):
                continue
            assert path in shipped, f"{program}: {path} belongs to no package"
            assert shipped[path] in reachable, f"{program}: {soname} comes from {shipped[path]}, which Depends does not bring"
        for soname in needed(binary):
            package = shipped.get(libraries[soname])
            assert package in depends, f"{program} links {soname} of {package}; Depends: {sorted(depends)}"


@contextlib.contextmanager
def package_manager_lock():
    """dpkg's front-end lock, taken as apt takes it, so no package manager and no other run of
    this test changes packages meanwhile; dpkg runs under it with DPKG_FRONTEND_LOCKED."""
    fd = os.open("/var/lib/dpkg/lock-frontend", os.O_RDWR | os.O_CREAT, 0o640)

    def taken():
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except OSError:
            return False

    try:
        wait_until(taken, "dpkg's front-end lock", timeout=600)
        yield {**os.environ, "DPKG_FRONTEND_LOCKED": "1", "DEBIAN_FRONTEND": "noninteractive"}
    finally:
        os.close(fd)


def installed():
    status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE], capture_output=True, text=True)
    return status.returncode == 0 and not status.stdout.endswith("not-installed")


def purge(env):
    if installed():
        run("dpkg", "-P", PACKAGE, env=env)


def children_running(parent, program):
    """Pids of the children of `parent` that run `program`."""
    pids = []
    for proc in pathlib.Path("/proc").iterdir():
        with contextlib.suppress(OSError):
            if proc.name.isdigit() and os.readlink(proc / "exe") == str(program):
                ppid = int((proc / "stat").read_text().rsplit(")", 1)[1].split()[1])
                if ppid == parent:
                    pids.append(int(proc.name))
    return pids


def running(pid):
    with contextlib.suppress(OSError):
        return (pathlib.Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    return False


def serve_installed(tmp_path):
    """Runs the installed launcher as a user would at login, checks that it serves its page and
    started the installed agent beside it, and stops it."""
    home, app = tmp_path / "home", tmp_path / "app"
    refusing = socket.socket()  # bound, never listening: the service origin the agent retries
    refusing.bind(("127.0.0.1", 0))
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "CORVIA_APPDIR": str(app),
        "CORVIA_FILES_PORT": "0",
        "CORVIA_NO_AUTOSTART": "1",
        "CORVIA_SERVICE_ORIGIN": f"http://127.0.0.1:{refusing.getsockname()[1]}",
    }
    home.mkdir()
    with open(tmp_path / "launcher.out", "wb") as out:
        launcher = subprocess.Popen(["/usr/bin/corvia-files-launcher", "--login"], env=env, stdout=out, stderr=out)
    try:
        port_file = app / "port.txt"
        port = wait_until(lambda: port_file.exists() and port_file.read_text().strip(), "port.txt")
        connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=DEADLINE)
        connection.request("GET", "/")
        assert connection.getresponse().status == 200
        connection.close()
        agent = wait_until(lambda: children_running(launcher.pid, AGENT), "the launcher to start the installed agent")
        (home / "Corvia" / "notes.txt").write_text("the user's own file")
        launcher.send_signal(signal.SIGTERM)
        assert launcher.wait(timeout=DEADLINE) == 0, (tmp_path / "launcher.out").read_text()
        wait_until(lambda: not running(agent[0]), "the agent to end with the launcher")
    finally:
        if launcher.poll() is None:
            for pid in children_running(launcher.pid, AGENT):
                os.kill(pid, signal.SIGKILL)
            launcher.kill()
            launcher.wait()
        refusing.close()
    return [app / "device.id", app / "launcher.log", home / "Corvia" / "notes.txt"]


def test_install_run_remove(deb, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("installing the package needs root")
    with package_manager_lock() as env:
        purge(env)  # a run that was killed midway may have left it installed
        try:
            run("dpkg", "-i", str(deb), env=env)
            assert run("/usr/bin/corvia-files-launcher", "--version") == f"corvia-files-launcher {VERSION}\n"
            user_files = serve_installed(tmp_path)

            # Removing takes every file the package brought and none of the user's.
            run("dpkg", "-r", PACKAGE, env=env)
            left = [path for path in EXPECTED_FILES if os.path.lexists("/" + path)]
            assert not left and not PROGRAM_DIR.exists() and not os.path.exists("/usr/share/doc/corvia-files")
            assert all(path.exists() for path in user_files)
            run("dpkg", "-P", PACKAGE, env=env)
            assert not installed()
        finally:
            purge(env)
