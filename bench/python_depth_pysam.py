#!/usr/bin/python3
"""The peer of the Python algorithm's coverage script: the same per-window
depth (reads fetched per 1000-base window, default filter 0x704, M/=/X blocks
counted per read) written as samtools depth -aa does.

usage: python_depth_pysam.py BAM OUT
"""
import sys

import pysam

WINDOW = 1000
SKIP = 0x704


def main():
    bam, out = sys.argv[1:3]
    f = pysam.AlignmentFile(bam)
    with open(out, "w") as o:
        for contig, length in zip(f.references, f.lengths):
            for b in range(0, length, WINDOW):
                e = min(length, b + WINDOW)
                cov = [0] * (e - b)
                for r in f.fetch(contig, b, e):
                    if r.flag & SKIP:
                        continue
                    for rb, re in r.get_blocks():
                        for p in range(max(rb, b), min(re, e)):
                            cov[p - b] += 1
                o.write("".join("%s\t%d\t%d\n" % (contig, b + i + 1, d) for i, d in enumerate(cov)))


if __name__ == "__main__":
    main()
