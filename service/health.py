"""/healthz: whether this instance can serve, for a supervisor or a load balancer."""

from aiohttp import web


class Health:
    def routes(self):
        return [web.get("/healthz", self.healthz)]

    async def healthz(self, request):
        return web.json_response({"ok": True})
