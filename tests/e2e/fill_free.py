#!/usr/bin/python3
"""Fills a file system until FREE bytes, rounded up to whole blocks, are left
free.

usage: fill_free.py DIR FREE

Writes a filler file DIR/fill (zeros, written, never sparse), grown or
shortened until the free bytes (statvfs f_bfree: what root may use) are at
most 64 blocks above FREE, then takes the last blocks with one-block files
(DIR/fill.N), which need no indirect block: growing a file by one block on a
block-mapped file system can take two. Prints the free bytes reached; ends
with 1 when they are not the amount asked for.
"""
import os
import sys


def free(d):
    os.sync()
    s = os.statvfs(d)
    return s.f_bfree * s.f_frsize


def main(d, want):
    bsize = os.statvfs(d).f_frsize
    want = -(-want // bsize) * bsize
    fd = os.open(os.path.join(d, "fill"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for _ in range(20):
            f = free(d)
            size = os.fstat(fd).st_size
            if f < want:
                os.ftruncate(fd, max(0, size - (want - f) - 32 * bsize))
            elif f > want + 64 * bsize:
                grow = f - want - 32 * bsize
                buf = bytes(min(grow, 1 << 20))
                at = size
                while at < size + grow:
                    at += os.pwrite(fd, buf[: size + grow - at], at)
            else:
                break
        os.fsync(fd)
    finally:
        os.close(fd)
    n = 0
    while free(d) > want and n < 200:
        with open(os.path.join(d, "fill.%d" % n), "wb") as f:
            f.write(bytes(bsize))
        n += 1
    got = free(d)
    print(got)
    return 0 if got == want else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
