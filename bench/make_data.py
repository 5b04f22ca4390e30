#!/usr/bin/python3
"""Builds the benchmark data sets: one large file, a folder of mixed sizes, a wide folder.

Random bytes are generated once and repeated from shifting offsets, so gigabytes are written at
page-cache speed while no two files share a prefix (and nothing compresses).
"""
import os
import random
import sys

KIB = 1024
MIB = 1024 * KIB
POOL_SIZE = 64 * MIB
CHUNK = 8 * MIB

_pool = None


def pool():
    global _pool
    if _pool is None:
        _pool = memoryview(os.urandom(POOL_SIZE) * 2)
    return _pool


def write_random(path, size, rng):
    data = pool()
    offset = rng.randrange(POOL_SIZE)
    with open(path, "wb", buffering=0) as out:
        left = size
        while left:
            n = min(left, CHUNK)
            out.write(data[offset:offset + n])
            left -= n
            offset = (offset + n) % POOL_SIZE


def big_file(path, size):
    write_random(path, size, random.Random(1))


def mixed_sizes(total, rng):
    """A few 256 MiB files, many of 1-8 MiB, many of 4-64 KiB; topped up to exactly `total`."""
    sizes = [256 * MIB] * 4
    sizes += [rng.randrange(1 * MIB, 8 * MIB + 1) for _ in range(180)]
    sizes += [rng.randrange(4 * KIB, 64 * KIB + 1) for _ in range(3000)]
    left = total - sum(sizes)
    if left < 0:
        sys.exit(f"make_data: mixed sizes overshoot {total} bytes")
    while left:
        n = min(left, rng.randrange(1 * MIB, 8 * MIB + 1))
        sizes.append(n)
        left -= n
    rng.shuffle(sizes)
    return sizes


def mixed_folder(root, total):
    rng = random.Random(2)
    sizes = mixed_sizes(total, rng)
    for i, size in enumerate(sizes):
        sub = os.path.join(root, f"d{i % 16:02d}", f"e{i % 5}")
        os.makedirs(sub, exist_ok=True)
        write_random(os.path.join(sub, f"file-{i:05d}.bin"), size, rng)
    print(f"{len(sizes)} {sum(sizes)}")


def wide_folder(root, count):
    """`count` direct entries: one in ten a folder, the rest small files."""
    os.makedirs(root, exist_ok=True)
    payload = b"x" * 100
    for i in range(count):
        path = os.path.join(root, f"Entry {i:05d}")
        if i % 10 == 0:
            os.mkdir(path)
        else:
            with open(path + ".txt", "wb") as out:
                out.write(payload[: i % 100])


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("big", "mixed", "wide"):
        sys.exit("usage: make_data.py big PATH BYTES | mixed DIR BYTES | wide DIR COUNT")
    kind, path, number = sys.argv[1], sys.argv[2], int(sys.argv[3])
    {"big": big_file, "mixed": mixed_folder, "wide": wide_folder}[kind](path, number)


if __name__ == "__main__":
    main()
