"""Image fixtures for the thumbnail tests: PNG, BMP and GIF written with the standard library,
the other formats converted by the `vips` command line, and a look inside JPEG replies."""

import shutil
import struct
import subprocess
import zlib

import pytest


def _png_file(header, compressed):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", compressed) + chunk(b"IEND", b"")


def png(width, height, row):
    """An RGBA PNG whose rows all equal `row` (4 bytes per pixel)."""
    assert len(row) == 4 * width
    raw = (b"\0" + row) * height
    return _png_file(struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0), zlib.compress(raw, 1))


PNG_SAMPLES = {"grey": (0, 1), "grey+alpha": (4, 2), "rgb": (2, 3), "rgba": (6, 4)}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def black_png(width, height, colour="grey", depth=8, interlaced=True):
    """A black PNG that takes a few hundred kilobytes however large its picture: rows of zeros
    compress about a thousandfold."""
    colour_type, samples = PNG_SAMPLES[colour]
    pixel_bytes = samples * depth // 8
    raw_length = 0
    for x0, y0, dx, dy in ADAM7 if interlaced else [(0, 0, 1, 1)]:
        columns, rows = -(-(width - x0) // dx), -(-(height - y0) // dy)
        if columns > 0 and rows > 0:
            raw_length += rows * (1 + columns * pixel_bytes)
    compressor, block = zlib.compressobj(9), bytes(1 << 20)
    parts = [compressor.compress(block) for _ in range(raw_length // len(block))]
    parts += [compressor.compress(bytes(raw_length % len(block))), compressor.flush()]
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, int(interlaced))
    return _png_file(header, b"".join(parts))


def decoded_bytes(width, height, colour="grey", depth=8, interlaced=True):  # pylint: disable=unused-argument
    """The size of black_png's picture with the same arguments once decoded."""
    return width * height * PNG_SAMPLES[colour][1] * depth // 8


def solid_png(width, height, rgb):
    return png(width, height, bytes(rgb + (255,)) * width)


def bmp(width, height, rgb):
    """A 24-bit bottom-up BMP of one colour."""
    stride = (3 * width + 3) & ~3
    row = bytes(reversed(rgb)) * width + b"\0" * (stride - 3 * width)
    pixels = row * height
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info)) + info + pixels


def gif(width, height, frames):
    """A GIF with one full-size frame per colour in `frames`."""
    palette = [(0, 0, 0), *frames]
    palette += [(0, 0, 0)] * (4 - len(palette))
    assert len(palette) == 4
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x81, 0, 0) + bytes(c for p in palette for c in p)
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for index in range(1, len(frames) + 1):
        out += b"\x21\xf9\x04\x00\x0a\x00\x00\x00"  # 0.1 s per frame
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        out += b"\x02" + _sub_blocks(_lzw_literals([index] * (width * height)))
    return out + b"\x3b"


def _lzw_literals(indices):
    """LZW with 2-bit literals and a clear code after every second one, so the code width
    stays at 3 bits: valid for every decoder and simple to write."""
    clear, end = 4, 5
    codes = []
    for i in range(0, len(indices), 2):
        codes += [clear, *indices[i:i + 2]]
    codes.append(end)
    bits = 0
    for position, code in enumerate(codes):
        bits |= code << (3 * position)
    return bits.to_bytes((3 * len(codes) + 7) // 8, "little")


def _sub_blocks(data):
    return b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255)) + b"\0"


def with_orientation(jpeg, orientation):
    """The JPEG with an EXIF APP1 segment that carries only the orientation tag."""
    tiff = b"MM\0*" + struct.pack(">IHHHIHHI", 8, 1, 0x0112, 3, 1, orientation, 0, 0)
    app1 = b"Exif\0\0" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + jpeg[2:]


# --- the vips command line -----------------------------------------------------------------

def vips(*args):
    if shutil.which("vips") is None:
        pytest.skip("the vips command line (libvips-tools) is not installed")
    subprocess.run(["vips", *map(str, args)], check=True, capture_output=True)


def convert(source, target):
    """Converts by the target's suffix, which may carry vips save options, e.g. "x.webp[Q=80]"."""
    vips("copy", source, target)


def pixel(path, x, y):
    """The pixel of an image file as a tuple of rounded values."""
    if shutil.which("vips") is None:
        pytest.skip("the vips command line (libvips-tools) is not installed")
    out = subprocess.run(["vips", "getpoint", str(path), str(x), str(y)], check=True, capture_output=True,
                         text=True).stdout
    return tuple(round(float(v)) for v in out.split())


def near(colour, expected, tolerance=24):
    return len(colour) == len(expected) and all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


# --- inside a JPEG -------------------------------------------------------------------------

def jpeg_segments(data):
    """(marker, payload) of each segment up to the start of the scan."""
    assert data[:2] == b"\xff\xd8", data[:16]
    segments, i = [], 2
    while i < len(data):
        assert data[i] == 0xFF, f"no marker at {i}"
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        segments.append((marker, data[i + 4:i + 2 + length]))
        if marker == 0xDA:
            return segments
        i += 2 + length
    raise AssertionError("no scan in the JPEG")


def jpeg_size(data):
    for marker, payload in jpeg_segments(data):
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", payload[1:5])
            return width, height
    raise AssertionError("no frame header in the JPEG")


LUMINANCE = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
             14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]


def luminance_table_at(quality):
    """The standard (IJG) luminance table scaled to a quality, sorted: the file keeps it in
    zig-zag order, which sorting makes irrelevant."""
    scale = 5000 // quality if quality < 50 else 200 - 2 * quality
    return sorted(min(max((v * scale + 50) // 100, 1), 255) for v in LUMINANCE)


def first_quant_table(data):
    for marker, payload in jpeg_segments(data):
        if marker == 0xDB:
            assert payload[0] == 0, "8-bit table 0 first"
            return sorted(payload[1:65])
    raise AssertionError("no quantisation table in the JPEG")


# --- a JPEG slow to decode ------------------------------------------------------------------

def _scans(data):
    """(SOS offset, end of its entropy-coded data) of each scan."""
    scans, i = [], 2
    while data[i + 1] != 0xD9:
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if data[i + 1] != 0xDA:
            i += 2 + length
            continue
        end = i + 2 + length
        while data[end] != 0xFF or data[end + 1] == 0 or 0xD0 <= data[end + 1] <= 0xD7:
            end += 1
        scans.append((i, end))
        i = end
    return scans


def slow_jpeg(work, side, repeats):
    """A black progressive JPEG whose last scan comes again `repeats` times as a first pass over
    every AC coefficient at full precision: libjpeg accepts each copy without a warning and walks
    every block of the picture for it, so a few dozen bytes cost a whole pass over the picture."""
    vips("black", work / "black.png", side, side)
    vips("copy", work / "black.png", str(work / "progressive.jpg") + "[interlace,Q=75]")
    data = (work / "progressive.jpg").read_bytes()
    (_, before), (sos, end) = _scans(data)[-2:]
    scan = bytearray(data[before:end])
    header_end = sos - before + 2 + struct.unpack(">H", data[sos + 2:sos + 4])[0]
    scan[header_end - 3:header_end] = bytes([1, 63, 0x00])  # Ss=1, Se=63, Ah=Al=0
    return data[:-2] + bytes(scan) * repeats + b"\xff\xd9"
