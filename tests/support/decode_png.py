#!/usr/bin/env python3
"""A PNG decoder that shares no code with libpng, for the tests: strict about the file (chunk
CRCs, one run of IDAT chunks, a zlib stream with its Adler-32 that ends exactly where the data
does) and limited to the 8- and 16-bit RGBA, non-interlaced files tarvolux writes.

    decode_png.py IN.png OUT.rgba

writes the rows' samples (R, G, B, A; 16-bit ones as two bytes, the high one first, as the file
holds them) to OUT.rgba and exits 0, or prints why and exits 1.
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def chunks(data):
    if data[:8] != SIGNATURE:
        fail("no PNG signature")
    at = 8
    while at < len(data):
        if at + 12 > len(data):
            fail("chunk header cut short at byte %d" % at)
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or at + 12 + length > len(data):
            fail("chunk %r cut short" % kind)
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            fail("bad CRC in chunk %r at byte %d" % (kind, at))
        yield kind, body
        at += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, width, height, bpp):
    stride = width * bpp
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) >> 1
            elif kind == 4:
                pred = paeth(a, b, c)
            else:
                fail("row %d: filter type %d" % (y, kind))
            row[i] = (row[i] + pred) & 255
        out += row
        prev = row
    return bytes(out)


def main():
    if len(sys.argv) != 3:
        fail("usage: decode_png.py IN.png OUT.rgba")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    order = []
    stream = b""
    header = None
    for kind, body in chunks(data):
        order.append(kind)
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            if order[-2:-1] not in ([b"IHDR"], [b"IDAT"]):
                fail("IDAT chunks not in one run after IHDR")
            stream += body
    if order[0] != b"IHDR" or order[-1] != b"IEND" or order.count(b"IEND") != 1:
        fail("chunks out of order: %r" % order)
    if len(header) != 13:
        fail("IHDR of %d bytes" % len(header))
    width, height, depth, colour, method, filtering, interlace = struct.unpack(">IIBBBBB", header)
    if depth not in (8, 16) or (colour, method, filtering, interlace) != (6, 0, 0, 0):
        fail("not 8- or 16-bit RGBA without interlace: %r" % ((depth, colour, method, filtering, interlace),))
    bpp = 4 * depth // 8
    inflater = zlib.decompressobj()  # checks the zlib header and the Adler-32
    try:
        raw = inflater.decompress(stream) + inflater.flush()
    except zlib.error as e:
        fail("zlib: %s" % e)
    if not inflater.eof:
        fail("zlib stream does not end")
    if inflater.unused_data:
        fail("%d bytes after the zlib stream" % len(inflater.unused_data))
    if len(raw) != height * (width * bpp + 1):
        fail("%d bytes of rows, expected %d" % (len(raw), height * (width * bpp + 1)))
    with open(sys.argv[2], "wb") as f:
        f.write(unfilter(raw, width, height, bpp))


main()
