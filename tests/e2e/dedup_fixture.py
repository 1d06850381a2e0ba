#!/usr/bin/python3
"""Deterministic BAM with planted duplicate sets for the Dedup tests.

usage: dedup_fixture.py OUT.bam TRUTH.txt [SEED] [--corrupt-mates OUT2.bam]

Every planted set sits at its own place (sets are 4000 bases apart), so no
two sets share an end by accident. TRUTH.txt holds "key value" lines:
  dup_records  reads that must carry 0x400 (all but one pair / read per set)
  sets         number of planted sets (pairs and fragments)
  optical      optical duplicate pairs planted (same tile, within 100 px)
  records      total records
followed by "set NAME NAME..." lines, one per set, names of its copies.
Read names are "SIM:1:FC:ID:TILE:X:Y" (the last three fields are tile, x
and y; ID keeps names unique) so optical duplicates can be found.

With --corrupt-mates OUT2.bam, also writes a copy whose mate flags (0x8,
0x20) and TLENs are damaged on some reads, and prints the number of damaged
flag bits and TLENs into TRUTH.txt as u_errors, r_errors, isize_errors.
"""
import random
import sys

import pysam

CONTIGS = [("chr1", 2500000), ("chr2", 300000), ("chr3", 16500)]
RL = 100


def main():
    args = [a for a in sys.argv[1:]]
    corrupt = None
    if "--corrupt-mates" in args:
        i = args.index("--corrupt-mates")
        corrupt = args[i + 1]
        del args[i:i + 2]
    out, truth = args[0], args[1]
    rng = random.Random(int(args[2]) if len(args) > 2 else 11)
    header = {"HD": {"VN": "1.6", "SO": "unsorted"},
              "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS],
              "RG": [{"ID": "rg1", "SM": "s1", "LB": "lib1", "PL": "ILLUMINA"}]}
    recs = []
    serial = [0]

    def qname(tile, x, y):
        serial[0] += 1
        return "SIM:1:FC:%d:%d:%d:%d" % (serial[0], tile, x, y)

    def read(name, tid, pos, cigar, flag, mtid, mpos, tlen):
        a = pysam.AlignedSegment()
        a.query_name = name
        a.flag = flag
        n = sum(l for op, l in cigar if op in (0, 1, 4))
        a.query_sequence = "".join(rng.choice("ACGT") for _ in range(n))
        a.reference_id = tid
        a.reference_start = pos
        a.mapping_quality = 60
        a.cigartuples = cigar
        a.next_reference_id = mtid
        a.next_reference_start = mpos
        a.template_length = tlen
        a.query_qualities = [rng.choice((2, 10, 20, 30, 37)) for _ in range(n)]
        a.set_tag("RG", "rg1")
        recs.append(a)
        return a

    def tl(t1, p1, rev1, t2, p2, rev2):
        if t1 != t2:
            return 0
        a = p1 + RL - 1 if rev1 else p1
        b = p2 + RL - 1 if rev2 else p2
        return b - a + 1 if b > a else (b - a - 1 if b < a else 0)

    def pair(name, t1, p1, rev1, t2, p2, rev2, c1=None):
        c1 = c1 or [(0, RL)]
        f1 = 0x1 | 0x40 | (0x10 if rev1 else 0) | (0x20 if rev2 else 0)
        f2 = 0x1 | 0x80 | (0x10 if rev2 else 0) | (0x20 if rev1 else 0)
        t = tl(t1, p1, rev1, t2, p2, rev2)
        read(name, t1, p1, c1, f1, t2, p2, t)
        read(name, t2, p2, [(0, RL)], f2, t1, p1, -t)

    dup_records = 0
    optical = 0
    sets = []
    # Slots: chr1 and chr2 places 4000 apart; mates on chr3 sit at their own
    # slots 60 bases apart there (well away from each other's 5' ends).
    slots = [(0, p) for p in range(2000, 2500000 - 6000, 4000)] + \
            [(1, p) for p in range(2000, 300000 - 6000, 4000)]
    rng.shuffle(slots)
    chr3_next = [1000]
    for si, (t1, p1) in enumerate(slots):
        kind = rng.random()
        tile = 1101 + si
        x0, y0 = rng.randrange(1000, 20000), rng.randrange(1000, 20000)
        if kind < 0.55:
            # a pair, maybe with copies
            r = rng.random()
            if r < 0.12 and chr3_next[0] < 16500 - 300:
                t2, p2 = 2, chr3_next[0]
                chr3_next[0] += 150
            else:
                t2, p2 = t1, p1 + rng.choice((150, 300, 599, 600, 601, 1500, 2500))
            rev1, rev2 = rng.choice(((False, True), (False, True), (True, False), (False, False), (True, True)))
            copies = rng.choice((0, 0, 1, 1, 2, 3))
            names = []
            n = qname(tile, x0, y0)
            pair(n, t1, p1, rev1, t2, p2, rev2)
            names.append(n)
            for d in range(copies):
                if d == 0 and rng.random() < 0.4:
                    n = qname(tile, x0 + 10 + d, y0 + 20)  # optical copy
                    optical += 1
                else:
                    n = qname(tile + 5000, 30000 + serial[0], 30000 + d * 5000)
                # a leading soft clip keeps the 5' end of a forward read
                if not rev1 and rng.random() < 0.5:
                    pair(n, t1, p1 + 5, rev1, t2, p2, rev2, c1=[(4, 5), (0, RL - 5)])
                else:
                    pair(n, t1, p1, rev1, t2, p2, rev2)
                names.append(n)
            if copies:
                sets.append(names)
                dup_records += 2 * copies
        elif kind < 0.75:
            # unpaired fragments, maybe with copies
            rev = rng.random() < 0.5
            copies = rng.choice((0, 1, 2))
            names = []
            for d in range(copies + 1):
                n = qname(tile, x0 + 5000 * d, y0)
                read(n, t1, p1, [(0, RL)], 0x10 if rev else 0, -1, -1, 0)
                names.append(n)
            if copies:
                sets.append(names)
                dup_records += copies
        elif kind < 0.85:
            # pair with an unmapped mate (placed at the read); unique place
            n = qname(tile, x0, y0)
            read(n, t1, p1, [(0, RL)], 0x1 | 0x40 | 0x8, t1, p1, 0)
            read(n, t1, p1, [(0, RL)], 0x1 | 0x80 | 0x4, t1, p1, 0)
        else:
            # secondary / supplementary: counted, never marked
            n = qname(tile, x0, y0)
            pair(n, t1, p1, False, t1, p1 + 300, True)
            read(n, t1, p1 + 40, [(0, RL)], 0x1 | 0x40 | 0x100, t1, p1 + 300, 0)
            read(n, t1, p1 + 60, [(0, RL)], 0x1 | 0x40 | 0x800, t1, p1 + 300, 0)
    # fully unmapped pairs (the NO_COOR part)
    for i in range(20):
        n = qname(9999, i, i)
        for f in (0x1 | 0x4 | 0x8 | 0x40, 0x1 | 0x4 | 0x8 | 0x80):
            a = pysam.AlignedSegment()
            a.query_name = n
            a.flag = f
            a.query_sequence = "A" * RL
            a.query_qualities = [30] * RL
            a.reference_id = -1
            a.reference_start = -1
            a.next_reference_id = -1
            a.next_reference_start = -1
            a.set_tag("RG", "rg1")
            recs.append(a)

    def write(path, records):
        tmp = path + ".unsorted.bam"
        with pysam.AlignmentFile(tmp, "wb", header=header) as f:
            for a in records:
                f.write(a)
        pysam.sort("-o", path, tmp)
        pysam.index(path)
        import os
        os.remove(tmp)

    write(out, recs)
    extra = []
    if corrupt:
        u = r = z = 0
        for a in recs:
            if a.is_unmapped or a.is_secondary or a.is_supplementary or not a.is_paired:
                continue
            x = rng.random()
            if x < 0.1:
                a.flag ^= 0x20
                r += 1
            elif x < 0.15 and not a.mate_is_unmapped:
                a.flag |= 0x8
                u += 1
            elif x < 0.25:
                a.template_length = a.template_length + 17
                z += 1
        write(corrupt, recs)
        extra = ["u_errors %d" % u, "r_errors %d" % r, "isize_errors %d" % z]
    with open(truth, "w") as f:
        f.write("dup_records %d\nsets %d\noptical %d\nrecords %d\n" % (dup_records, len(sets), optical, len(recs)))
        for e in extra:
            f.write(e + "\n")
        for s in sets:
            f.write("set " + " ".join(s) + "\n")


if __name__ == "__main__":
    main()
