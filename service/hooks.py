"""Test hooks under /__test__/: scripted answers per path and a record of every request.

Every request outside /__test__/ is recorded, then answered by the next scripted answer queued
for its path, else by the path's standing answer, else by the service's own handler. The hooks
know nothing about the endpoints behind them, so every endpoint added later gets them for free.
"""

import asyncio
import inspect
import json
import time
from collections import defaultdict, deque

from aiohttp import web
from multidict import CIMultiDict

PREFIX = "/__test__/"
RECEIVED_KEPT = 20000  # requests recorded, the newest
ANSWER_KEYS = {"status", "body", "text", "headers", "delay"}


class BadAnswer(ValueError):
    pass


def check_answer(answer):
    """Raises BadAnswer unless `answer` is a scripted answer this module can give."""
    if not isinstance(answer, dict) or not set(answer) <= ANSWER_KEYS:
        raise BadAnswer(f"an answer is an object with keys among {sorted(ANSWER_KEYS)}")
    status = answer.get("status", 200)
    if isinstance(status, bool) or not isinstance(status, int) or not 200 <= status <= 599:
        raise BadAnswer("status must be a whole number from 200 to 599")
    delay = answer.get("delay", 0)
    if isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0:
        raise BadAnswer("delay must be a number of seconds, 0 or more")
    if "body" in answer and "text" in answer:
        raise BadAnswer("give either body (JSON) or text (sent as it stands), not both")
    if "text" in answer and not isinstance(answer["text"], str):
        raise BadAnswer("text must be a string")
    headers = answer.get("headers", {})
    if not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values()):
        raise BadAnswer("headers must map names to strings")


def scripted_response(answer):
    headers = CIMultiDict(answer.get("headers", {}))
    body = b""
    if "text" in answer:
        headers.setdefault("Content-Type", "text/plain; charset=utf-8")
        body = answer["text"].encode()
    elif "body" in answer:
        headers.setdefault("Content-Type", "application/json")
        body = json.dumps(answer["body"]).encode()
    return web.Response(status=answer["status"], body=body, headers=headers)


async def describe(request):
    # Binary bodies (relay chunks of megabytes) are the endpoint's to stream, not the record's.
    raw = b"" if request.content_type == "application/octet-stream" else await request.read()
    text = raw.decode("utf-8", errors="replace")
    try:
        parsed = json.loads(text) if raw else None
    except ValueError:
        parsed = None
    return {
        "at": time.monotonic(),  # on this machine's monotonic clock, which tests share
        "method": request.method,
        "path": request.path,
        "query": dict(request.query),
        "headers": {name.lower(): value for name, value in request.headers.items()},
        "json": parsed,
        "text": text,
    }


def detail(status, text):
    return web.json_response({"detail": text}, status=status)


class Hooks:
    def __init__(self):
        self.answers = defaultdict(deque)
        self.standing = {}  # path -> the answer given whenever none is queued
        # The newest requests only: a long run under load must not fill the memory.
        self.received = deque(maxlen=RECEIVED_KEPT)
        self.reset_actions = []

    def on_reset(self, action):
        """`action` (a function or a coroutine function) runs on every reset, so that the
        service's own state starts afresh too."""
        self.reset_actions.append(action)

    @web.middleware
    async def middleware(self, request, handler):
        if request.path.startswith(PREFIX):
            return await handler(request)
        self.received.append(await describe(request))
        queue = self.answers.get(request.path)
        answer = queue.popleft() if queue else self.standing.get(request.path, {})
        if answer.get("delay"):
            await asyncio.sleep(answer["delay"])
        if "status" not in answer:
            return await handler(request)
        return scripted_response(answer)

    def hook_routes(self):
        return [
            web.post(PREFIX + "answers", self.queue_answers),
            web.get(PREFIX + "requests", self.list_requests),
            web.post(PREFIX + "reset", self.reset),
        ]

    async def queue_answers(self, request):
        """{"path": "/api/...", "answers": [answer, ...], "always": answer or null}: the answers
        are given in order, one per request; "always" sets (null clears) the standing answer."""
        try:
            payload = await request.json()
        except ValueError:
            return detail(400, "the body must be JSON")
        path = payload.get("path") if isinstance(payload, dict) else None
        answers = payload.get("answers", []) if isinstance(payload, dict) else None
        if not isinstance(path, str) or not path.startswith("/") or path.startswith(PREFIX):
            return detail(400, "path must be a service path such as /api/desktop/version")
        if not isinstance(answers, list):
            return detail(400, "answers must be a list")
        always = payload.get("always")
        try:
            for answer in answers + ([] if always is None else [always]):
                check_answer(answer)
        except BadAnswer as error:
            return detail(400, str(error))
        self.answers[path].extend(answers)
        if "always" in payload:
            self.set_standing(path, always)
        return web.json_response({"queued": len(self.answers[path])})

    def set_standing(self, path, answer):
        if answer is None:
            self.standing.pop(path, None)
        else:
            self.standing[path] = answer

    async def list_requests(self, request):
        """Requests received so far, oldest first; ?path= keeps those of one path."""
        path = request.query.get("path")
        chosen = [r for r in self.received if path is None or r["path"] == path]
        return web.json_response({"requests": chosen})

    async def reset(self, request):
        self.answers.clear()
        self.standing.clear()
        self.received.clear()
        for action in self.reset_actions:
            result = action()
            if inspect.isawaitable(result):
                await result
        return web.json_response({"ok": True})
