#!/usr/bin/python3
"""Holds long-lived connections to the launcher and measures what they cost it.

events PORT PID CLIENT_PATH STREAMS SECONDS
    The launcher's processor use (CPU seconds per wall second, utime + stime from /proc/PID/stat)
    while one event stream watches the folder, then while STREAMS streams, opened one after
    another over one tick so that their ticks are spread, watch it. Prints the two figures and
    the fewest events any stream delivered in each window.
idle PORT PID CLIENT_PATH COUNT REQUESTS
    The median time of REQUESTS listings on one keep-alive connection, alone and beside COUNT
    connections opened and left silent, in alternating rounds; the launcher's resident size
    before them and with them, its threads and how many of them it still held after the
    listings. Prints "alone_ms beside_ms rss_alone_kib rss_kib threads open".
"""
import http.client
import os
import resource
import select
import selectors
import socket
import statistics
import sys
import time
import urllib.parse

TICK = 0.8
DEADLINE = 60.0
ROUNDS = 3


def die(message):
    sys.exit(f"stream_load: {message}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        text = stat.read()
    # Fields after the command name, which may hold spaces; utime and stime are fields 14 and 15.
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    die(f"no {name} in /proc/{pid}/status")


def open_sockets(pid):
    """Sockets only: a handler's file or folder descriptor comes and goes beside them."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


class Stream:
    """One event stream read raw; counts events and never parses more than it must."""

    def __init__(self, port, target):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.sock.setblocking(False)
        self.head = True
        self.events = 0
        self.tail = b""

    def drain(self):
        data = self.sock.recv(65536)
        if not data:
            die("an event stream ended")
        if self.head:
            if not data.startswith(b"HTTP/1.1 200"):
                die(f"event stream answered {data[:60]!r}")
            self.head = False
        # The tail is shorter than the marker, so no event is counted twice.
        text = self.tail + data
        self.events += text.count(b"data: ")
        self.tail = text[-5:]


def pump(selector, seconds, until=None):
    """Reads every stream for `seconds`, or until `until()` holds (then within DEADLINE)."""
    end = time.monotonic() + (DEADLINE if until else seconds)
    while not (until and until()):
        left = end - time.monotonic()
        if left <= 0:
            if until:
                die("event streams did not start in time")
            return
        for key, _ in selector.select(left):
            try:
                key.data.drain()
            except BlockingIOError:
                pass


def measure(pid, selector, streams, seconds):
    """(CPU seconds per wall second, fewest events of a stream) over `seconds`."""
    counts = [s.events for s in streams]
    cpu0, wall0 = cpu_seconds(pid), time.monotonic()
    pump(selector, seconds)
    cpu1, wall1 = cpu_seconds(pid), time.monotonic()
    fewest = min(s.events - count for s, count in zip(streams, counts))
    return (cpu1 - cpu0) / (wall1 - wall0), fewest


def watch(port, pid, target, count, seconds):
    selector = selectors.DefaultSelector()
    streams = []
    for _ in range(count):
        stream = Stream(port, target)
        streams.append(stream)
        selector.register(stream.sock, selectors.EVENT_READ, stream)
        pump(selector, TICK / count)
    # "changed", then a ping: every stream is past its first reading.
    pump(selector, 0, until=lambda: all(s.events >= 2 for s in streams))
    result = measure(pid, selector, streams, seconds)
    for stream in streams:
        selector.unregister(stream.sock)
        stream.sock.close()
    selector.close()
    return result


def events(port, pid, client_path, count, seconds):
    target = "/api/events?path=" + urllib.parse.quote(client_path, safe="")
    one, one_fewest = watch(port, pid, target, 1, seconds)
    many, many_fewest = watch(port, pid, target, count, seconds)
    print(f"{one:.4f} {many:.4f} {one_fewest} {many_fewest}")


def latencies(conn, target, requests):
    times = []
    for _ in range(requests):
        start = time.perf_counter()
        conn.request("GET", target)
        reply = conn.getresponse()
        body = reply.read()
        times.append(time.perf_counter() - start)
        if reply.status != 200:
            die(f"{target} answered {reply.status}: {body[:200]!r}")
    return times


def raise_open_files(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, max(hard, needed)))


def still_open(sockets):
    """Connections the launcher has not closed: nothing to read on them, not even an end."""
    poller = select.poll()
    for sock in sockets:
        poller.register(sock, select.POLLIN)
    return len(sockets) - len(poller.poll(0))


def open_idle(port, pid, count):
    """`count` connections that send nothing, once the launcher has accepted them all (not only
    the kernel's backlog)."""
    held_before = open_sockets(pid)
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) for _ in range(count)]
    end = time.monotonic() + DEADLINE
    while open_sockets(pid) < held_before + count:
        if time.monotonic() > end:
            die(f"the launcher holds {open_sockets(pid) - held_before} of {count} connections")
        time.sleep(0.05)
    return sockets


def idle(port, pid, client_path, count, requests):
    raise_open_files(count + 256)
    target = "/api/list?path=" + urllib.parse.quote(client_path, safe="")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    latencies(conn, target, 20)
    # Rounds alternate, so that both sides see the same machine; the figures of the first
    # round's idle connections are the ones kept.
    alone, beside, figures = [], [], None
    rss_alone = status_field(pid, "VmRSS")
    for _ in range(ROUNDS):
        alone += latencies(conn, target, requests // ROUNDS)
        sockets = open_idle(port, pid, count)
        beside += latencies(conn, target, requests // ROUNDS)
        if figures is None:
            figures = (status_field(pid, "VmRSS"), status_field(pid, "Threads"), still_open(sockets))
        for sock in sockets:
            sock.close()
    conn.close()
    rss, threads, open_now = figures
    print(f"{statistics.median(alone) * 1e3:.3f} {statistics.median(beside) * 1e3:.3f} {rss_alone} {rss} {threads} "
          f"{open_now}")


def main():
    if len(sys.argv) != 7 or sys.argv[1] not in ("events", "idle"):
        sys.exit(__doc__)
    port, pid, client_path, count = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    if sys.argv[1] == "events":
        events(port, pid, client_path, count, float(sys.argv[6]))
    else:
        idle(port, pid, client_path, count, int(sys.argv[6]))


if __name__ == "__main__":
    main()
