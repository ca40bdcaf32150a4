#!/usr/bin/env python3
"""Writes the program's two 16 x 16 icons: resources/images/orn.ico and orn.icns.

The picture is an orange ring on a dark blue field. The ICO holds one 32-bit image
(1,150 bytes); the ICNS holds an is32 RGB element, its s8mk mask and an icnV version
element (1,048 bytes). Run it from anywhere; it writes next to the repository's resources.

With --hicolor DIR --name NAME it writes the same picture as the desktop's theme icons
instead: DIR/16x16/apps/NAME.png with exactly the ICO's pixels, other sizes (--sizes) drawn
from the ring's geometry, and DIR/scalable/apps/NAME.svg. It first checks that the committed ICO and
ICNS still hold this picture, so the theme icons and the window icon cannot drift apart.
"""
import argparse
import math
import os
import struct
import sys
import zlib

SIZE = 16
FIELD = (0x1a, 0x2a, 0x4a)
RING = (0xf0, 0x8a, 0x1e)


def picture():
    """Rows top to bottom of (r, g, b, a)."""
    rows = []
    centre = (SIZE - 1) / 2.0
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            distance = math.hypot(x - centre, y - centre)
            colour = RING if 3.5 <= distance <= 6.5 else FIELD
            row.append(colour + (0xff,))
        rows.append(row)
    return rows


def ico(rows):
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    and_mask = b"\x00" * (4 * SIZE)  # 16 bits a row, padded to 32: everything opaque
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0,
                         len(xor) + len(and_mask), 0, 0, 0, 0)
    image = header + xor + and_mask
    directory = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + directory + image


def packbits_channel(values):
    """A run for the first eight equal pixels, then literal chunks (at most 128 each)."""
    assert len(set(values[:8])) == 1
    out = bytearray([0x80 + 8 - 3, values[0]])
    rest = values[8:]
    for start in range(0, len(rest), 128):
        chunk = rest[start:start + 128]
        out.append(len(chunk) - 1)
        out.extend(chunk)
    return bytes(out)


def icns(rows):
    pixels = [p for row in rows for p in row]
    rgb = b"".join(packbits_channel([p[c] for p in pixels]) for c in range(3))
    mask = bytes(p[3] for p in pixels)
    elements = [(b"is32", rgb), (b"s8mk", mask), (b"icnV", struct.pack(">f", 1.0))]
    body = b"".join(tag + struct.pack(">I", 8 + len(data)) + data for tag, data in elements)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


# The ring in continuous coordinates: the 16 x 16 picture colours a pixel when its centre lies
# 3.5 to 6.5 pixels from the middle, i.e. a circle of radius 5 stroked 3 wide around (8, 8).
RING_RADIUS = 5.0
RING_WIDTH = 3.0
THEME_SIZES = (16, 32, 48, 64, 128, 256)


def hexcolour(colour):
    return "#%02x%02x%02x" % colour


def drawn(size, samples=4):
    """The ring at size x size, each pixel blended by how much of it the ring covers."""
    scale = SIZE / size
    inner, outer = RING_RADIUS - RING_WIDTH / 2, RING_RADIUS + RING_WIDTH / 2
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    u = (x + (sx + 0.5) / samples) * scale
                    v = (y + (sy + 0.5) / samples) * scale
                    if inner <= math.hypot(u - SIZE / 2, v - SIZE / 2) <= outer:
                        covered += 1
            share = covered / (samples * samples)
            row.append(tuple(round(f + (r - f) * share) for f, r in zip(FIELD, RING)) + (0xff,))
        rows.append(row)
    return rows


def png(rows):
    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff))
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def svg():
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
            f'viewBox="0 0 {SIZE} {SIZE}">\n'
            f'  <rect width="{SIZE}" height="{SIZE}" fill="{hexcolour(FIELD)}"/>\n'
            f'  <circle cx="{SIZE / 2:g}" cy="{SIZE / 2:g}" r="{RING_RADIUS:g}" fill="none" '
            f'stroke="{hexcolour(RING)}" stroke-width="{RING_WIDTH:g}"/>\n'
            f'</svg>\n').encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--hicolor", metavar="DIR", help="write theme icons into DIR")
    arguments.add_argument("--name", default="orn", help="the theme icons' file name")
    arguments.add_argument("--sizes", default=",".join(map(str, THEME_SIZES)),
                           help="comma-separated PNG sizes in pixels")
    options = arguments.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, os.pardir, "resources", "images")
    rows = picture()
    outputs = {"orn.ico": (ico(rows), 1150), "orn.icns": (icns(rows), 1048)}
    for name, (data, expected) in outputs.items():
        if len(data) != expected:
            sys.exit(f"{name}: {len(data)} bytes, expected {expected}")

    if options.hicolor:
        for name, (data, _) in outputs.items():
            with open(os.path.join(target, name), "rb") as handle:
                if handle.read() != data:
                    sys.exit(f"{name} no longer holds the picture drawn here; run {__file__}")
        for size in (int(text) for text in options.sizes.split(",")):
            pixels = rows if size == SIZE else drawn(size)
            write(os.path.join(options.hicolor, f"{size}x{size}", "apps", f"{options.name}.png"),
                  png(pixels))
        write(os.path.join(options.hicolor, "scalable", "apps", f"{options.name}.svg"), svg())
        return 0

    for name, (data, _) in outputs.items():
        write(os.path.join(target, name), data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
