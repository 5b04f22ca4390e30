"""Release archives as the agent unpacks them: hostile entry names, links, devices and set-id
bits never reach outside the extraction or into the application; a damaged entry stops the
update before the application is touched, keeping what was already unpacked."""

import io
import os
import stat
import struct
import zipfile

from conftest import DEADLINE, wait_until
from support_agent import devservice, needs_agent, service  # noqa: F401 (fixtures)
from support_update import (app_answer, appliance_factory, entry, offer, port_5000, publish,  # noqa: F401
                            sha256, snapshot, wait_outcome)

pytestmark = needs_agent

NEW_AGENT = b"#!/bin/sh\necho the new agent\n"


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def hostile_entries(outside):
    """(zip entry, where it lands below the extraction or None, its mode there or None)."""
    mask = umask()
    return [
        (("flask\\static\\win.js", b"w"), "flask/static/win.js", None),
        (("/flask/abs.txt", b"a"), "flask/abs.txt", None),
        (("../../escape.txt", b"e"), None, None),
        (("flask/../../escape.txt", b"e"), None, None),
        (("flask\\..\\..\\escape.txt", b"e"), None, None),
        (("./", b""), None, None),
        (entry("flask/link", b"/etc/hostname", 0o777, stat.S_IFLNK), None, None),
        # A link to a folder outside, then a file "in" it: the file lands in a real folder.
        (entry("flask/evil", str(outside).encode(), 0o777, stat.S_IFLNK), None, None),
        (("flask/evil/planted.txt", b"p"), "flask/evil/planted.txt", None),
        # libarchive reads a zip's FIFO entry as an empty plain file.
        (entry("flask/pipe", b"", 0o644, stat.S_IFIFO), "flask/pipe", 0o644 & ~mask),
        (entry("flask/tty", b"", 0o666, stat.S_IFCHR), None, None),
        (entry("flask/tool.sh", b"#!/bin/sh\n", 0o6755), "flask/tool.sh", 0o755 & ~mask),
        (entry("flask/private.txt", b"s", 0o600), "flask/private.txt", 0o600),
        (entry("flask/sub/", b"", 0o755, stat.S_IFDIR), "flask/sub", None),
    ]


def test_entries_stay_below_the_extraction_as_plain_files(tmp_path, service, appliance_factory):  # noqa: F811
    outside = tmp_path / "outside"
    outside.mkdir()
    appliance = appliance_factory()
    table = hostile_entries(outside)
    archive = appliance.release("2.0.0", agent=NEW_AGENT, extra=[zip_entry for zip_entry, _, _ in table])
    publish(service, tmp_path, "2.0.0", archive)
    agent = appliance.start_agent(service)
    offer(service, "2.0.0", sha256(archive), includes_agent=True)

    assert wait_outcome(service, agent)[-1] == ("success", None)
    # The agent's replacement ends the process and leaves the extraction to look at.
    assert agent.process.wait(timeout=DEADLINE) == 0
    extracted = appliance.tmp / "corvos_update_2.0.0"
    landed = {place for _, place, _ in table if place}
    release = {"flask/app.py", "flask/static/app.js", "flask/static/new.css", "agent/corvos_agent"}
    folders = {"flask", "flask/static", "flask/evil", "flask/sub", "agent"}
    tree = snapshot(extracted)
    assert set(tree) == landed | release | folders
    assert all(isinstance(kind, bytes) or kind == "dir" for kind in tree.values()), tree
    for _, place, mode in table:
        if mode is not None:
            assert stat.S_IMODE(os.lstat(extracted / place).st_mode) == mode, place
    assert list(outside.iterdir()) == [] and not (tmp_path / "escape.txt").exists()
    assert [p.name.startswith("corvos_fw_") for p in sorted(appliance.tmp.iterdir())] == [True, False]

    installed = snapshot(appliance.flask)
    for place in landed:
        assert place.removeprefix("flask/") in installed, place
    assert not {"link", "tty", "agent"} & set(installed)
    assert all(isinstance(kind, bytes) or kind == "dir" for kind in installed.values()), installed
    assert not any(os.stat(appliance.flask / name).st_mode & (stat.S_ISUID | stat.S_ISGID) for name in installed)


def damaged_zip():
    """A stored entry whose bytes no longer match its CRC, after one that is intact."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("flask/a_first.txt", b"intact")
        archive.writestr("flask/b_damaged.bin", os.urandom(64 * 1024))
    data = bytearray(out.getvalue())
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as archive:
        info = archive.getinfo("flask/b_damaged.bin")
    name_length, extra_length = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    data[info.header_offset + 30 + name_length + extra_length + 1000] ^= 0xFF
    return bytes(data)


def test_damaged_entry_stops_before_the_application_is_touched(tmp_path, service, appliance_factory):  # noqa: F811
    appliance = appliance_factory()
    archive = damaged_zip()
    publish(service, tmp_path, "2.0.0", archive)
    agent = appliance.start_agent(service)
    offer(service, "2.0.0", sha256(archive))

    seen = wait_outcome(service, agent)
    assert [status for status, _ in seen] == ["downloading", "installing", "failed"]
    assert seen[-1][1].startswith("extract: extract flask/b_damaged.bin: "), seen
    # The extraction stays as the failure left it; the archive and the lock go.
    wait_until(lambda: not appliance.lock.exists() and [p.name for p in appliance.tmp.iterdir()] ==
               ["corvos_update_2.0.0"], "the archive and the lock to go")
    assert (appliance.tmp / "corvos_update_2.0.0/flask/a_first.txt").read_bytes() == b"intact"
    assert snapshot(appliance.flask) == appliance.original and app_answer() == "old"
    assert appliance.calls() == []
    agent.stop()
