"""/api/thumb: formats recognised by content, sizes, limits, entity tags and the disk cache."""

import concurrent.futures
import hashlib
import os
import socket
import time
from urllib.parse import quote

import pytest

from conftest import assert_text_error, mode_of, running, wait_until
from support_thumbs import (black_png, bmp, convert, decoded_bytes, first_quant_table, gif, jpeg_segments,
                            jpeg_size, luminance_table_at, near, pixel, png, slow_jpeg, solid_png,
                            with_orientation)

MIB = 1024 * 1024
RASTER_LIMIT = 80 * MIB
SVG_LIMIT = 2 * MIB
RED, LIME, BLUE, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)
SVG = b'<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>'

# Written with the standard library.
PLAIN = {
    "clear.png": lambda: png(200, 100, bytes((255, 255, 255, 255)) * 100 + bytes((255, 255, 255, 0)) * 100),
    "anim.gif": lambda: gif(300, 200, [RED, LIME]),
    "pic.bmp": lambda: bmp(300, 200, BLUE),
    "red.png": lambda: solid_png(300, 200, RED),
    "green.png": lambda: solid_png(300, 200, LIME),
    "wide.png": lambda: solid_png(300, 100, WHITE),
    "big.png": lambda: solid_png(1200, 800, WHITE),
    "notimage.jpg": lambda: b"just some text, not a picture\n" * 10,
    "vector.svg": lambda: SVG,
}
# Converted by the vips command line: target (with its save options) from source.
CONVERTED = {
    "photo.jpg": "red.png", "pic.tif": "green.png", "lossy.webp[Q=80]": "red.png",
    "lossless.webp[lossless]": "green.png", "wide.jpg": "wide.png",
}
# The same bytes under other names.
COPIES = {"photo.jfif": "photo.jpg", "UPPER.JPEG": "photo.jpg", "fake.png": "photo.jpg", "photo.heic": "photo.jpg",
          "noext": "photo.jpg"}
EXAMPLES = [((3000, 2000), (96, 64)), ((1000, 3000), (32, 96)), ((1, 5000), (1, 96)), ((50, 30), (96, 57))]


def example_name(size, ext):
    return f"ex-{size[0]}x{size[1]}.{ext}"


def make_share(root):
    root.mkdir(parents=True)
    (root / "folder.jpg").mkdir()
    for name, make in PLAIN.items():
        (root / name).write_bytes(make())
    for size, _ in EXAMPLES:
        (root / example_name(size, "png")).write_bytes(solid_png(*size, WHITE))
    for name, size in (("limit.svg", SVG_LIMIT), ("over.svg", SVG_LIMIT + 1)):
        (root / name).write_bytes(SVG)
        os.truncate(root / name, size)  # sparse


def convert_fixtures(root):
    """Formats the standard library cannot write; skips the caller when vips is missing."""
    if (root / "over.jpg").exists():
        return
    for target, source in CONVERTED.items():
        convert(root / source, root / target)
    for size, _ in EXAMPLES:
        for ext in ("jpg", "webp"):
            convert(root / example_name(size, "png"), root / example_name(size, ext))
    for name, source in COPIES.items():
        (root / name).write_bytes((root / source).read_bytes())
    (root / "rotated.jpg").write_bytes(with_orientation((root / "wide.jpg").read_bytes(), 6))
    for name, size in (("limit.jpg", RASTER_LIMIT), ("over.jpg", RASTER_LIMIT + 1)):
        (root / name).write_bytes((root / "photo.jpg").read_bytes())
        os.truncate(root / name, size)  # sparse; decoders stop at the end of the picture


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("thumbs")
    make_share(base / "share")
    with running(base, folder=base / "share") as launcher:
        launcher.root = base / "share"
        yield launcher


@pytest.fixture
def converted(served):
    convert_fixtures(served.root)
    return served


def thumb(launcher, path, s=None, headers=()):
    target = "/api/thumb?path=" + quote(path, safe="")
    if s is not None:
        target += "&s=" + quote(s, safe="")
    return launcher.get(target, headers=headers)


def assert_file_content_is_inert(reply):
    """Shown as an image, never run on the API's origin nor sniffed into another type."""
    assert reply.header("Content-Security-Policy") == "sandbox", reply
    assert reply.header("X-Content-Type-Options") == "nosniff", reply


