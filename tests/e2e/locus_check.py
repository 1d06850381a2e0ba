#!/usr/bin/python3
"""Independent expectation for the score-info file without reduction.

usage: locus_check.py IN.bam SCORE(.txt|.txt.gz) [THRESHOLD]

Every primary, mapped, paired read with a mapped mate whose mate is on another
contig or starts at least THRESHOLD bases away gets one line at its mate's
position, its read group in the ID column. Compares all columns except the
ordinal (which depends on the window) as multisets, and checks the fixed
columns and the ordinal's range.
"""
import collections
import gzip
import sys

import pysam


def five_prime(a):
    ct = a.cigartuples or []
    def clip(seq):
        n = 0
        for op, l in seq:
            if op == 5:
                continue
            if op != 4:
                break
            n += l
        return min(n, a.query_length)
    if a.is_reverse:
        return a.reference_end - 1 + clip(reversed(ct))
    return a.reference_start - clip(ct)


def main():
    bam, score = sys.argv[1], sys.argv[2]
    thr = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    want = collections.Counter()
    with pysam.AlignmentFile(bam) as f:
        for a in f.fetch(until_eof=True):
            if a.flag & 0x90C or not a.flag & 1 or a.next_reference_id < 0:
                continue
            if a.reference_id == a.next_reference_id and abs(a.reference_start - a.next_reference_start) < thr:
                continue
            xf = 0
            if a.next_reference_id != a.reference_id:
                xf |= 0x01
            if a.mapping_quality == 255:
                xf |= 0x04
            if a.mapping_quality == 0:
                xf |= 0x08
            q = a.query_qualities or []
            sc = sum(x for x in q if x >= 15)
            group = a.get_tag("RG") if a.has_tag("RG") else "*"
            want[(a.next_reference_name, a.next_reference_start + 1, group, five_prime(a), a.reference_end, sc,
                  (xf << 16) | a.flag, a.query_name)] += 1
    got = collections.Counter()
    op = gzip.open if score.endswith(".gz") else open
    bad = 0
    with op(score, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            if len(c) != 8 or c[3:7] != ["*"] * 4:
                bad += 1
                continue
            i = c[7].split(";")
            if len(i) != 6 or int(i[4]) < 1:
                bad += 1
                continue
            got[(c[0], int(c[1]), c[2], int(i[0]), int(i[1]), int(i[2]), int(i[3]), i[5])] += 1
    missing = want - got
    extra = got - want
    for k in list(missing)[:5]:
        print("missing", k)
    for k in list(extra)[:5]:
        print("extra", k)
    print("lines", sum(got.values()), "expected", sum(want.values()), "malformed", bad)
    sys.exit(1 if missing or extra or bad else 0)


if __name__ == "__main__":
    main()
