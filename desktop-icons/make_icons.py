#!/usr/bin/env python3
"""Draws the application icons: a rounded square holding a 2 x 2 grid of tiles, one lit.

Run from anywhere; writes 32x32.png, 128x128.png, 128x128@2x.png, icon.png and icon.ico next to
this script. Output is deterministic, so re-running it changes nothing unless the drawing does.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # supersampling per axis

TOP = (0x1F, 0x7A, 0x8C)
BOTTOM = (0x0B, 0x4F, 0x6C)
TILE = (0x2E, 0x9C, 0xB0)
LIT = (0xF2, 0xC9, 0x4C)


def in_rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def render(size):
    # Geometry in units of the icon's side, so every size is the same drawing.
    radius = 0.22
    gap, pad = 0.07, 0.18
    cell = (1 - 2 * pad - gap) / 2
    tiles = []
    for row in range(2):
        for col in range(2):
            x0 = pad + col * (cell + gap)
            y0 = pad + row * (cell + gap)
            lit = (row, col) == (0, 1)
            tiles.append((x0, y0, x0 + cell, y0 + cell, LIT if lit else TILE))
    out = bytearray()
    n = SS * SS
    for py in range(size):
        for px in range(size):
            cover = 0
            acc = [0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) / size
                    y = (py + (sy + 0.5) / SS) / size
                    if not in_rounded_rect(x, y, 0, 0, 1, 1, radius):
                        continue
                    cover += 1
                    colour = mix(TOP, BOTTOM, y)
                    for x0, y0, x1, y1, c in tiles:
                        if in_rounded_rect(x, y, x0, y0, x1, y1, cell * 0.22):
                            colour = c
                    for i in range(3):
                        acc[i] += colour[i]
            if cover == 0:
                out += b"\0\0\0\0"
                continue
            # Colour averaged over covered samples only: straight (not premultiplied) alpha.
            out += bytes(round(acc[i] / cover) for i in range(3))
            out.append(round(255 * cover / n))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib(size, rgba):
    # 32-bit BMP as ICO wants it: doubled height, rows bottom-up in BGRA, then the 1-bit AND mask
    # (set where a pixel is fully transparent), each mask row padded to 32 bits.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    stride = size * 4
    pixels, mask = b"", b""
    mask_stride = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        row = rgba[y * stride:(y + 1) * stride]
        pixels += b"".join(bytes((row[x + 2], row[x + 1], row[x], row[x + 3])) for x in range(0, stride, 4))
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def ico(images):
    # Uncompressed (BMP) entries: every ICO reader takes them; a side of 256 is written as 0.
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    cache = {}

    def pixels(size):
        if size not in cache:
            cache[size] = render(size)
        return cache[size]

    def image(size):
        return png(size, pixels(size))

    files = {
        "32x32.png": image(32),
        "128x128.png": image(128),
        "128x128@2x.png": image(256),
        "icon.png": image(512),
        "icon.ico": ico([(s, dib(s, pixels(s))) for s in (16, 24, 32, 48, 64, 128)]),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