def assert_thumb(reply, size):
    assert reply.status == 200, reply
    assert reply.header("Content-Type") == "image/jpeg"
    assert reply.header("Cache-Control") == "max-age=3600"
    assert_file_content_is_inert(reply)
    assert reply.header("Content-Length") == str(len(reply.body))
    assert jpeg_size(reply.body) == size
    return reply.body


def expected_key(path, s=96):
    real = os.path.realpath(path)
    info = os.stat(real)
    return hashlib.sha1(f"{real}\0{info.st_mtime_ns}\0{info.st_size}\0{s}".encode()).hexdigest()


def saved(body, tmp_path):
    (tmp_path / "thumb.jpg").write_bytes(body)
    return tmp_path / "thumb.jpg"


@pytest.mark.parametrize("name, size, probes", [
    ("photo.jpg", (96, 64), [((48, 32), RED)]),
    ("photo.jfif", (96, 64), [((48, 32), RED)]),
    ("UPPER.JPEG", (96, 64), [((48, 32), RED)]),
    ("fake.png", (96, 64), [((48, 32), RED)]),
    ("clear.png", (96, 48), [((10, 24), WHITE), ((86, 24), BLACK)]),
    ("anim.gif", (96, 64), [((48, 32), RED)]),
    ("pic.bmp", (96, 64), [((48, 32), BLUE)]),
    ("pic.tif", (96, 64), [((48, 32), LIME)]),
    ("lossy.webp", (96, 64), [((48, 32), RED)]),
    ("lossless.webp", (96, 64), [((48, 32), LIME)]),
])
def test_formats_by_content(converted, tmp_path, name, size, probes):
    body = assert_thumb(thumb(converted, name), size)
    for (x, y), colour in probes:
        assert near(pixel(saved(body, tmp_path), x, y), colour), (name, x, y)
    markers = [marker for marker, _ in jpeg_segments(body)]
    assert 0xC0 in markers, "baseline frame"
    assert first_quant_table(body) == luminance_table_at(75)


def test_orientation_is_not_applied_nor_passed_on(converted):
    body = assert_thumb(thumb(converted, "rotated.jpg"), (96, 32))
    assert all(not payload.startswith(b"Exif") for marker, payload in jpeg_segments(body) if marker == 0xE1)


@pytest.mark.parametrize("name", ["notimage.jpg", "photo.heic", "missing.jpg", "folder.jpg", "noext"])
def test_no_preview(converted, name):
    reply = thumb(converted, name)
    assert (reply.status, reply.body) == (204, b""), reply


def test_outside_the_root_is_forbidden(served):
    assert_text_error(thumb(served, "../outside.jpg"), 403, "forbidden")


@pytest.mark.parametrize("name, status", [("limit.jpg", 200), ("over.jpg", 204)])
def test_raster_size_limit(converted, name, status):
    reply = thumb(converted, name)
    assert reply.status == status, reply
    if status == 200:
        assert_thumb(reply, (96, 64))


def test_svg_is_sent_as_it_is(served):
    reply = thumb(served, "vector.svg")
    assert (reply.status, reply.body) == (200, SVG)
    assert reply.header("Content-Type") == "image/svg+xml"
    assert reply.header("Cache-Control") == "max-age=3600"
    assert_file_content_is_inert(reply)


@pytest.mark.parametrize("name, status", [("limit.svg", 200), ("over.svg", 204)])
def test_svg_size_limit(served, name, status):
    reply = thumb(served, name)
    assert reply.status == status, reply
    assert len(reply.body) == (SVG_LIMIT if status == 200 else 0)


