"""The service's web application: accounts and devices in the store of the data directory, the
endpoints of devices and of signed-in browsers, and the test hooks only when the settings ask
for them."""

import asyncio
import contextlib

from aiohttp import web

from account_hooks import AccountHooks
from accounts import Accounts
from browser import Browsers
from content import ContentPages
from desktop import Desktop
from device import DeviceEndpoints
from devices import Devices
from firmware import Firmware
from health import Health
from hooks import Hooks
from host_pages import HostPages
from registry import Registry
from release_archives import ReleaseArchives
from releases import Releases
from share import Shares
from share_links import ShareLinks
from signalling import Signalling
from store import Store


class AccessPush:
    """Tells a device that its list of users changed, and ends the signalling of those who lost
    access; the device ends their sessions."""

    def __init__(self, signalling, browsers):
        self.signalling = signalling
        self.browsers = browsers

    async def changed(self, device_id, revoked):
        self.signalling.post(device_id, [{"type": "acl_changed", "payload": {"revoked": list(revoked)}}])
        await self.browsers.close_for(device_id, revoked)


@web.middleware
async def not_framed(request, handler):
    """Account pages are never shown inside another page: the content origin's pages, which
    may be anyone's, could otherwise dress them up and take clicks on them."""
    response = await handler(request)
    response.headers.setdefault("X-Frame-Options", "DENY")
    response.headers.setdefault("Content-Security-Policy", "frame-ancestors 'none'")
    return response


def build_content_app(settings):
    """The content origin's application (`settings` resolved as for build_app)."""
    app = web.Application()
    app.add_routes(ContentPages(settings.public_origin).routes())
    return app


def build_app(settings):
    """`settings` resolved against the listener (config.resolved)."""
    hooked = settings.test_hooks
    store = Store.open(settings.data_dir)
    accounts = Accounts(store, (settings.public_origin,), signup=settings.signup)
    registry = Registry(store)
    signalling = Signalling(registry, keep_records=hooked)
    device = DeviceEndpoints(registry, settings.turn_secret)
    account_hooks = AccountHooks(store, accounts)
    desktop = Desktop(registry, account_hooks, settings.latest, settings.public_origin)
    firmware = Firmware(registry, store, ReleaseArchives(settings.data_dir))
    browsers = Browsers(registry, signalling, device, accounts, settings.turn_hosts, keep_records=hooked)
    devices = Devices(store, accounts, signalling, AccessPush(signalling, browsers))
    shares = Shares(registry, signalling, store, keep_records=hooked)
    share_links = ShareLinks(store, devices, settings.public_origin)
    releases = Releases(store, accounts, firmware, signalling)

    hooks = Hooks() if hooked else None
    pages = HostPages(registry, accounts, settings.content_origin)
    app = web.Application(middlewares=[not_framed, *([hooks.middleware] if hooks else [])])
    for part in (accounts, devices, desktop, signalling, device, firmware, browsers, pages, shares, share_links, releases,
                 Health(store)):
        app.add_routes(part.routes())
    if hooks:
        app.add_routes(hooks.hook_routes())
        # Devices go before their owners: the accounts' reset would otherwise orphan them.
        for part in (registry, account_hooks, signalling, device, firmware, browsers, shares):
            hooks.on_reset(part.reset)
        for part in (registry, account_hooks, desktop, signalling, device, firmware, browsers, shares):
            app.add_routes(part.hook_routes())

    async def housekeeping(app):
        task = asyncio.create_task(registry.keep_records())
        yield
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
        await registry.write_seen()
    app.cleanup_ctx.append(housekeeping)

    async def close_store(app):
        accounts.passwords.close()
        store.close()
    app.on_cleanup.append(close_store)
    return app
