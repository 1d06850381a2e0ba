#!/usr/bin/python3
"""Observed error rate of the bases of a BAM by reported quality, per read
group, against what the qualities claim.

usage: qcal_apply_check.py ref.fa reads.bam known.vcf.gz MODE

Counted bases: M-aligned bases of reads with flags 0x704 clear and MAPQ
1..254, base and reference in A/C/G/T, not at a known site. A bin of
quality Q with n bases and m mismatches has the empirical quality
-10 log10((m + 1) / (n + 2)).

MODE "calibrated": every bin with >= 20000 bases is at least Q - 1.5 (never
over-confident) and within 1.5 of Q for Q <= 22; the base-weighted mean
|emp - Q| of each group is <= 1.0; rg1's bases spread over at least 8
qualities and rg2's lie within 18..22.
MODE "raw": rg1's mean |emp - Q| is above 15 and its Q40 bin is off by more
than 10; rg2's Q20 bin is within 1.5 (the fixture is what it claims).
"""
import collections
import math
import sys

import pysam


def main():
    ref_path, bam_path, vcf_path, mode = sys.argv[1:5]
    fasta = pysam.FastaFile(ref_path)
    refs = {c: fasta.fetch(c).upper() for c in fasta.references}
    known = collections.defaultdict(set)
    with pysam.VariantFile(vcf_path) as vf:
        for rec in vf:
            for p in range(rec.start, rec.start + len(rec.ref)):
                known[rec.contig].add(p)
    n = collections.Counter()
    m = collections.Counter()
    with pysam.AlignmentFile(bam_path) as bam:
        for r in bam.fetch(until_eof=False):
            if r.flag & 0x704 or not (1 <= r.mapping_quality <= 254):
                continue
            rg = r.get_tag("RG")
            seq = r.query_sequence
            qual = r.query_qualities
            ref = refs[r.reference_name]
            ks = known[r.reference_name]
            for q, p in r.get_aligned_pairs(matches_only=True):
                b, rb = seq[q], ref[p]
                if b not in "ACGT" or rb not in "ACGT" or p in ks:
                    continue
                key = (rg, qual[q])
                n[key] += 1
                if b != rb:
                    m[key] += 1
    emp = {k: -10 * math.log10((m[k] + 1) / (n[k] + 2)) for k in n}
    bad = []
    for g in ("rg1", "rg2"):
        keys = [k for k in n if k[0] == g]
        total = sum(n[k] for k in keys)
        mean = sum(n[k] * abs(emp[k] - k[1]) for k in keys) / max(total, 1)
        big = sorted(k for k in keys if n[k] >= 20000)
        print(g, "mean |emp-Q| %.2f" % mean, " ".join("Q%d:%.1f(%d)" % (k[1], emp[k], n[k]) for k in big))
        quals = {k[1] for k in keys}
        if mode == "calibrated":
            for k in big:
                if emp[k] - k[1] < -1.5 or (k[1] <= 22 and abs(emp[k] - k[1]) > 1.5):
                    bad.append("%s Q%d: empirical %.2f" % (g, k[1], emp[k]))
            if mean > 1.0:
                bad.append("%s: mean |emp - Q| %.2f" % (g, mean))
            if g == "rg1" and len(quals) < 8:
                bad.append("rg1: only %d distinct qualities" % len(quals))
            if g == "rg2" and not all(18 <= q <= 22 for q in quals):
                bad.append("rg2: qualities %s" % sorted(quals))
        else:
            if g == "rg1" and (mean <= 15 or abs(emp[("rg1", 40)] - 40) <= 10):
                bad.append("rg1 before recalibration looks calibrated")
            if g == "rg2" and abs(emp[("rg2", 20)] - 20) > 1.5:
                bad.append("rg2 before recalibration is not Q20")
    for b in bad:
        print("BAD", b)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
