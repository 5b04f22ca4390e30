#!/usr/bin/python3
"""Times /api/list of one folder against `find -printf` of the same fields over the same folder.

Runs are interleaved so both see the same machine state; prints the two medians in milliseconds
and the number of entries the listing returned.
"""
import http.client
import json
import statistics
import subprocess
import sys
import time
import urllib.parse

WARMUP = 3
# The fields the listing carries: name, type, size, modification time.
FIND_FIELDS = "%f|%y|%s|%T@\n"


def list_once(conn, target):
    start = time.perf_counter()
    conn.request("GET", target)
    reply = conn.getresponse()
    body = reply.read()
    elapsed = time.perf_counter() - start
    if reply.status != 200:
        sys.exit(f"list_timing: {target} answered {reply.status}: {body[:200]!r}")
    return elapsed, body


def find_once(folder):
    start = time.perf_counter()
    subprocess.run(["find", folder, "-mindepth", "1", "-maxdepth", "1", "-printf", FIND_FIELDS],
                   stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: list_timing.py PORT CLIENT_PATH FOLDER RUNS")
    port, client_path, folder, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    target = "/api/list?path=" + urllib.parse.quote(client_path)
    conn = http.client.HTTPConnection("127.0.0.1", int(port))
    _, body = list_once(conn, target)
    entries = len(json.loads(body)["entries"])
    for _ in range(WARMUP):
        list_once(conn, target)
        find_once(folder)
    ours, ref = [], []
    for _ in range(runs):
        ours.append(list_once(conn, target)[0])
        ref.append(find_once(folder))
    conn.close()
    print(f"{statistics.median(ours) * 1e3:.3f} {statistics.median(ref) * 1e3:.3f} {entries}")


if __name__ == "__main__":
    main()
