"""A launcher started from a terminal says what it serves, where, and how to stop it."""

import os
import pty
import re
import select
import signal
import socket
import subprocess
import time

from conftest import DEADLINE, Launcher, read_text, request


def read_until(fd, pattern, deadline):
    text = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                text += os.read(fd, 4096).decode(errors="replace")
            except OSError:  # the other side closed
                break
        found = re.search(pattern, text)
        if found:
            return found, text
    raise AssertionError(f"no {pattern!r} on the terminal:\n{text}")


def test_the_terminal_block_names_the_folder_and_the_port_really_bound(tmp_path):
    folder = tmp_path / "share"
    # The preferred port is busy, so that the address cannot be the preferred one by chance.
    with socket.create_server(("127.0.0.1", 0)) as busy:
        launcher = Launcher(tmp_path, folder=folder, preferred_port=busy.getsockname()[1])
        controller, terminal = pty.openpty()
        process = subprocess.Popen([launcher.executable, "--login"], env=launcher.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=terminal, cwd=tmp_path)
        os.close(terminal)
        try:
            block, text = read_until(controller, r"Stop:\s+press Ctrl-C", time.monotonic() + DEADLINE)
            address = re.search(r"Address: http://127\.0\.0\.1:(\d+)/", text)
            assert address, text
            port = int(read_text(launcher.appdir / "port.txt"))
            assert int(address.group(1)) == port != launcher.preferred_port
            assert f"Port {launcher.preferred_port} is taken; serving on {port} instead." in text
            assert f"Folder:  {folder}" in text
            assert re.search(r"Remote:  (on|off): ", text), text
            assert request(port, "GET", "/").status == 200
        finally:
            process.send_signal(signal.SIGTERM)
            assert process.wait(timeout=DEADLINE) == 0
            os.close(controller)


def test_without_a_terminal_nothing_is_printed(tmp_path):
    launcher = Launcher(tmp_path, folder=tmp_path / "share")
    launcher.start()
    try:
        assert launcher.stop() == 0
    finally:
        launcher.kill()
    assert read_text(tmp_path / f"stderr.{launcher.runs}") == ""

