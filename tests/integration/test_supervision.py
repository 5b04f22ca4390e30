"""The launcher keeps a stand-in corvos_agent running: what the agent gets, restarts with their
delays, stray agents, the paused file, termination, a missing agent, and agent.log's cap."""

import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import DEADLINE, LAUNCHER, Launcher, read_text, running, wait_until

STANDIN = os.environ.get("CORVIA_STANDIN_AGENT", "")


def install(base, agent_mode=0o755):
    """A copy of the launcher with the stand-in agent beside it; returns the launcher's path."""
    app = base / "Corvia Files"
    app.mkdir()
    shutil.copy(LAUNCHER, app / "corvia-files-launcher")
    shutil.copy(STANDIN, app / "corvos_agent")
    (app / "corvos_agent").chmod(agent_mode)
    return app / "corvia-files-launcher"


@pytest.fixture(autouse=True)
def no_agent_left_behind(tmp_path):
    """A test that fails while its launcher runs leaves the agent orphaned (as a crashed launcher
    would); it must not outlive the test."""
    yield
    subprocess.run(["pkill", "-KILL", "-f", str(tmp_path / "Corvia Files" / "corvos_agent")], check=False)


def records(path):
    return [json.loads(line) for line in read_text(path).splitlines()]


def starts(path):
    return [r for r in records(path) if r["event"].startswith("start")]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie counts as ended.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


def test_agent_environment_directory_log_and_termination(tmp_path):
    record = tmp_path / "record.jsonl"
    executable = install(tmp_path)
    folder = tmp_path / "folder"
    env = {"STANDIN_RECORD": str(record), "STANDIN_INHERITED": "kept", "DEVICE_ID": "overridden",
           "FLASK_URL": "overridden"}
    with running(tmp_path, folder=folder, executable=executable, env=env) as launcher:
        started = wait_until(lambda: starts(record), "the agent to start")[0]
        device_id = read_text(launcher.appdir / "device.id")
        assert started == {
            **started,
            "event": "start",
            "cwd": str(launcher.appdir),
            "DEVICE_ID": device_id,
            "CORVOS_CONFIG_DIR": str(launcher.appdir),
            "VPS_URL": launcher.env["CORVIA_SERVICE_ORIGIN"],
            "FLASK_URL": f"http://127.0.0.1:{launcher.port}",
            "CORVOS_AGENT_QUIET": "1",
            "STANDIN_INHERITED": "kept",
        }
        assert started["pgid"] == started["pid"], "the agent leads a process group of its own"
        agent_log = launcher.appdir / "agent.log"
        wait_until(lambda: "stderr" in read_text(agent_log), "the agent's output in agent.log")
        assert read_text(agent_log) == "standin agent: stdout\nstandin agent: stderr\n"
        assert oct(os.stat(agent_log).st_mode & 0o777) == "0o644"
        agent_pid = started["pid"]
    # SIGTERM to the launcher (in `running`) ends the agent as well.
    wait_until(lambda: not alive(agent_pid), "the agent to end with the launcher")
    assert "agent exited" not in launcher.log()


AGENT_LOG_CAP = 4 << 20


def flood_numbers(path):
    """The numbers of the stand-in's "standin flood N" lines in the file, None for other lines."""
    numbers = []
    for line in read_text(path).splitlines():
        parts = line.split()
        numbers.append(int(parts[2]) if line.startswith("standin flood ") and parts[2].isdigit() else None)
    return numbers


def test_a_flood_of_output_stays_within_two_capped_files_and_keeps_the_newest(tmp_path):
    executable = install(tmp_path)
    env = {"STANDIN_RECORD": str(tmp_path / "record.jsonl"), "STANDIN_FLOOD_LINES": "150000"}  # 15 MB
    with running(tmp_path, folder=tmp_path / "folder", executable=executable, env=env) as launcher:
        log, older = launcher.appdir / "agent.log", launcher.appdir / "agent.log.1"
        wait_until(lambda: read_text(log).endswith("standin flood done\n"), "the end of the flood", timeout=120)
        assert os.path.getsize(log) <= AGENT_LOG_CAP and os.path.getsize(older) <= AGENT_LOG_CAP
        newest, before = flood_numbers(log), flood_numbers(older)
        assert newest[-2] == 149999 and newest[0] == before[-1] + 1, (before[-3:], newest[:3])
        assert None not in newest[:-1] + before, "every kept line is whole"


