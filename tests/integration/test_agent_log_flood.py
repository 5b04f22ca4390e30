"""The real agent flooded with messages it logs, each carrying long text with line breaks and
terminal controls: the log grows by a bounded amount, every event stays one line, and one
summary tells how many lines were left out."""

import re

from conftest import wait_until
from support_agent import RunningAgent, devservice, needs_agent, queue, service  # noqa: F401

pytestmark = needs_agent

LINE = re.compile(r"\d\d:\d\d:\d\d\.\d{6} \[[^\]\n]{1,80}\] ")


def test_a_flood_of_logged_text_stays_small_and_one_line_per_event(tmp_path, service):  # noqa: F811
    agent = RunningAgent(tmp_path, service.origin)
    try:
        agent.wait_for("[WS] Connected!")
        before = len(agent.log())
        junk = "\n12:00:00.000000 [Main] forged\x1b[2J" + "x" * 4000
        messages = [{"type": f"t{i}{junk}", "req_id": f"{i}{junk}"} for i in range(2000)]  # 16 MB of lines
        for first in range(0, len(messages), 50):  # within the devservice's body limit
            queue(service, *messages[first:first + 50])

        # A line of another kind marks the end of the flood; once the flood has been quiet a
        # while, a later line brings its summary.
        marker = {"type": "webrtc_candidate2", "payload": {"candidate": "candidate:1"}}

        def summed_up():
            queue(service, marker)
            return wait_until(lambda: "lines suppressed like" in agent.log(), "a summary", timeout=1.5)

        queue(service, marker)
        agent.wait_for("[Signal] webrtc_candidate2 reqID")
        for _ in range(20):
            try:
                summed_up()
                break
            except AssertionError:
                continue
        log = agent.log()
        assert "lines suppressed like" in log
        assert len(log) - before < 1 << 20, f"{len(log) - before} bytes logged"
        lines = log.splitlines()
        assert all(LINE.match(line) for line in lines), [line[:100] for line in lines if not LINE.match(line)][:3]
        assert not any(line.startswith("12:00:00.000000 [Main] forged") for line in lines)
        assert "\x1b" not in log and max(len(line) for line in lines) < 1200
    finally:
        agent.stop()
