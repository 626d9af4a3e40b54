#!/usr/bin/env python3
"""Draws the application icons: a rounded square in the brand's primary colour holding a white
ring. Writes 32x32.png, 128x128.png, 128x128@2x.png and icon.ico (16, 32 and 128 as 32-bit
bitmaps, 256 as PNG; the 16 x 16 bitmap first, since it is the default window icon).

Run it again only to change the drawing; its outputs are committed."""
import math
import struct
import zlib
from pathlib import Path

PRIMARY = (0x4C, 0x1D, 0x95)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(inside, x, y, samples=4):
    """Share of the pixel (x, y) that the shape covers, by supersampling."""
    hit = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hit += 1
    return hit / (samples * samples)


def draw(size):
    """Rows top to bottom of (r, g, b, a) tuples."""
    radius = size * 0.22
    centre = size / 2

    def in_square(px, py):
        # Rounded square filling the image.
        dx = max(radius - px, 0, px - (size - radius))
        dy = max(radius - py, 0, py - (size - radius))
        return dx * dx + dy * dy <= radius * radius

    outer, inner = size * 0.31, size * 0.17

    def in_ring(px, py):
        d = math.hypot(px - centre, py - centre)
        return inner <= d <= outer

    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = coverage(in_square, x, y)
            r = coverage(in_ring, x, y)
            colour = tuple(round(p * (1 - r) + w * r) for p, w in zip(PRIMARY, WHITE))
            row.append(colour + (round(255 * a),))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def bmp(rows):
    """The icon-resource form of a bitmap: header with doubled height, BGRA rows bottom to top,
    then the 1-bit mask (unused with an alpha channel, all zero)."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = []
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs.append(data)
    return out + b"".join(blobs)


def main():
    here = Path(__file__).resolve().parent
    drawings = {size: draw(size) for size in (16, 32, 128, 256)}
    (here / "32x32.png").write_bytes(png(drawings[32]))
    (here / "128x128.png").write_bytes(png(drawings[128]))
    (here / "128x128@2x.png").write_bytes(png(drawings[256]))
    (here / "icon.ico").write_bytes(ico([(16, bmp(drawings[16])), (32, bmp(drawings[32])),
                                         (128, bmp(drawings[128])), (256, png(drawings[256]))]))


if __name__ == "__main__":
    main()
