"""Crash safety of the self-update: the agent killed with SIGKILL once the lock is written, in the
middle of the copy and during the health check. The next start rolls back from the backup the
lock names, starts the application again and drops the lock."""

import json
import os

import pytest

from conftest import read_text, wait_until
from support_agent import devservice, needs_agent, service  # noqa: F401 (fixtures)
from support_update import (app_answer, appliance_factory, hold, killed, offer, port_5000, publish,  # noqa: F401
                            release_held, reports, sha256, snapshot)

pytestmark = needs_agent

START = "systemctl start corvos-flask"


def interrupt_after_lock(appliance, service):
    wait_until(lambda: ("installing", None) in reports(service), "the installing report")
    assert appliance.lock.exists()


def interrupt_during_copy(appliance, service):
    interrupt_after_lock(appliance, service)
    # Put in after the backup: a FIFO that no one reads, where the release has a large file,
    # holds the copy there once the files before it are replaced.
    os.mkfifo(appliance.flask / "data.bin")
    release_held(service)
    wait_until(lambda: (appliance.flask / "app.py").read_bytes() != appliance.original["app.py"],
               "the copy to replace app.py")


def interrupt_during_health_check(appliance, service):
    wait_until(lambda: "new" in read_text(appliance.seen_file).split(), "the health check to reach the release")


@pytest.mark.parametrize("interrupt, held, app_after", [
    (interrupt_after_lock, True, "old"),
    (interrupt_during_copy, True, "old"),
    # The release that hangs is still running: starting an active unit leaves it as it is.
    (interrupt_during_health_check, False, None),
], ids=["after-lock", "during-copy", "during-health-check"])
def test_next_start_rolls_back_an_interrupted_update(tmp_path, service, appliance_factory,  # noqa: F811
                                                     interrupt, held, app_after):
    appliance = appliance_factory()
    archive = appliance.release("2.0.0", hang=True, extra=[("flask/data.bin", os.urandom(1 << 20))])
    publish(service, tmp_path, "2.0.0", archive)
    agent = appliance.start_agent(service)
    if held:
        hold(service, "installing")
    offer(service, "2.0.0", sha256(archive))
    interrupt(appliance, service)
    killed(agent)

    [backup] = appliance.backup_dirs()
    assert snapshot(backup) == appliance.original
    lock = json.loads(appliance.lock.read_text())
    assert (lock["version"], lock["backup_dir"]) == ("2.0.0", str(backup))
    calls = appliance.calls()

    again = appliance.start_agent(service)
    assert (f"[Update] Found update lock (version=2.0.0, backup={backup}) \u2014 previous update was "
            "interrupted, rolling back") in again.log()
    assert "[Update] Rollback complete, restarting Flask" in again.log()
    assert not appliance.lock.exists()
    assert snapshot(appliance.flask) == appliance.original == snapshot(backup)
    assert appliance.calls() == calls + [START]
    if app_after:
        wait_until(lambda: app_answer() == app_after, "the application to answer")
    again.stop()
