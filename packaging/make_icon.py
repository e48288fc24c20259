#!/usr/bin/env python3
"""Writes the default application icon: a solid (0x1E, 0x1E, 0x22) square PNG.

Usage: make_icon.py SIZE OUTPUT
"""
import struct
import sys
import zlib

COLOUR = bytes((0x1E, 0x1E, 0x22, 0xFF))


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(size: int) -> bytes:
    row = b"\x00" + COLOUR * size
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(row * size, 9))
        + chunk(b"IEND", b"")
    )


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    size = int(sys.argv[1])
    with open(sys.argv[2], "wb") as out:
        out.write(png(size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
