#!/usr/bin/env python3
"""Derives the tray glyph from the application icon.

  in   ../../frontend/public/icon.png   512 x 512 RGBA: the red shield with a white T
  out  tray-icon.png                     44 x 44 RGBA: the same mark as a single-colour black
                                         glyph with soft alpha edges (the T cut out) on a
                                         transparent background

The application icon itself is embedded as it is (see resources.cmake). Rerun this when the
icon changes; the output is deterministic. Standard library only.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ICON = os.path.join(HERE, "..", "..", "frontend", "public", "icon.png")
SIDE = 44


def read_png_rgba8(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    pos, idat = 8, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "expected 8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    pixels, prev, i = bytearray(), bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        pixels += line
        prev = line
    return width, height, pixels


def write_png(path, width, height, rgba):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        raw.extend(rgba[y * width * 4:(y + 1) * width * 4])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def glyph_coverage(r, g, b, a):
    """How much of a pixel is the coloured mark: its alpha, less the white that is mixed in."""
    colour = 1.0 - min(r, g, b) / 255.0  # white 0, the shield's red about 0.85
    return (a / 255.0) * min(1.0, colour / 0.85)


def tray_glyph(width, height, pixels):
    out = bytearray(SIDE * SIDE * 4)
    for oy in range(SIDE):
        y0, y1 = oy * height / SIDE, (oy + 1) * height / SIDE
        for ox in range(SIDE):
            x0, x1 = ox * width / SIDE, (ox + 1) * width / SIDE
            # Box filter: every source pixel weighted by how much of it lies in the target.
            total = weight = 0.0
            for y in range(int(y0), min(height, int(y1) + 1)):
                wy = min(y + 1, y1) - max(y, y0)
                if wy <= 0:
                    continue
                for x in range(int(x0), min(width, int(x1) + 1)):
                    wx = min(x + 1, x1) - max(x, x0)
                    if wx <= 0:
                        continue
                    i = (y * width + x) * 4
                    total += wx * wy * glyph_coverage(*pixels[i:i + 4])
                    weight += wx * wy
            out[(oy * SIDE + ox) * 4 + 3] = round(255 * total / weight)
    return out


if __name__ == "__main__":
    w, h, px = read_png_rgba8(ICON)
    write_png(os.path.join(HERE, "tray-icon.png"), SIDE, SIDE, tray_glyph(w, h, px))
