#!/usr/bin/python3
"""Every primary pair of a BAM has consistent mate fields.

usage: dedup_matecheck.py IN.bam
The mate-unmapped and mate-reverse bits of each read describe its mate, and
the two template lengths are opposite and follow from the 5' ends.
"""
import collections
import sys

import pysam


def five(a):
    return a.reference_end - 1 if a.is_reverse else a.reference_start


def main():
    by = collections.defaultdict(list)
    with pysam.AlignmentFile(sys.argv[1]) as f:
        for a in f.fetch(until_eof=True):
            if a.is_paired and not a.is_secondary and not a.is_supplementary:
                by[a.query_name].append(a)
    bad = 0
    for name, rs in by.items():
        if len(rs) != 2:
            continue
        x, y = rs
        for a, b in ((x, y), (y, x)):
            if a.mate_is_unmapped != b.is_unmapped or a.mate_is_reverse != b.is_reverse:
                bad += 1
                print("flags", name)
        if x.is_unmapped or y.is_unmapped or x.reference_id != y.reference_id:
            want = 0
        else:
            f = x if x.is_read1 else y
            s = y if f is x else x
            d = five(s) - five(f)
            want = d + 1 if d > 0 else (d - 1 if d < 0 else 0)
            if f is not x:
                want = -want
        if x.template_length != want or y.template_length != -want:
            bad += 1
            print("tlen", name, x.template_length, y.template_length, want)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
