#!/usr/bin/env python3
"""Independent CRC-16/X-25 (bit by bit, no table): one hex line in, one CRC out."""
import sys


def crc_x25(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


for line in sys.stdin:
    print("%04x" % crc_x25(bytes.fromhex(line.strip())))