@pytest.mark.parametrize("s, side", [
    (None, 96), ("", 96), ("0", 96), ("-5", 96), ("abc", 96), ("1000", 512), ("512", 512), ("200", 200),
])
def test_size_parameter(served, s, side):
    assert_thumb(thumb(served, "big.png", s), (side, side * 2 // 3))


@pytest.mark.parametrize("ext", ["png", "jpg", "webp"])
@pytest.mark.parametrize("source, size", EXAMPLES)
def test_example_sizes(converted, ext, source, size):
    assert_thumb(thumb(converted, example_name(source, ext)), size)


def test_entity_tag_names_the_cache_entry(served):
    reply = thumb(served, "red.png")
    body = assert_thumb(reply, (96, 64))
    key = expected_key(served.root / "red.png")
    assert reply.header("ETag") == f'"{key}"'
    cache = served.appdir / "thumbs"
    assert (cache / f"{key}.jpg").read_bytes() == body
    assert mode_of(cache) == 0o700
    assert not [p.name for p in cache.iterdir() if p.name.startswith(".tmp-")]
    assert thumb(served, "red.png", "200").header("ETag") == f'"{expected_key(served.root / "red.png", 200)}"'


def test_matching_entity_tag_answers_304(served):
    etag = thumb(served, "green.png").header("ETag")
    reply = thumb(served, "green.png", headers={"If-None-Match": etag})
    assert (reply.status, reply.body) == (304, b""), reply
    for other in ("W/" + etag, '"' + "0" * 40 + '"', etag.strip('"'), "*"):
        assert thumb(served, "green.png", headers={"If-None-Match": other}).status == 200, other


def test_changed_file_gets_a_new_entry(served):
    path = served.root / "changing.png"
    path.write_bytes(solid_png(300, 200, RED))
    os.utime(path, ns=(1_600_000_000_000_000_000,) * 2)
    first = thumb(served, "changing.png")
    os.utime(path, ns=(1_600_000_000_000_000_001,) * 2)
    second = thumb(served, "changing.png")
    assert first.header("ETag") != second.header("ETag")
    for reply in (first, second):
        assert (served.appdir / "thumbs" / (reply.header("ETag").strip('"') + ".jpg")).exists()
    assert thumb(served, "changing.png", headers={"If-None-Match": first.header("ETag")}).status == 200


def test_cache_hit_serves_the_file_and_refreshes_its_time(served):
    etag = thumb(served, "wide.png").header("ETag")
    cache = served.appdir / "thumbs" / (etag.strip('"') + ".jpg")
    cache.write_bytes(b"from the cache")
    os.utime(cache, (1_000_000_000, 1_000_000_000))
    before = time.time()
    reply = thumb(served, "wide.png")
    assert (reply.status, reply.body, reply.header("ETag")) == (200, b"from the cache", etag)
    assert_file_content_is_inert(reply)
    assert cache.stat().st_mtime >= before - 1
    assert cache.stat().st_atime >= before - 1


def test_empty_cache_file_is_built_again(served):
    etag = thumb(served, "anim.gif").header("ETag")
    cache = served.appdir / "thumbs" / (etag.strip('"') + ".jpg")
    cache.write_bytes(b"")
    assert assert_thumb(thumb(served, "anim.gif"), (96, 64)) == cache.read_bytes()


@pytest.mark.parametrize("name", ["pipe.jpg", "pipe.svg"])
def test_fifo_answers_204_and_builds_go_on(served, name):
    fifo = served.root / name
    os.mkfifo(fifo)
    try:
        reply = thumb(served, name)
        assert (reply.status, reply.body) == (204, b""), reply
        after = f"after-{name}.png"
        (served.root / after).write_bytes(solid_png(300, 200, BLUE))
        assert_thumb(thumb(served, after), (96, 64))
    finally:
        fifo.unlink()


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


@pytest.mark.parametrize("picture", [
    (20000, 20000),                          # 400 megapixels
    (9000, 9000, "grey+alpha", 16),          # 81 megapixels, but decoded whole: 324 MB
    (1_000_000, 100, "rgba", 8, False),      # streamed, but each row is 4 MB
], ids=["pixels", "frame", "rows"])
def test_decompression_bomb_answers_204_without_decoding(tmp_path, picture):
    root = tmp_path / "share"
    root.mkdir()
    (root / "bomb.png").write_bytes(black_png(*picture))
    (root / "small.png").write_bytes(solid_png(300, 200, RED))
    with running(tmp_path, folder=root) as launcher:
        # libvips and its modules are loaded by then: what the peak gains next is the bomb's.
        assert_thumb(thumb(launcher, "small.png"), (96, 64))
        before = peak_rss(launcher.pid)
        reply = thumb(launcher, "bomb.png")
        assert (reply.status, reply.body) == (204, b""), reply
        assert peak_rss(launcher.pid) - before < decoded_bytes(*picture) // 8


def test_parallel_builds_all_finish(served):
    names = [f"par{i}.png" for i in range(8)]
    for name in names:
        (served.root / name).write_bytes(solid_png(400, 300, RED))
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        replies = list(pool.map(lambda name: thumb(served, name), names))
    for reply in replies:
        assert_thumb(reply, (96, 72))


def test_first_new_thumbnail_trims_the_cache_oldest_first(tmp_path):
    root = tmp_path / "share"
    root.mkdir()
    (root / "new.png").write_bytes(solid_png(300, 200, RED))
    cache = tmp_path / "app" / "thumbs"
    cache.mkdir(parents=True)
    old = [cache / f"{str(i) * 40}.jpg" for i in range(1, 6)]
    for i, path in enumerate(old):
        path.touch()
        os.truncate(path, 50 * MIB)  # 250 MiB in all, sparse
        os.utime(path, (1_000_000 + i, 1_000_000 + i))
    with running(tmp_path, folder=root) as launcher:
        assert_thumb(thumb(launcher, "new.png"), (96, 64))
        # 250 MiB and the new entry: dropping the oldest leaves just over 200 MiB, so two go.
        wait_until(lambda: not old[0].exists() and not old[1].exists(), "the sweep")
        assert all(path.exists() for path in old[2:])
        assert (cache / f"{expected_key(root / 'new.png')}.jpg").exists()


# About half a minute of decoding in 1 MB, well within the size and memory limits.
SLOW_JPEG = {"side": 4000, "repeats": 20000}


@pytest.fixture(scope="module")
def slow_picture(tmp_path_factory):
    work = tmp_path_factory.mktemp("slow")
    return slow_jpeg(work, **SLOW_JPEG)


def failures_logged(launcher, name):
    return launcher.log().count(f'thumbnail of "{name}" failed')


def test_slow_build_fails_within_its_budget_once_per_file_version(tmp_path, slow_picture):
    root = tmp_path / "share"
    root.mkdir()
    bombs = [f"slow{i}.jpg" for i in range(4)]  # more than there are build slots
    for name in bombs:
        (root / name).write_bytes(slow_picture)
    others = [f"other{i}.png" for i in range(4)]
    for name in others:
        (root / name).write_bytes(solid_png(300, 200, RED))
    with running(tmp_path, folder=root, env={"CORVIA_THUMB_BUILD_SECONDS": "1"}) as launcher:
        with concurrent.futures.ThreadPoolExecutor(len(bombs) + len(others)) as pool:
            slow = [pool.submit(thumb, launcher, name) for name in bombs]
            fine = [pool.submit(thumb, launcher, name) for name in others]
            for reply in (future.result() for future in slow):
                assert (reply.status, reply.body) == (204, b""), reply
            for reply in (future.result() for future in fine):
                assert_thumb(reply, (96, 64))
        assert [failures_logged(launcher, name) for name in bombs] == [1] * len(bombs), launcher.diagnostics()
        for s in ("200", "512", "97"):
            assert thumb(launcher, bombs[0], s).status == 204
        assert failures_logged(launcher, bombs[0]) == 1, "a failed file is built again"
        os.utime(root / bombs[0], ns=(1_600_000_000_000_000_000,) * 2)
        assert thumb(launcher, bombs[0], "200").status == 204
        assert failures_logged(launcher, bombs[0]) == 2, "a changed file is not built again"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_build_stops_when_its_client_leaves(tmp_path, slow_picture):
    root = tmp_path / "share"
    root.mkdir()
    (root / "slow.jpg").write_bytes(slow_picture)
    with running(tmp_path, folder=root, env={"CORVIA_THUMB_BUILD_SECONDS": "600"}) as launcher:
        before = cpu_seconds(launcher.pid)
        with socket.create_connection(("127.0.0.1", launcher.port)) as client:
            client.sendall(f"GET /api/thumb?path=slow.jpg HTTP/1.1\r\nHost: 127.0.0.1:{launcher.port}\r\n\r\n"
                           .encode())
            wait_until(lambda: cpu_seconds(launcher.pid) - before > 1, "the build to be under way")
        wait_until(lambda: 'thumbnail of "slow.jpg" stopped: nobody waits for it' in launcher.log(),
                   f"the build to stop\n{launcher.diagnostics()}")
        assert failures_logged(launcher, "slow.jpg") == 0, "a build its client left is not a failure"
