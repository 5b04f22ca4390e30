"""The agent's self-update on a fake appliance: a release installed and checked (through the
service manager or its fall-backs), the refusals before anything is touched, a failed copy and a
failed health check with and without a backup, and the agent replacing its own executable."""

import json
import os
import stat

import pytest

from conftest import DEADLINE, wait_until
from support_agent import DEVICE_ID, SECRET, devservice, needs_agent, service  # noqa: F401 (fixtures)
from support_update import (OLD_TREE, app_answer, appliance_factory, assert_no_secret, offer,  # noqa: F401
                            port_5000, publish, reports, sha256, snapshot, wait_outcome)

pytestmark = needs_agent

STOP = "systemctl stop corvos-flask"
START = "systemctl start corvos-flask"
PKILL = "pkill -f python.*app\\.py"
NEW_AGENT = b"#!/bin/sh\necho the new agent\n"


def installed_version(appliance):
    path = appliance.creds / "version.json"
    return json.loads(path.read_text())["version"] if path.exists() else None


def assert_replaced_and_exited(agent, tmp_path):
    assert agent.process.wait(timeout=DEADLINE) == 0, agent.log()
    own = tmp_path / "corvos_agent"  # the path the agent was started as
    assert not own.is_symlink() and own.read_bytes() == NEW_AGENT
    assert stat.S_IMODE(own.stat().st_mode) == 0o755
    assert not (tmp_path / "corvos_agent.new").exists()
    assert "[Update] Agent binary replaced \u2014 exiting for restart" in agent.log()
    assert_no_secret(agent)


@pytest.mark.parametrize("systemctl, layout, with_agent, installed, version, upper, direct", [
    # The service manager; a release in a "flask" folder with a new agent; 1.10.0 is after 1.9.0.
    (True, "flask/", True, "1.9.0", "1.10.0", False, False),
    # No service manager; a release at the archive's top level, a direct link, SHA-256 in upper case.
    (False, "", False, None, "2.0.0", True, True),
], ids=["service-manager", "fall-backs"])
def test_release_installs_restarts_and_reports(tmp_path, service, appliance_factory, systemctl, layout,  # noqa: F811
                                               with_agent, installed, version, upper, direct):
    appliance = appliance_factory(systemctl=systemctl, installed=installed)
    archive = appliance.release(version, layout=layout, agent=NEW_AGENT if with_agent else None)
    publish(service, tmp_path, version, archive)
    agent = appliance.start_agent(service)
    digest = sha256(archive).upper() if upper else sha256(archive)
    offer(service, version, digest, includes_agent=True,
          download_url=f"{service.origin}/firmware/files/{version}" if direct else None)

    assert wait_outcome(service, agent) == [("downloading", None), ("installing", None), ("success", None)]
    if with_agent:
        assert_replaced_and_exited(agent, tmp_path)
        # The exit leaves the archive and the extraction behind.
        archive_name, extracted = sorted(p.name for p in appliance.tmp.iterdir())
        assert archive_name.startswith("corvos_fw_") and archive_name.endswith(".zip")
        assert extracted == f"corvos_update_{version}"
    else:
        appliance.wait_settled()
        agent.stop()
        assert "replacing self" not in agent.log()

    expected = dict(appliance.original)
    expected.update({"app.py": appliance.app_source("new"), "static/app.js": b"console.log('new')\n",
                     "static/new.css": b"body {}\n"})
    assert snapshot(appliance.flask) == expected  # data/keep.txt, which the release lacks, stays
    assert app_answer() == "new"
    assert installed_version(appliance) == version
    assert appliance.backup_dirs() == [] and not appliance.lock.exists()
    log = agent.log()
    assert f"[Update] Upgrading {installed or '0.0.0'} \u2192 {version}" in log
    assert "[Update] SHA256 verified OK" in log and "[Update] Cleaned up backup " in log
    if systemctl:
        assert appliance.calls() == [STOP, START]
        downloads = service.requests(f"/api/firmware/download/{version}")
    else:
        flask = appliance.flask
        assert appliance.calls() == [STOP, PKILL, START, f"python3 {flask}/app.py (in {flask})"]
        downloads = service.requests(f"/firmware/files/{version}")
    # Credentials go, escaped, only to the service's own download path.
    assert [d["query"] for d in downloads] == [{} if direct else {"device_id": DEVICE_ID, "device_secret": SECRET}]


REFUSALS = [
    # (name, installed, publish, sha, reports, error prefix, log line)
    ("not-newer", "1.10.0", "release", "right", [], None, "[Update] Current version 1.10.0 >= 1.9.0, skipping"),
    ("no-sha256", None, "release", None, ["failed"], "sha256 missing", "[Update] No SHA256 given for version 1.9.0"),
    ("sha256-mismatch", None, "release", "wrong", ["downloading", "failed"], "sha256 mismatch",
     "[Update] SHA256 mismatch: expected "),
    ("download-fails", None, None, "right", ["downloading", "failed"], "download: status 404: ",
     "[Update] Download failed: status 404: "),
    ("not-a-zip", None, "garbage", "right", ["downloading", "installing", "failed"], "extract: open zip: ",
     "[Update] Extract failed: open zip: "),
]


