#!/usr/bin/python3
"""Per block content id of a CRAM 2.1/3.0 file: blocks, the methods they were
stored with (rANS split by order), raw and stored bytes.

  bench/cram_blocks.py FILE.cram [FILE2.cram ...]

Tag blocks written with a three-byte tag key as content id are shown by the
key (for example "XAi"). Used to compare the method choices of two writers
block for block; reads only the container and block headers.
"""
import collections
import struct
import sys

METHODS = {0: "RAW", 1: "GZIP", 2: "BZIP2", 3: "LZMA", 4: "RANS", 5: "RANSNx16"}
TYPES = {0: "file-header", 1: "comp-header", 2: "slice-header", 4: "external", 5: "core"}


def itf8(buf, p):
    b = buf[p]
    if b < 0x80:
        return b, p + 1
    if b < 0xC0:
        return ((b & 0x3F) << 8) | buf[p + 1], p + 2
    if b < 0xE0:
        return ((b & 0x1F) << 16) | (buf[p + 1] << 8) | buf[p + 2], p + 3
    if b < 0xF0:
        return ((b & 0x0F) << 24) | (buf[p + 1] << 16) | (buf[p + 2] << 8) | buf[p + 3], p + 4
    v = ((b & 0x0F) << 28) | (buf[p + 1] << 20) | (buf[p + 2] << 12) | (buf[p + 3] << 4) | (buf[p + 4] & 0x0F)
    return v, p + 5


def ltf8(buf, p):
    b = buf[p]
    n = 0
    while n < 8 and b & (0x80 >> n):
        n += 1
    v = b & (0xFF >> (n + 1)) if n < 8 else 0
    for i in range(n):
        v = (v << 8) | buf[p + 1 + i]
    return v, p + 1 + n


def label(ctype, cid):
    if ctype != 4:
        return TYPES.get(ctype, str(ctype))
    if cid > 0xFFFF:
        key = bytes([(cid >> 16) & 0xFF, (cid >> 8) & 0xFF, cid & 0xFF])
        try:
            return key.decode("ascii")
        except UnicodeDecodeError:
            pass
    return str(cid)


def scan(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"CRAM":
        sys.exit(f"{path}: not a CRAM file")
    major = data[4]
    crc = 4 if major >= 3 else 0
    p = 26
    stats = collections.defaultdict(lambda: [0, collections.Counter(), 0, 0])
    while p < len(data):
        length = struct.unpack_from("<i", data, p)[0]
        p += 4
        for _ in range(4):
            _, p = itf8(data, p)
        if major >= 3:
            _, p = ltf8(data, p)
            _, p = ltf8(data, p)
        else:
            _, p = itf8(data, p)
            _, p = ltf8(data, p)
        nblocks, p = itf8(data, p)
        nland, p = itf8(data, p)
        for _ in range(nland):
            _, p = itf8(data, p)
        p += crc
        end = p + length
        while p < end:
            method, ctype = data[p], data[p + 1]
            cid, q = itf8(data, p + 2)
            csize, q = itf8(data, q)
            rsize, q = itf8(data, q)
            name = METHODS.get(method, str(method))
            if method == 4 and csize:
                name = "RANS%d" % data[q]
            s = stats[label(ctype, cid)]
            s[0] += 1
            s[1][name] += 1
            s[2] += rsize
            s[3] += csize
            p = q + csize + crc
    return stats


def main():
    for path in sys.argv[1:]:
        stats = scan(path)
        print(f"== {path}")
        print(f"{'id':>12} {'blocks':>7} {'raw MB':>9} {'stored MB':>10}  methods")
        for key in sorted(stats, key=lambda k: -stats[k][2]):
            n, methods, raw, stored = stats[key]
            ms = " ".join(f"{m}:{c}" for m, c in methods.most_common())
            print(f"{key:>12} {n:>7} {raw / 1e6:>9.2f} {stored / 1e6:>10.3f}  {ms}")
        print(f"{'total':>12} {sum(s[0] for s in stats.values()):>7} "
              f"{sum(s[2] for s in stats.values()) / 1e6:>9.2f} {sum(s[3] for s in stats.values()) / 1e6:>10.3f}")


if __name__ == "__main__":
    main()
