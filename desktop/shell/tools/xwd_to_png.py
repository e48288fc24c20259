#!/usr/bin/env python3
"""Convert a 24/32-bit TrueColor XWD dump (as `xwd -root` writes) to PNG.

Usage: xwd_to_png.py IN.xwd OUT.png
Exits with status 3 when the picture holds a single colour (nothing drawn yet).
"""
import struct
import sys
import zlib


def shift_of(mask):
    s = 0
    while mask and not mask & 1:
        mask >>= 1
        s += 1
    return s


def convert(src, dst):
    data = open(src, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, _, width, height, _, byte_order = fields[:8]
    bpp, bytes_per_line = fields[11], fields[12]
    red, green, blue = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if bpp != 32:
        raise SystemExit(f"xwd_to_png: {bpp} bits per pixel not supported")
    offset = header_size + ncolors * 12
    fmt = "<I" if byte_order == 0 else ">I"
    rs, gs, bs = shift_of(red), shift_of(green), shift_of(blue)
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
        out = bytearray(b"\x00")
        for (px,) in struct.iter_unpack(fmt, line):
            out += bytes(((px & red) >> rs, (px & green) >> gs, (px & blue) >> bs))
        rows.append(bytes(out))

    def chunk(kind, payload):
        c = struct.pack(">I", len(payload)) + kind + payload
        return c + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
    open(dst, "wb").write(png)
    return len({row[i:i + 3] for row in rows[::8] for i in range(1, len(row), 24)})


if __name__ == "__main__":
    sys.exit(0 if convert(sys.argv[1], sys.argv[2]) > 1 else 3)
