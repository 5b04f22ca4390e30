"""The devservice (the service stand-in) for integration tests: started on a free port,
scripted and read back through its test hooks. Import the `devservice` fixture into a test
module and start the launcher with `env=devservice.launcher_env()`."""

import json
import pathlib
import subprocess

import pytest

from conftest import DEADLINE, read_text, request, wait_until

PROGRAM = pathlib.Path(__file__).resolve().parents[2] / "service" / "corvia-service"


class DevService:
    def __init__(self, base):
        base = pathlib.Path(base)
        port_file = base / "devservice.port"
        self.output = base / "devservice.out"
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", str(PROGRAM), "--test-hooks", "--host", "127.0.0.1", "--port", "0",
                 "--port-file", str(port_file), "--data-dir", str(base / "data")],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            self.port = int(wait_until(lambda: self._bound(port_file), "the devservice to listen"))
        except BaseException:
            self.close()
            raise
        self.origin = f"http://127.0.0.1:{self.port}"

    def _bound(self, port_file):
        if self.process.poll() is not None:
            raise AssertionError(f"devservice exited with {self.process.returncode}:\n"
                                 f"{read_text(self.output)[-4000:]}")
        return read_text(port_file)

    def launcher_env(self):
        return {"CORVIA_SERVICE_ORIGIN": self.origin}

    def call(self, method, path, payload=None):
        """(status, parsed JSON answer) of one request to the devservice itself."""
        return self.call_with({}, method, path, payload)

    def call_with(self, headers, method, path, payload=None):
        """call() with these headers too (a signed-in browser's cookie, Origin and CSRF token)."""
        body = None if payload is None else json.dumps(payload).encode()
        headers = dict(headers, **({} if body is None else {"Content-Type": "application/json"}))
        reply = request(self.port, method, path, headers=headers, body=body)
        return reply.status, reply.json()

    def script(self, path, *answers):
        """Queues answers for `path`: {"status", "body" or "text", "headers", "delay"}."""
        status, answer = self.call("POST", "/__test__/answers", {"path": path, "answers": list(answers)})
        assert status == 200, answer

    def requests(self, path):
        status, answer = self.call("GET", f"/__test__/requests?path={path}")
        assert status == 200, answer
        return answer["requests"]

    def wait_requests(self, path, count=1):
        """The requests to `path` once there are at least `count` of them."""
        def enough():
            seen = self.requests(path)
            return seen if len(seen) >= count else None
        return wait_until(enough, f"{count} request(s) to {path}")

    def reset(self):
        status, answer = self.call("POST", "/__test__/reset")
        assert status == 200, answer

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture(scope="module")
def devservice(tmp_path_factory):
    service = DevService(tmp_path_factory.mktemp("devservice"))
    yield service
    service.close()