@pytest.mark.parametrize("installed, published, sha, statuses, error, line",
                         [row[1:] for row in REFUSALS], ids=[row[0] for row in REFUSALS])
def test_refused_update_leaves_the_application_alone(tmp_path, service, appliance_factory, installed,  # noqa: F811
                                                     published, sha, statuses, error, line):
    appliance = appliance_factory(installed=installed)
    archive = appliance.release("1.9.0") if published == "release" else b"this is not a zip archive"
    if published:
        publish(service, tmp_path, "1.9.0", archive)
    agent = appliance.start_agent(service)
    offer(service, "1.9.0", {"right": sha256(archive), "wrong": sha256(b"other"), None: None}[sha])

    agent.wait_for(line)
    if statuses:
        seen = wait_outcome(service, agent)
        assert [status for status, _ in seen] == statuses
        assert seen[-1][1].startswith(error), seen
    assert [status for status, _ in reports(service)] == statuses
    appliance.wait_settled()
    if sha is None:
        assert service.requests("/api/firmware/download/1.9.0") == []
    assert snapshot(appliance.flask) == appliance.original and app_answer() == "old"
    assert appliance.calls() == []
    # Only an update that got as far as extracting made (and keeps) a backup.
    backups = appliance.backup_dirs()
    assert len(backups) == (1 if "installing" in statuses else 0)
    assert all(snapshot(b) == appliance.original for b in backups)
    agent.stop()


@pytest.mark.parametrize("with_backup", [True, False], ids=["backup", "first-install"])
def test_failed_copy_rolls_back_or_leaves_the_application_stopped(tmp_path, service, appliance_factory,  # noqa: F811
                                                                  with_backup):
    if with_backup:
        appliance = appliance_factory()
        # A folder where the release has a file: the copy cannot write it.
        (appliance.flask / "static/new.css").mkdir()
        (appliance.flask / "static/new.css/theme").write_text("x")
        appliance.original = snapshot(appliance.flask)
    else:
        # No application folder can be made below a file, so the copy fails with no backup.
        (tmp_path / "a-file").write_text("")
        appliance = appliance_factory(flask=tmp_path / "a-file" / "flask", old_app=False)
    archive = appliance.release("2.0.0")
    publish(service, tmp_path, "2.0.0", archive)
    agent = appliance.start_agent(service)
    offer(service, "2.0.0", sha256(archive))

    seen = wait_outcome(service, agent)
    appliance.wait_settled()
    assert [status for status, _ in seen] == ["downloading", "installing", "rolled_back" if with_backup else "failed"]
    assert seen[-1][1].startswith("copy: open "), seen
    assert "[Update] Copy failed: " in agent.log()
    if with_backup:
        assert snapshot(appliance.flask) == appliance.original
        assert [snapshot(b) for b in appliance.backup_dirs()] == [appliance.original]
        assert appliance.calls() == [STOP, START]
        wait_until(lambda: app_answer() == "old", "the old application to answer again")
    else:
        assert appliance.backup_dirs() == []
        assert appliance.calls() == [STOP]
        assert app_answer() is None
    assert installed_version(appliance) is None
    agent.stop()


@pytest.mark.parametrize("with_backup", [True, False], ids=["backup", "first-install"])
def test_unhealthy_release_is_rolled_back_when_a_backup_exists(tmp_path, service, appliance_factory,  # noqa: F811
                                                               with_backup):
    appliance = appliance_factory(old_app=with_backup)
    # With a backup the new agent is in the release too: it replaces the old one all the same.
    archive = appliance.release("2.0.0", app_status=500, agent=NEW_AGENT if with_backup else None)
    publish(service, tmp_path, "2.0.0", archive)
    agent = appliance.start_agent(service)
    offer(service, "2.0.0", sha256(archive), includes_agent=True)

    seen = wait_outcome(service, agent)
    outcome = ("rolled_back", "health check failed") if with_backup else ("failed", "health check failed, no backup")
    assert seen == [("downloading", None), ("installing", None), outcome]
    assert "[Update] Health check FAILED \u2014 rolling back to backup" in agent.log()
    if with_backup:
        assert_replaced_and_exited(agent, tmp_path)
        assert snapshot(appliance.flask) == appliance.original
        assert [snapshot(b) for b in appliance.backup_dirs()] == [appliance.original]
        assert appliance.calls() == [STOP, START, STOP, START]
        wait_until(lambda: app_answer() == "old", "the old application to answer again")
    else:
        appliance.wait_settled()
        assert sorted(snapshot(appliance.flask)) == ["app.py", "static", "static/app.js", "static/new.css"]
        assert appliance.calls() == [STOP, START, STOP]
        assert app_answer() is None
        agent.stop()
    assert not appliance.lock.exists() and installed_version(appliance) is None
