"""The service's web application: every endpoint module on one registry of devices, and the
test hooks only when the settings ask for them."""

from aiohttp import web

from browser import Browsers
from desktop import Desktop
from device import DeviceEndpoints
from firmware import Firmware
from health import Health
from hooks import Hooks
from registry import Registry
from share import Shares
from signalling import Signalling


def build_app(settings):
    """`settings` resolved against the listener (config.resolved)."""
    registry = Registry()
    signalling = Signalling(registry)
    device = DeviceEndpoints(registry, settings.turn_secret)
    desktop = Desktop(registry, settings.latest, settings.public_origin)
    firmware = Firmware(registry)
    browsers = Browsers(registry, signalling, device)
    shares = Shares(registry, signalling)

    hooks = Hooks() if settings.test_hooks else None
    app = web.Application(middlewares=[hooks.middleware] if hooks else [])
    for part in (desktop, signalling, device, firmware, browsers, shares, Health()):
        app.add_routes(part.routes())
    if hooks:
        app.add_routes(hooks.hook_routes())
        for part in (registry, desktop, signalling, device, firmware, browsers, shares):
            hooks.on_reset(part.reset)
            app.add_routes(part.hook_routes())
    return app
