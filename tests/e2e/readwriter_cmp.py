#!/usr/bin/python3
"""Compares two BAM files and their BAI indexes that may differ only in the
header text (the @PG command line names the thread count): the compressed
bytes after the header blocks must be identical, and the indexes equal once
their offsets are moved by the difference of the header sizes.
Usage: readwriter_cmp.py a.bam b.bam; exit status 0 when equal."""
import struct
import sys
import zlib


def blocks(data):
    pos = 0
    while pos < len(data):
        bsize = struct.unpack_from("<H", data, pos + 16)[0] + 1
        raw = zlib.decompress(data[pos + 18:pos + bsize - 8], -15)
        yield pos, bsize, raw
        pos += bsize


def header_end(data):
    """Compressed length of the blocks holding the header."""
    text = b""
    for pos, bsize, raw in blocks(data):
        text += raw
        if len(text) >= 12:
            l_text = struct.unpack_from("<i", text, 4)[0]
            need = 8 + l_text + 4
            if len(text) >= need:
                n_ref = struct.unpack_from("<i", text, 8 + l_text)[0]
                p = need
                ok = True
                for _ in range(n_ref):
                    if len(text) < p + 4:
                        ok = False
                        break
                    l_name = struct.unpack_from("<i", text, p)[0]
                    p += 4 + l_name + 4
                if ok and len(text) >= p:
                    if len(text) != p:
                        sys.exit("header block also holds records")
                    return pos + bsize
    sys.exit("no header found")


def read_bai(path):
    d = open(path, "rb").read()
    assert d[:4] == b"BAI\1"
    p = 4
    n_ref = struct.unpack_from("<i", d, p)[0]
    p += 4
    refs = []
    for _ in range(n_ref):
        n_bin = struct.unpack_from("<i", d, p)[0]
        p += 4
        bins = []
        for _ in range(n_bin):
            b, n_chunk = struct.unpack_from("<Ii", d, p)
            p += 8
            chunks = [struct.unpack_from("<QQ", d, p + 16 * i) for i in range(n_chunk)]
            p += 16 * n_chunk
            bins.append((b, chunks))
        n_intv = struct.unpack_from("<i", d, p)[0]
        p += 4
        lin = list(struct.unpack_from("<%dQ" % n_intv, d, p))
        p += 8 * n_intv
        refs.append((bins, lin))
    no_coor = struct.unpack_from("<Q", d, p)[0] if len(d) >= p + 8 else 0
    return refs, no_coor


def shifted(refs, shift):
    out = []
    for bins, lin in refs:
        nb = []
        for b, chunks in bins:
            if b == 37450:
                nb.append((b, [(chunks[0][0] + shift, chunks[0][1] + shift)] + chunks[1:]))
            else:
                nb.append((b, [(x + shift, y + shift) for x, y in chunks]))
        out.append((nb, [v + shift if v else 0 for v in lin]))
    return out


a = open(sys.argv[1], "rb").read()
b = open(sys.argv[2], "rb").read()
ha, hb = header_end(a), header_end(b)
if a[ha:] != b[hb:]:
    sys.exit("record blocks differ")
ra, na = read_bai(sys.argv[1] + ".bai")
rb, nb = read_bai(sys.argv[2] + ".bai")
if na != nb or shifted(ra, (hb - ha) << 16) != rb:
    sys.exit("indexes differ")
print("equal: %d record bytes" % (len(a) - ha))
