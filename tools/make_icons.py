#!/usr/bin/env python3
"""Writes the program's two 16 x 16 icons: resources/images/orn.ico and orn.icns.

The picture is an orange ring on a dark blue field. The ICO holds one 32-bit image
(1,150 bytes); the ICNS holds an is32 RGB element, its s8mk mask and an icnV version
element (1,048 bytes). Run it from anywhere; it writes next to the repository's resources.
"""
import math
import os
import struct
import sys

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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, os.pardir, "resources", "images")
    rows = picture()
    outputs = {"orn.ico": (ico(rows), 1150), "orn.icns": (icns(rows), 1048)}
    for name, (data, expected) in outputs.items():
        if len(data) != expected:
            sys.exit(f"{name}: {len(data)} bytes, expected {expected}")
        with open(os.path.join(target, name), "wb") as handle:
            handle.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
