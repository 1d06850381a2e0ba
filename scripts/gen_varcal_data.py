#!/usr/bin/python3
"""Annotated call set with planted truth for variant quality recalibration.

usage: gen_varcal_data.py REF.fa OUTDIR [SEED [SCALE]]

Writes into OUTDIR, bgzipped and tabix-indexed, with ##contig lines from the
.fai beside REF.fa:
  snps_annot.vcf.gz  20,000 true and 8,000 false SNPs, 2,000 true and 1,000
                     false indels. QD and FS of true records are bivariate
                     normal with correlation +0.9, of false records the same
                     marginals with correlation -0.9, so neither annotation
                     alone separates them; MQ and SOR have one distribution
                     for both. 5% of records lack MQ, 2% carry FILTER LowQual,
                     a few have MQ above 60.
  truth_train.vcf.gz 60% of the true sites (the training resource)
  truth_all.vcf.gz   every true site (for scoring only)
  known.vcf.gz       30% of all sites (dbSNP-like)
  truth_ids.txt      CHROM, POS and 1/0 (true/false) of every record
SCALE (default 1) multiplies every count (benchmarks use large call sets).
Standard library only, plus bgzip and tabix on PATH.
"""
import math
import os
import random
import sys

from simdata import contig_lines, read_fai, read_fasta, sort_key, write_vcf

TRANSITION = {"A": "G", "G": "A", "C": "T", "T": "C"}


def correlated(r, rho):
    z1, z2 = r.gauss(0, 1), r.gauss(0, 1)
    return z1, rho * z1 + math.sqrt(1 - rho * rho) * z2


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__)
    ref, out = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) >= 4 else 4311
    scale = int(sys.argv[4]) if len(sys.argv) == 5 else 1
    r = random.Random(seed)
    contigs = read_fai(ref + ".fai")
    seqs = read_fasta(ref)
    os.makedirs(out, exist_ok=True)
    total = sum(n for _, n in contigs)
    counts = [("snp", True, 20000 * scale), ("snp", False, 8000 * scale), ("indel", True, 2000 * scale),
              ("indel", False, 1000 * scale)]
    need = sum(c for _, _, c in counts)
    # Distinct positions, none within 10 bases of another (indels stay apart).
    taken, sites = set(), []
    while len(sites) < need:
        g = r.randrange(total - 20)
        for name, n in contigs:
            if g < n:
                break
            g -= n
        if g < 10 or g > n - 20 or (name, g // 10) in taken:
            continue
        base = seqs[name][g]
        if base not in TRANSITION:
            continue
        taken.add((name, g // 10))
        sites.append((name, g))
    header = ["##fileformat=VCFv4.2"] + contig_lines(contigs) + [
        '##FILTER=<ID=LowQual,Description="Low quality">',
        '##INFO=<ID=QD,Number=1,Type=Float,Description="Quality by depth">',
        '##INFO=<ID=FS,Number=1,Type=Float,Description="Fisher strand">',
        '##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">',
        '##INFO=<ID=SOR,Number=1,Type=Float,Description="Strand odds ratio">',
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
    ]
    calls, truth, known, ids = [], [], [], []
    k = 0
    for kind, true, n in counts:
        for _ in range(n):
            name, g = sites[k]
            k += 1
            ref_base = seqs[name][g]
            if kind == "snp":
                if r.random() < 0.67:
                    alt = TRANSITION[ref_base]
                else:
                    alt = r.choice([b for b in "ACGT" if b != ref_base and b != TRANSITION[ref_base]])
                refa = ref_base
            elif r.random() < 0.5:
                refa, alt = ref_base, ref_base + "".join(r.choice("ACGT") for _ in range(r.randint(1, 4)))
            else:
                refa, alt = seqs[name][g:g + 1 + r.randint(1, 4)], ref_base
            z1, z2 = correlated(r, 0.9 if true else -0.9)
            qd, fs = 15 + 5 * z1, 10 + 4 * z2
            info = ["QD=%.3f" % qd, "FS=%.3f" % fs]
            if r.random() >= 0.05:
                mq = 50 + 3 * r.gauss(0, 1)
                if r.random() < 0.001:
                    mq = 60 + r.uniform(1, 10)
                info.append("MQ=%.2f" % mq)
            info.append("SOR=%.3f" % (1.5 + 0.5 * r.gauss(0, 1)))
            filt = "LowQual" if r.random() < 0.02 else "PASS"
            rec = [name, g + 1, ".", refa, alt, "%.2f" % r.uniform(30, 500), filt, ";".join(info)]
            calls.append(rec)
            ids.append((name, g + 1, 1 if true else 0, kind))
            if true:
                truth.append([name, g + 1, ".", refa, alt, ".", "PASS", "."])
            if r.random() < 0.3:
                known.append([name, g + 1, "rs%d" % (g + 1), refa, alt, ".", "PASS", "."])
    order = {name: i for i, (name, _) in enumerate(contigs)}
    key = sort_key(order)
    for recs in (calls, truth, known):
        recs.sort(key=key)
    sub = random.Random(seed + 1)
    train = [t for t in truth if sub.random() < 0.6]
    plain = ["##fileformat=VCFv4.2"] + contig_lines(contigs) + ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"]
    write_vcf(os.path.join(out, "snps_annot.vcf.gz"), header, calls)
    write_vcf(os.path.join(out, "truth_all.vcf.gz"), plain, truth)
    write_vcf(os.path.join(out, "truth_train.vcf.gz"), plain, train)
    write_vcf(os.path.join(out, "known.vcf.gz"), plain, known)
    with open(os.path.join(out, "truth_ids.txt"), "w") as f:
        for name, pos, t, kind in sorted(ids, key=lambda x: (order[x[0]], x[1])):
            f.write("%s\t%d\t%d\t%s\n" % (name, pos, t, kind))


if __name__ == "__main__":
    main()
