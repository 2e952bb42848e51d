#!/usr/bin/env python3
"""Draws the device icons (Orvik-icon-<size>.png, 32-bit RGBA) that the UPnP
device descriptions list: a dark disc with a light ring and three level bars.
Run it in this folder to write them again; it needs only the standard library."""

import math
import struct
import zlib

SIZES = (335, 240, 120, 48)


def pixel(x, y, size):
    c = (size - 1) / 2.0
    r = math.hypot(x - c, y - c) / (size / 2.0)
    if r > 1.0:
        return (0, 0, 0, 0)
    edge = max(0.0, min(1.0, (1.0 - r) * size / 2.0))  # soft rim, one pixel wide
    alpha = int(255 * edge)
    colour = (24, 38, 64)
    if 0.70 <= r <= 0.80:
        colour = (230, 236, 245)
    u = (x - c) / (size / 2.0)
    v = (y - c) / (size / 2.0)
    for centre, height in ((-0.28, 0.30), (0.0, 0.46), (0.28, 0.22)):
        if abs(u - centre) <= 0.08 and -height <= v <= height:
            colour = (120, 200, 255)
    return colour + (alpha,)


def png(size):
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # no filter
        for x in range(size):
            rows.extend(pixel(x, y, size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for s in SIZES:
        with open(f"Orvik-icon-{s}.png", "wb") as f:
            f.write(png(s))
