#!/usr/bin/python3
"""Adds a fixed delay to the packets routed into a tun device, for bench/remote_bench.sh.

The kernel here has no netem, so the delay is made in user space: every packet the kernel sends
out of the device is held for DELAY_MS and then written back into it, where the kernel receives
it as if it had arrived on that device. Order is kept; beyond LIMIT held packets, new ones are
dropped (as netem's queue limit does). Prints "ready" once the device exists; the device goes
when the process ends.

Usage: udp_delay.py DEVICE DELAY_MS
"""
import collections
import fcntl
import os
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
LIMIT = 100000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def relay(fd, delay):
    held = collections.deque()
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while True:
        poller.poll(max(0.0, held[0][0] - time.monotonic()) * 1000 if held else None)
        now = time.monotonic()
        while True:
            try:
                packet = os.read(fd, 65536)
            except BlockingIOError:
                break
            if len(held) < LIMIT:
                held.append((now + delay, packet))
        while held and held[0][0] <= now:
            os.write(fd, held.popleft()[1])


def main():
    name, delay_ms = sys.argv[1], float(sys.argv[2])
    fd = open_tun(name)
    print("ready", flush=True)
    try:
        relay(fd, delay_ms / 1000)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