def test_restart_delays_and_failure_lines(tmp_path):
    record = tmp_path / "record.jsonl"
    executable = install(tmp_path)
    env = {"STANDIN_RECORD": str(record), "STANDIN_EXIT": "3"}
    with running(tmp_path, folder=tmp_path / "folder", executable=executable, env=env) as launcher:
        runs = wait_until(lambda: len(starts(record)) >= 3 and starts(record), "three agent runs")
        gaps = [later["time"] - earlier["time"] for earlier, later in zip(runs, runs[1:3])]
        # Each restart waited at least its delay: 2 s, then the doubled 4 s.
        assert gaps[0] >= 2.0 and gaps[1] >= 4.0, gaps
        assert launcher.log().count("agent exited: exit status 3\n") >= 2


def test_clean_exit_is_restarted_without_a_line(tmp_path):
    record = tmp_path / "record.jsonl"
    executable = install(tmp_path)
    env = {"STANDIN_RECORD": str(record), "STANDIN_EXIT": "0"}
    with running(tmp_path, folder=tmp_path / "folder", executable=executable, env=env) as launcher:
        wait_until(lambda: len(starts(record)) >= 2, "a restart after a clean exit")
        # The exit would be logged before the restart.
        assert "agent exited" not in launcher.log()


def test_paused_file_keeps_the_agent_stopped(tmp_path):
    record = tmp_path / "record.jsonl"
    executable = install(tmp_path)
    launcher = Launcher(tmp_path, folder=tmp_path / "folder", executable=executable,
                        env={"STANDIN_RECORD": str(record)})
    (launcher.appdir / "paused").write_text("1")
    try:
        launcher.start()
        # Supervision has begun once agent.log exists.
        wait_until(lambda: (launcher.appdir / "agent.log").exists(), "supervision to begin")
        # No event marks a held-back supervisor, so only a short look can: an agent would start at once.
        time.sleep(0.5)
        assert launcher.stop() == 0
    finally:
        launcher.kill()
    assert starts(record) == []


def test_stray_agent_is_terminated_and_counted(tmp_path):
    record = tmp_path / "record.jsonl"
    executable = install(tmp_path)
    agent = executable.parent / "corvos_agent"
    # Left by a crashed launcher of this application directory, so it carries that directory.
    env = {**os.environ, "STANDIN_RECORD": str(record), "CORVOS_CONFIG_DIR": str(tmp_path / "app")}
    stray = subprocess.Popen([str(agent)], env=env, start_new_session=True, stdout=subprocess.DEVNULL)
    try:
        wait_until(lambda: starts(record), "the stray agent to start")
        with running(tmp_path, folder=tmp_path / "folder", executable=executable,
                     env={"STANDIN_RECORD": str(record)}) as launcher:
            wait_until(lambda: "reaped 1 orphaned agent(s) from a previous run\n" in launcher.log(),
                       "the reaping line")
            terms = wait_until(lambda: [r["pid"] for r in records(record) if r["event"] == "term"],
                               "the stray agent's record of SIGTERM")
            assert terms == [stray.pid]
            wait_until(lambda: len(starts(record)) == 2, "the launcher's own agent")
        assert stray.wait(timeout=DEADLINE) == 0
    finally:
        stray.kill()


def test_agents_of_other_application_directories_are_left_running(tmp_path):
    """Two users' worth of launchers from one installed copy: starting the second must not end
    the first one's agent."""
    executable = install(tmp_path)
    first_record, second_record = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    with running(tmp_path / "first", folder=tmp_path / "first-folder", executable=executable,
                 env={"STANDIN_RECORD": str(first_record)}):
        first_agent = wait_until(lambda: starts(first_record), "the first launcher's agent")[0]["pid"]
        with running(tmp_path / "second", folder=tmp_path / "second-folder", executable=executable,
                     env={"STANDIN_RECORD": str(second_record)}) as second:
            # Strays are reaped (and counted in the log) before the agent starts.
            wait_until(lambda: starts(second_record), "the second launcher's agent")
            assert "orphaned agent" not in second.log()
            assert alive(first_agent)
            assert [r["event"] for r in records(first_record)] == ["start"]


@pytest.mark.parametrize("mode", [0o644, None], ids=["not-executable", "missing"])
def test_agent_not_installed(tmp_path, mode):
    executable = install(tmp_path, agent_mode=mode or 0o755)
    if mode is None:
        (executable.parent / "corvos_agent").unlink()
    with running(tmp_path, folder=tmp_path / "folder", executable=executable) as launcher:
        expected = (f"tunnel agent not installed at {executable.parent / 'corvos_agent'}; serving the folder "
                    "locally only (remote access needs corvos_agent)\n")
        wait_until(lambda: expected in launcher.log(), "the not-installed line")
        assert not (launcher.appdir / "agent.log").exists()
