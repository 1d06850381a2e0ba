#!/usr/bin/python3
"""Small inputs for the haplotype caller's evidence rules: OUT_DIR.

ref.fa: one contig "c" of 3000 random bases. Each BAM holds 30 read pairs
(100 bp, MAPQ 60, base quality 30) over position 1500 (0-based) with one kind
of evidence there:
  snpq10.bam  every read has a mismatch at 1500 of base quality exactly 10
  del.bam     every read has a 3-base deletion at 1500
  clip.bam    every read matches the reference but ends at 1500 with a
              20-base soft clip (random bases)
  ref.bam     every read matches the reference (no evidence)
"""
import os
import random
import sys

import pysam

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(7)
L = 3000
ref = "".join(rng.choice("ACGT") for _ in range(L))
with open(os.path.join(out, "ref.fa"), "w") as f:
    f.write(">c\n")
    for i in range(0, L, 60):
        f.write(ref[i : i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))
P = 1500


def other(b):
    return "ACGT"[("ACGT".index(b) + 1) % 4]


def write(name, make):
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "c", "LN": L}],
              "RG": [{"ID": "g", "SM": "s1"}]}
    path = os.path.join(out, name + ".bam")
    recs = []
    for i in range(30):
        start = P - 90 + i * 2
        seq, quals, cigar = make(start)
        a = pysam.AlignedSegment()
        a.query_name = f"r{i}"
        a.flag = 0 if i % 2 else 16
        a.reference_id = 0
        a.reference_start = start
        a.mapping_quality = 60
        a.cigartuples = cigar
        a.query_sequence = seq
        a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
        a.set_tag("RG", "g")
        recs.append(a)
    recs.sort(key=lambda r: r.reference_start)
    with pysam.AlignmentFile(path, "wb", header=header) as w:
        for r in recs:
            w.write(r)
    pysam.index(path)


def snp(start):
    seq = list(ref[start : start + 100])
    quals = [30] * 100
    seq[P - start] = other(seq[P - start])
    quals[P - start] = 10
    return "".join(seq), quals, [(0, 100)]


def deletion(start):
    k = P - start
    seq = ref[start:P] + ref[P + 3 : P + 3 + (100 - k)]
    return seq, [30] * 100, [(0, k), (2, 3), (0, 100 - k)]


def clip(start):
    k = P + 1 - start
    seq = ref[start : P + 1] + "".join(rng.choice("ACGT") for _ in range(20))
    return seq, [30] * len(seq), [(0, k), (4, 20)]


def plain(start):
    return ref[start : start + 100], [30] * 100, [(0, 100)]


write("snpq10", snp)
write("del", deletion)
write("clip", clip)
write("ref", plain)
