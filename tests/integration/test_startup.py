"""Launcher start-up: port choice and port file, instance lock, identity, folder preparation."""

import os
import pathlib
import re
import socket
import subprocess

import pytest

from conftest import LAUNCHER, hold_port, mode_of, read_text, request, running, wait_until

WELCOME = ("Thanks for using Corvia Files.\n\nThis is your Corvia folder. Drop any file here and it "
           "shows up in the browser instantly, and you can reach it from any device, anywhere, "
           "while your Mac is on.\n\nThis is the free version of Corvia, and we're working to "
           "make it better all the time.\n")


def held(ports):
    sockets = [hold_port(p) for p in ports]
    if not all(sockets):
        for s in sockets:
            if s:
                s.close()
        pytest.skip(f"one of the ports {ports} is in use on this machine")
    return sockets


@pytest.mark.parametrize("also_held", [(), (8778, 8779, 8780)], ids=["to-8778", "to-system-port"])
def test_busy_preferred_port_falls_back(tmp_path, also_held):
    base = tmp_path / "l"
    base.mkdir()
    if not also_held:
        # The launcher should land on 8778: only where the machine leaves it free.
        held([8778])[0].close()
    blockers = held(also_held)
    preferred = hold_port(0)
    blockers.append(preferred)
    preferred_port = preferred.getsockname()[1]
    try:
        with running(base, folder=tmp_path / "share", preferred_port=preferred_port) as launcher:
            raw = read_text(launcher.appdir / "port.txt")
            assert re.fullmatch(r"[0-9]+", raw), repr(raw)
            port = int(raw)
            if also_held:
                assert port not in (preferred_port, *also_held)
            else:
                assert port == 8778
            assert f"port {preferred_port} busy, serving on {port}" in launcher.log().splitlines()
            assert launcher.get("/").status == 200
    finally:
        for s in blockers:
            s.close()


def test_free_preferred_port_is_used_without_a_busy_line(tmp_path):
    # Bound, never listening, with SO_REUSEADDR: nothing else can take the port; the launcher,
    # which sets it too, can.
    with socket.socket() as reserved:
        reserved.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        reserved.bind(("127.0.0.1", 0))
        with running(tmp_path, folder=tmp_path / "share", preferred_port=reserved.getsockname()[1]) as launcher:
            assert launcher.port == launcher.preferred_port
            assert "busy" not in launcher.log()


# The first launcher serves on a port of its own, never the default one.
@pytest.mark.parametrize("args, opens_page", [(("--login",), False), ((), True), (("--open",), True)],
                         ids=["login", "interactive", "open"])
def test_second_instance_exits_while_first_serves(tmp_path, args, opens_page):
    with running(tmp_path, folder=tmp_path / "share") as first:
        second = first.spawn(args)
        try:
            assert second.wait(timeout=30) == 0
        finally:
            second.kill()
        assert read_text(first.appdir / "instance.lock") == str(first.pid)
        assert first.get("/api/list?path=").status == 200
        assert first.process.poll() is None
        if opens_page:
            wait_until(lambda: read_text(first.opened_file).split(), "the browser to be opened")
            assert read_text(first.opened_file).split() == [f"http://127.0.0.1:{first.port}"]


# Readers trim: the agent rewrites "device.id" with a line feed while the launcher runs.
def identity(appdir):
    return read_text(appdir / "device.id").strip(), read_text(appdir / "device.key").strip()


def test_identity_is_made_once_and_kept(tmp_path):
    with running(tmp_path, folder=tmp_path / "share") as launcher:
        device_id, key = identity(launcher.appdir)
        assert re.fullmatch(r"pc-[0-9A-F]{12}", device_id)
        assert re.fullmatch(r"[0-9a-f]{64}", key)
        assert mode_of(launcher.appdir / "device.id") == mode_of(launcher.appdir / "device.key") == 0o600
    with running(tmp_path, folder=tmp_path / "share") as again:
        assert identity(again.appdir) == (device_id, key)


def test_upper_case_prefix_gives_a_new_id_and_keeps_the_key(tmp_path):
    appdir = tmp_path / "app"
    appdir.mkdir()
    key = "0123456789abcdef" * 4
    (appdir / "device.id").write_text("PC-0123456789AB")
    (appdir / "device.key").write_text(key)
    with running(tmp_path, folder=tmp_path / "share") as launcher:
        device_id, kept = identity(launcher.appdir)
        assert re.fullmatch(r"pc-[0-9A-F]{12}", device_id)
        assert kept == key


def test_login_without_folder_file_serves_home_corvia(tmp_path):
    ignored = tmp_path / "ignored"
    with running(tmp_path, args=("--login", "--dir", str(ignored))) as launcher:
        folder = launcher.home / "Corvia"
        assert read_text(launcher.appdir / "folder.txt") == str(folder)
        assert (folder / "welcome.txt").read_text() == WELCOME
        assert mode_of(folder / "welcome.txt") == 0o644
        names = [e["name"] for e in launcher.get("/api/list?path=").json()["entries"]]
        assert names == ["welcome.txt"]
        assert not ignored.exists()


def test_folder_holding_only_a_hidden_file_gets_no_welcome(tmp_path):
    share = tmp_path / "share"
    share.mkdir()
    (share / ".hidden").write_text("x")
    with running(tmp_path, folder=share) as launcher:
        assert sorted(os.listdir(share)) == [".hidden"]
        assert launcher.get("/api/list?path=").json()["entries"] == []


def test_start_removes_upload_temporaries_anywhere(tmp_path):
    share = tmp_path / "share"
    (share / "deep" / "er").mkdir(parents=True)
    (share / ".corvia-upl-dir").mkdir()
    for name in (".corvia-upl-top", "deep/er/.corvia-upl-1.part", "keep.corvia-upl-x"):
        (share / name).write_text("x")
    os.symlink("../keep.corvia-upl-x", share / "deep" / ".corvia-upl-link")
    with running(tmp_path, folder=share):
        left = sorted(os.path.relpath(os.path.join(d, n), share)
                      for d, dirs, files in os.walk(share) for n in dirs + files)
        assert left == [".corvia-upl-dir", "deep", "deep/er", "keep.corvia-upl-x"]


def test_one_product_version_in_the_readme_the_page_and_the_command_line(tmp_path):
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    version = re.search(r"print the product version, ([0-9][0-9.]*[0-9])", readme).group(1)
    printed = subprocess.run([LAUNCHER, "--version"], capture_output=True, text=True, timeout=30)
    assert (printed.returncode, printed.stdout) == (0, f"corvia-files-launcher {version}\n")
    with running(tmp_path, folder=tmp_path / "share") as launcher:
        page = request(launcher.port, "GET", "/").body.decode()
    assert f'const VERSION = "{version}";' in page
