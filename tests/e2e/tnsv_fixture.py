#!/usr/bin/python3
"""Small tumor/normal fixture for the SV evidence pass.

ref.fa: two random 20-kb contigs. Both samples carry a 1-kb deletion on chr2
(germline); only the tumor carries a 2-kb deletion on chr1 (somatic). Reads
are 100 bp pairs with 300 +- 30 bp fragments, aligned by construction: a read
that crosses a deletion keeps its longer side aligned and soft-clips the rest.
"""
import os
import random
import sys

import pysam

OUT = sys.argv[1]
rng = random.Random(7)
L = 20000
ref = {c: "".join(rng.choice("ACGT") for _ in range(L)) for c in ("chr1", "chr2")}
SOMATIC = ("chr1", 8000, 2000)
GERMLINE = ("chr2", 12000, 1000)

with open(f"{OUT}/ref.fa", "w") as f:
    for c, s in ref.items():
        f.write(f">{c}\n")
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
pysam.faidx(f"{OUT}/ref.fa")

RC = str.maketrans("ACGT", "TGCA")


def place(hs, he, dele):
    """Reference start and CIGAR of haplotype span [hs, he) around a deletion."""
    if dele is None:
        return hs, [(0, he - hs)]
    _, d, n = dele
    if he <= d:
        return hs, [(0, he - hs)]
    if hs >= d:
        return hs + n, [(0, he - hs)]
    left, right = d - hs, he - d
    if left >= right:
        return hs, [(0, left), (4, right)]
    return d + n, [(4, left), (0, right)]


def odd_pairs(sm, rg):
    """A few abnormal pairs of each other kind: mate unmapped, both reads
    forward, and mates on two contigs."""
    out = []
    for i in range(4):
        base = 3000 + 40 * i
        # (name, flag, tid, pos, mate tid, mate pos, tlen)
        out.append((f"{sm[0]}un_{i}", 0x1 | 0x8 | 0x40, 0, base, 0, base, 0))
        out.append((f"{sm[0]}un_{i}", 0x1 | 0x4 | 0x80, 0, base, 0, base, 0))
        out.append((f"{sm[0]}ss_{i}", 0x1 | 0x40, 0, 5000 + 40 * i, 0, 5300 + 40 * i, 400))
        out.append((f"{sm[0]}ss_{i}", 0x1 | 0x80, 0, 5300 + 40 * i, 0, 5000 + 40 * i, -400))
        out.append((f"{sm[0]}tr_{i}", 0x1 | 0x20 | 0x40, 0, 15000 + 40 * i, 1, 5000 + 40 * i, 0))
        out.append((f"{sm[0]}tr_{i}", 0x1 | 0x10 | 0x80, 1, 5000 + 40 * i, 0, 15000 + 40 * i, 0))
    segs = []
    for name, flag, tid, pos, mtid, mpos, tlen in out:
        a = pysam.AlignedSegment()
        a.query_name, a.flag = name, flag
        c = list(ref)[tid]
        a.query_sequence = ref[c][pos:pos + 100]
        a.reference_id, a.reference_start = tid, pos
        if not flag & 0x4:
            a.cigartuples = [(0, 100)]
            a.mapping_quality = 60
        a.next_reference_id, a.next_reference_start, a.template_length = mtid, mpos, tlen
        a.query_qualities = pysam.qualitystring_to_array("I" * 100)
        a.set_tag("RG", rg)
        segs.append(a)
    return segs


def simulate(path, rg, sm, events, cov):
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": c, "LN": L} for c in ref],
              "RG": [{"ID": rg, "SM": sm}]}
    tmp = path + ".unsorted.bam"
    with pysam.AlignmentFile(tmp, "wb", header=header) as out:
        for tid, c in enumerate(ref):
            dele = next((e for e in events if e[0] == c), None)
            hap = ref[c] if dele is None else ref[c][:dele[1]] + ref[c][dele[1] + dele[2]:]
            npairs = cov * len(hap) // 200
            for i in range(npairs):
                frag = int(rng.gauss(300, 30))
                fs = rng.randrange(0, len(hap) - frag)
                spans = [(fs, fs + 100), (fs + frag - 100, fs + frag)]
                placed = [place(a, b, dele) for a, b in spans]
                ends = [p + sum(n for op, n in cig if op == 0) for p, cig in placed]
                tlen = ends[1] - placed[0][0]
                for k in (0, 1):
                    a = pysam.AlignedSegment()
                    a.query_name = f"{sm[0]}{c}_{i}"
                    seq = hap[spans[k][0]:spans[k][1]]
                    a.query_sequence = seq
                    a.flag = 0x1 | 0x2 | (0x40 if k == 0 else 0x80) | (0x20 if k == 0 else 0x10)
                    a.reference_id = tid
                    a.reference_start, a.cigartuples = placed[k]
                    a.next_reference_id = tid
                    a.next_reference_start = placed[1 - k][0]
                    a.template_length = tlen if k == 0 else -tlen
                    a.mapping_quality = 60
                    a.query_qualities = pysam.qualitystring_to_array("I" * 100)
                    a.set_tag("RG", rg)
                    out.write(a)
        if sm == "TUMOR":
            for a in odd_pairs(sm, rg):
                out.write(a)
    pysam.sort("-o", path, tmp)
    os.remove(tmp)
    pysam.index(path)


simulate(f"{OUT}/tumor.bam", "T", "TUMOR", [SOMATIC, GERMLINE], 30)
simulate(f"{OUT}/normal.bam", "N", "NORMAL", [GERMLINE], 20)
