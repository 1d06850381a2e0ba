#!/usr/bin/python3
"""Writes fuzzing seeds from CRAM files: the compression headers and slice
headers of every container, laid out as fuzz/fuzz_cram_comp_header.cpp and
fuzz/fuzz_cram_slice_header.cpp read them.

    cram_seeds.py COMP_DIR SLICE_DIR FILE.cram...
"""
import bz2
import hashlib
import lzma
import os
import struct
import sys
import zlib


def itf8(b, i):
    c = b[i]
    if c < 0x80:
        return c, i + 1
    if c < 0xC0:
        return ((c & 0x3F) << 8) | b[i + 1], i + 2
    if c < 0xE0:
        return ((c & 0x1F) << 16) | (b[i + 1] << 8) | b[i + 2], i + 3
    if c < 0xF0:
        return ((c & 0x0F) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3], i + 4
    return ((c & 0x0F) << 28) | (b[i + 1] << 20) | (b[i + 2] << 12) | (b[i + 3] << 4) | (b[i + 4] & 0x0F), i + 5


def ltf8(b, i):
    c = b[i]
    n = 1
    m = 0x80
    while m and c & m:
        n += 1
        m >>= 1
    if n == 9:
        return int.from_bytes(b[i + 1:i + 9], "big"), i + 9
    v = c & (0xFF >> n)
    for k in range(1, n):
        v = (v << 8) | b[i + k]
    return v, i + n


def uncompress(method, data):
    if method == 0:
        return data
    if method == 1:
        return zlib.decompress(data, 47)
    if method == 2:
        return bz2.decompress(data)
    if method == 3:
        return lzma.decompress(data)
    return None


def save(folder, payload):
    path = os.path.join(folder, hashlib.sha1(payload).hexdigest())
    with open(path, "wb") as f:
        f.write(payload)


def walk(path, comp_dir, slice_dir):
    b = open(path, "rb").read()
    if b[:4] != b"CRAM" or b[4] not in (2, 3):
        return
    major = b[4]
    version_code = 1 if major == 2 else 2
    i = 26
    while i + 4 <= len(b):
        length = struct.unpack_from("<i", b, i)[0]
        i += 4
        for _ in range(4):
            _, i = itf8(b, i)
        if major >= 3:
            _, i = ltf8(b, i)
        else:
            _, i = itf8(b, i)
        _, i = ltf8(b, i)
        _, i = itf8(b, i)
        nland, i = itf8(b, i)
        for _ in range(nland):
            _, i = itf8(b, i)
        if major >= 3:
            i += 4
        end = i + length
        while i < end:
            method, ctype = b[i], b[i + 1]
            _, i = itf8(b, i + 2)
            csize, i = itf8(b, i)
            usize, i = itf8(b, i)
            stored = usize if method == 0 else csize
            data = b[i:i + stored]
            i += stored + (4 if major >= 3 else 0)
            if ctype not in (1, 2, 3):
                continue
            try:
                content = uncompress(method, data)
            except Exception:
                content = None
            if content is None:
                continue
            if ctype == 1:
                save(comp_dir, bytes([version_code]) + struct.pack("<H", min(len(content), 65535)) + content)
            else:
                save(slice_dir, bytes([version_code | (4 if ctype == 3 else 0)]) + content)
        i = end


def main():
    comp_dir, slice_dir = sys.argv[1], sys.argv[2]
    os.makedirs(comp_dir, exist_ok=True)
    os.makedirs(slice_dir, exist_ok=True)
    for path in sys.argv[3:]:
        try:
            walk(path, comp_dir, slice_dir)
        except (IndexError, struct.error):
            pass  # a damaged example: what was read so far is kept


if __name__ == "__main__":
    main()
