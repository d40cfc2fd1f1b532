#!/usr/bin/env python3
"""Draws the program's window icon "upd.ico": a headset, 32x32, in the
32-bit BMP form every icon reader takes.

usage: draw-icon.py OUTPUT_DIR   (writes OUTPUT_DIR/upd.ico)
"""
import math
import os
import struct
import sys


def headset(size, colour, background=(0, 0, 0, 0)):
    """A headset seen from the front: a head band and two ear cups."""
    s = size / 32.0
    pixels = [[background for _ in range(size)] for _ in range(size)]
    cx, cy = size / 2.0, 17 * s
    outer, inner = 13 * s, 10 * s
    for y in range(size):
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            d = math.hypot(px - cx, py - cy)
            band = inner <= d <= outer and py <= cy
            left = 3 * s <= px <= 10 * s and 16 * s <= py <= 28 * s
            right = size - 10 * s <= px <= size - 3 * s and 16 * s <= py <= 28 * s
            if band or left or right:
                pixels[y][x] = colour
    return pixels


def ico(pixels):
    height, width = len(pixels), len(pixels[0])
    xor = b"".join(struct.pack("4B", p[2], p[1], p[0], p[3]) for row in reversed(pixels) for p in row)
    mask_row = ((width + 31) // 32) * 4
    mask = bytes(mask_row * height)  # transparency comes from the alpha channel
    dib = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0) + xor + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(dib), 6 + 16)
    return header + entry + dib


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "upd.ico"), "wb") as f:
        f.write(ico(headset(32, (31, 111, 191, 255))))


if __name__ == "__main__":
    main()
