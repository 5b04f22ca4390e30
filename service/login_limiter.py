"""Slows password guessing: attempts counted per account and per client address.

    wait = limiter.attempt(request, account)   # seconds to wait, or 0: go ahead, counted
    ...check the password...
    limiter.succeeded(request, account)        # only when it was right

An attempt counts as a failure from its start, so guesses sent all at once are counted before
any is checked. A key's first few failures are free; the last free one locks it for 1 s and each
further one for twice as long, up to 15 minutes; attempts while locked are refused without
looking at the password. A key is forgotten a day after its last failure. Success clears the
account's count and takes back the client's one attempt, so guessing another account cannot be
hidden by signing in to one's own.

The counts live in memory: they restart with the service and are not shared between instances,
which is enough for the one instance of a small installation. Each table holds a bounded number
of keys; the least recently failing ones make room.
"""

import ipaddress
import math
import time

FIRST_LOCK = 1.0
LONGEST_LOCK = 15 * 60.0
FORGET_AFTER = 24 * 3600.0
SWEEP_EVERY = 60.0
CAPACITY = 50_000


def peer_address(request):
    """The client key by default: the connection's peer. IPv6 clients are grouped by /64,
    which one subscriber usually holds whole."""
    remote = request.remote or "unknown"
    try:
        address = ipaddress.ip_address(remote)
    except ValueError:
        return remote
    if address.version == 4:
        return str(address)
    if address.ipv4_mapped:
        return str(address.ipv4_mapped)
    return str(ipaddress.ip_network(f"{address}/64", strict=False))


class FailureTable:
    """Failures per key, with an exponentially growing lock once `free` are spent."""

    def __init__(self, free, clock, capacity=CAPACITY):
        self.free = free
        self.clock = clock
        self.capacity = capacity
        self.entries = {}  # key -> [failures, last failure, locked until]; oldest failure first
        self.next_sweep = clock() + SWEEP_EVERY

    def retry_after(self, key):
        entry = self.entries.get(key)
        return max(0.0, entry[2] - self.clock()) if entry else 0.0

    def failed(self, key):
        now = self.clock()
        self.sweep(now)
        entry = self.entries.pop(key, None)
        if entry is None or now - entry[1] > FORGET_AFTER:
            entry = [0, now, now]
        failures = entry[0] + 1
        locked_until = now
        if failures >= self.free:
            locked_until = now + min(LONGEST_LOCK, FIRST_LOCK * 2 ** min(failures - self.free, 32))
        if len(self.entries) >= self.capacity:
            del self.entries[next(iter(self.entries))]
        # Re-inserted, so the dict's order stays that of the last failure.
        self.entries[key] = [failures, now, locked_until]

    def clear(self, key):
        self.entries.pop(key, None)

    def forgive(self, key):
        """Takes back one failure."""
        entry = self.entries.get(key)
        if entry is None:
            return
        entry[0] -= 1
        if entry[0] < self.free:
            entry[2] = entry[1]
        if entry[0] <= 0:
            del self.entries[key]

    def sweep(self, now):
        if now < self.next_sweep:
            return
        self.next_sweep = now + SWEEP_EVERY
        self.entries = {k: e for k, e in self.entries.items() if now - e[1] <= FORGET_AFTER}


class LoginLimiter:
    def __init__(self, client_key=peer_address, clock=time.monotonic, free_per_account=5,
                 free_per_client=20):
        """client_key(request) names the client; a deployment behind a trusted proxy passes one
        that reads the proxy's forwarded address instead of the peer."""
        self.client_key = client_key
        self.accounts = FailureTable(free_per_account, clock)
        self.clients = FailureTable(free_per_client, clock)

    def attempt(self, request, account):
        """Whole seconds to wait before an attempt may be made (nothing counted then), or 0:
        the attempt may go ahead and counts as failed until succeeded() says otherwise."""
        client = self.client_key(request)
        wait = max(self.accounts.retry_after(account), self.clients.retry_after(client))
        if wait > 0:
            return math.ceil(wait)
        self.accounts.failed(account)
        self.clients.failed(client)
        return 0

    def succeeded(self, request, account):
        self.accounts.clear(account)
        self.clients.forgive(self.client_key(request))
