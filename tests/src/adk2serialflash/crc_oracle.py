"""Independent check of the ADK2 serial-flash image checksum with zlib.

Reads records (u32le length, data, u32le checksum) from the file named on
the command line. A reflected CRC-32 register (no initial or final XOR)
started at the checksum and fed four 0xFF bytes and then the data must end
at 0. zlib's crc32 takes and returns the register XORed with 0xFFFFFFFF.
Prints the index of every record that fails, or "ok".
"""
import struct
import sys
import zlib

failed = []
with open(sys.argv[1], "rb") as f:
    blob = f.read()
pos = 0
index = 0
while pos < len(blob):
    (length,) = struct.unpack_from("<I", blob, pos)
    pos += 4
    data = blob[pos:pos + length]
    pos += length
    (checksum,) = struct.unpack_from("<I", blob, pos)
    pos += 4
    if zlib.crc32(b"\xff" * 4 + data, checksum ^ 0xFFFFFFFF) != 0xFFFFFFFF:
        failed.append(str(index))
    index += 1
print(" ".join(failed) if failed else "ok")
