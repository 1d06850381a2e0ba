#!/usr/bin/python3
"""Deterministic paired-read BAM for the score-info tests.

usage: locus_fixture.py OUT.bam [PAIRS] [SEED]

Writes coordinate-sorted, indexed OUT.bam over the contigs of the generated
test reference (chr1, chr2, chr3) with:
  - pairs at random insert sizes, many of them 600 or more bases apart;
  - pairs whose mates lie on another contig;
  - planted duplicates: copies of pairs with the same 5' ends and strands
    (names differ), some with soft clips that keep the 5' end;
  - pairs exactly 599 and 600 bases apart;
  - a read whose leading soft clip reaches before the contig start;
  - secondary and supplementary copies, pairs with an unmapped mate,
    and unpaired reads, none of which may get a line.
"""
import random
import sys

import pysam

CONTIGS = [("chr1", 2500000), ("chr2", 300000), ("chr3", 16500)]
RL = 100


def main():
    out = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    header = {"HD": {"VN": "1.6", "SO": "unsorted"},
              "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS],
              "RG": [{"ID": "rg1", "SM": "s1", "LB": "lib1", "PL": "ILLUMINA"}]}
    tmp = out + ".unsorted.bam"
    bases = "ACGT"
    recs = []

    def read(name, tid, pos, cigar, flag, mtid, mpos, tlen=0):
        a = pysam.AlignedSegment()
        a.query_name = name
        a.flag = flag
        n = sum(l for op, l in cigar if op in (0, 1, 4))
        a.query_sequence = "".join(rng.choice(bases) for _ in range(n))
        a.reference_id = tid
        a.reference_start = pos
        a.mapping_quality = 60
        a.cigartuples = cigar if tid >= 0 else None
        a.next_reference_id = mtid
        a.next_reference_start = mpos
        a.template_length = tlen
        a.query_qualities = [rng.choice((2, 10, 20, 30, 37)) for _ in range(n)]
        a.set_tag("RG", "rg1")
        recs.append(a)

    def pair(name, t1, p1, rev1, t2, p2, rev2, c1=None, c2=None, extra=0):
        c1 = c1 or [(0, RL)]
        c2 = c2 or [(0, RL)]
        f1 = 0x1 | 0x40 | (0x10 if rev1 else 0) | (0x20 if rev2 else 0) | extra
        f2 = 0x1 | 0x80 | (0x10 if rev2 else 0) | (0x20 if rev1 else 0) | extra
        tl = (p2 - p1) if t1 == t2 else 0
        read(name + "", t1, p1, c1, f1, t2, p2, tl)
        read(name + "", t2, p2, c2, f2, t1, p1, -tl)

    k = 0
    for i in range(pairs):
        k += 1
        t1 = rng.choice((0, 0, 0, 1, 2))
        l1 = CONTIGS[t1][1]
        p1 = rng.randrange(0, l1 - 3000)
        kind = rng.random()
        if kind < 0.15:  # mate on another contig
            t2 = (t1 + rng.choice((1, 2))) % 3
            p2 = rng.randrange(0, CONTIGS[t2][1] - RL)
        else:
            t2 = t1
            p2 = p1 + rng.choice((150, 300, 550, 599, 600, 601, 900, 2000))
        r1, r2 = False, True
        if rng.random() < 0.3:
            r1, r2 = rng.choice(((True, False), (False, False), (True, True)))
        name = "p%06d" % k
        pair(name, t1, p1, r1, t2, p2, r2)
        if rng.random() < 0.35:  # planted duplicates: same 5' ends, same strands
            for d in range(rng.choice((1, 1, 2))):
                # A leading soft clip on a forward read moves the start but
                # not the unclipped 5' end.
                if not r1 and rng.random() < 0.5:
                    c1 = [(4, 5), (0, RL - 5)]
                    pair("%s_d%d" % (name, d), t1, p1 + 5, r1, t2, p2, r2, c1=c1)
                else:
                    pair("%s_d%d" % (name, d), t1, p1, r1, t2, p2, r2)
        if rng.random() < 0.02:  # secondary and supplementary copies
            read(name, t1, p1 + 7, [(0, RL)], 0x1 | 0x40 | 0x100, t2, p2)
            read(name, t1, p1 + 9, [(0, RL)], 0x1 | 0x40 | 0x800, t2, p2)
        if rng.random() < 0.02:  # mate unmapped: placed at the read
            read(name + "_u", t1, p1, [(0, RL)], 0x1 | 0x40 | 0x8, t1, p1)
            read(name + "_u", t1, p1, [(0, RL)], 0x1 | 0x80 | 0x4, t1, p1)
        if rng.random() < 0.02:  # unpaired
            read(name + "_s", t1, p1, [(0, RL)], 0, -1, -1)

    # A leading soft clip reaching before the contig start: negative 5' end,
    # with a duplicate so that reduction keeps it.
    for d in range(2):
        pair("neg%d" % d, 2, 3, False, 0, 100000, True, c1=[(4, 10), (0, RL - 10)])
    # Exactly 599 and 600 apart with a duplicate each.
    for d in range(2):
        pair("d599_%d" % d, 1, 5000, False, 1, 5599, True)
        pair("d600_%d" % d, 1, 8000, False, 1, 8600, True)

    with pysam.AlignmentFile(tmp, "wb", header=header) as f:
        for a in recs:
            f.write(a)
    pysam.sort("-o", out, tmp)
    pysam.index(out)
    import os
    os.remove(tmp)


if __name__ == "__main__":
    main()
