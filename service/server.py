#!/usr/bin/python3
"""Stand-in of the Corvia service on loopback, for tests and the demo.

    server.py --host 127.0.0.1 --port 0 --port-file /tmp/devservice.port

With port 0 the system picks a free port; it is printed and written to the port file.
"""

import argparse
import asyncio
import os
import pathlib
import signal
import socket

from aiohttp import web

from browser import Browsers
from desktop import Desktop
from device import DeviceEndpoints
from firmware import Firmware
from hooks import Hooks
from registry import Registry
from share import Shares
from signalling import Signalling


def build_app(latest, turn_secret):
    hooks = Hooks()
    registry = Registry()
    app = web.Application(middlewares=[hooks.middleware])
    app.add_routes(hooks.routes())
    signalling = Signalling(registry)
    device = DeviceEndpoints(registry, turn_secret)
    for part in (registry, Desktop(registry, latest), signalling, device, Firmware(registry),
                 Browsers(registry, signalling, device), Shares(registry, signalling)):
        hooks.on_reset(part.reset)
        app.add_routes(part.routes())
    return app


def bind(host, port):
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    return sock


def write_port_file(path, port):
    # Whole or not at all: a reader polling the file never sees half a number.
    partial = path.with_name(path.name + ".partial")
    partial.write_text(str(port))
    os.replace(partial, path)


async def serve(args):
    sock = bind(args.host, args.port)
    app = build_app(args.latest, args.turn_secret)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    # Answers held back by a test's delay must not hold up the exit.
    await web.SockSite(runner, sock, shutdown_timeout=0.25).start()
    port = sock.getsockname()[1]
    if args.port_file:
        write_port_file(pathlib.Path(args.port_file), port)
    host = f"[{args.host}]" if ":" in args.host else args.host
    print(f"devservice listening on http://{host}:{port}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    await stop.wait()
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser(description="Loopback stand-in of the Corvia service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--port-file", help="file that receives the bound port")
    parser.add_argument("--latest", default="1.2.0", help="newest launcher version to announce")
    parser.add_argument("--turn-secret", default="corvia-dev-turn-secret",
                        help="secret shared with the TURN server (its --static-auth-secret)")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
