"""Independent check of ".xuvbin" images with zlib.

The file named on the command line holds whole ".xuvbin" images, each
preceded by its length (u32le). Header bytes 136 to 139 hold the checksum
bytes c1 c0 c3 c2 (c0 least significant) of the data after the 140-byte
header with the bytes of every 16-bit word exchanged. The checksum R is a
CRC-32 value for which a reflected CRC-32 register (no initial or final
XOR) started at R and fed four 0xFF bytes and then the swapped data ends at
0; zlib's crc32 takes and returns the register XORed with 0xFFFFFFFF.
Prints the index of every image that fails, or "ok".
"""
import struct
import sys
import zlib

with open(sys.argv[1], "rb") as f:
    blob = f.read()
failed = []
pos = index = 0
while pos < len(blob):
    (length,) = struct.unpack_from("<I", blob, pos)
    image = blob[pos + 4:pos + 4 + length]
    pos += 4 + length
    c1, c0, c3, c2 = image[136:140]
    checksum = c0 | c1 << 8 | c2 << 16 | c3 << 24
    data = bytearray(image[140:])
    for i in range(0, len(data) - 1, 2):
        data[i], data[i + 1] = data[i + 1], data[i]
    if zlib.crc32(b"\xff" * 4 + bytes(data), checksum ^ 0xFFFFFFFF) != 0xFFFFFFFF:
        failed.append(str(index))
    index += 1
print(" ".join(failed) if failed else "ok")
