"""/healthz: whether this instance can serve, for a supervisor or a load balancer: it answers
and its store reads."""

import logging

from aiohttp import web

log = logging.getLogger("corvia.health")


class Health:
    def __init__(self, store):
        self.store = store

    def routes(self):
        return [web.get("/healthz", self.healthz)]

    async def healthz(self, request):
        try:
            await self.store.read(lambda conn: conn.execute("SELECT 1").fetchone())
        except Exception as error:  # whatever keeps the store from answering makes us unhealthy
            log.error("health check: the store does not answer: %s", error)
            return web.json_response({"ok": False, "detail": "The store does not answer."}, status=503)
        return web.json_response({"ok": True})
