#!/usr/bin/python3
"""Capture-design copy-number data over the simulated reference (seeded).

usage: gen-cnv-data.py REF.fa OUTDIR [SEED]

Writes into OUTDIR:
  targets.bed        ~1300 named targets (T0001...) of 150-250 bp: 1150 on chr1,
                     150 on chr2; two pairs overlap only once padded by 250 bp
  dup_name.bed       targets.bed with one name repeated (T0007 twice)
  empty_name.bed     targets.bed with one target that has no name
  moved.bed          targets.bed with one target moved by 10 bases
  N01.bam ... N10.bam  normals (SM N01...), depth factors 0.7-1.3
  C.bam              the case: copy 1 over chr1 targets 301-400, copy 3 over
                     chr1 targets 801-860 and chr2 targets 31-70
  two.bam            N01 and N02 in one file
  truth.tsv          the planted events: contig, first and last target name,
                     0-based padded begin, padded end, copy number
Each BAM holds single-end 100-bp reads over the padded targets with Poisson
counts (about 120 per target at depth factor 1, times a per-target capture
efficiency shared by every sample), plus duplicates (0x400) and placed
unmapped reads (0x4) that must not be counted and secondary alignments
(0x100) that must.
"""
import math
import os
import random
import subprocess
import sys

import pysam

REF, OUT = sys.argv[1], sys.argv[2]
SEED = int(sys.argv[3]) if len(sys.argv) > 3 else 63
PAD = 250
READ = 100
MEAN = 120.0

rng = random.Random(SEED)
fa = pysam.FastaFile(REF)
os.makedirs(OUT, exist_ok=True)


def poisson(lam):
    # Knuth for small means, a rounded normal above (fine for counts here).
    if lam < 30:
        L, k, p = math.exp(-lam), 0, 1.0
        while True:
            p *= rng.random()
            if p <= L:
                return k
            k += 1
    return max(0, int(round(rng.gauss(lam, math.sqrt(lam)))))


# Targets: contig, begin, end (0-based, exclusive), name.
targets = []
layout = [("chr1", 1150, 2000, 2100), ("chr2", 150, 1000, 1900)]
n = 0
for contig, count, first, step in layout:
    pos = first
    for i in range(count):
        length = rng.randint(150, 250)
        n += 1
        targets.append([contig, pos, pos + length, "T%04d" % n])
        # Two pairs sit 300 bp apart: apart as listed, overlapping once padded.
        gap = 300 if (contig, i) in (("chr1", 500), ("chr2", 100)) else step - length + rng.randint(-40, 40)
        pos += length + gap
per_contig = {}
for t in targets:
    per_contig.setdefault(t[0], []).append(t)


def write_bed(name, rows):
    with open(os.path.join(OUT, name), "w") as f:
        for r in rows:
            f.write("\t".join(str(x) for x in r) + "\n")


write_bed("targets.bed", targets)
dup = [list(t) for t in targets]
dup[20][3] = "T0007"
write_bed("dup_name.bed", dup)
empty = [list(t) for t in targets]
empty[30] = empty[30][:3]
write_bed("empty_name.bed", empty)
moved = [list(t) for t in targets]
moved[40][1] += 10
moved[40][2] += 10
write_bed("moved.bed", moved)

efficiency = [math.exp(rng.gauss(0, 0.3)) for _ in targets]

# Events by 1-based target number within a contig.
events = [("chr1", 301, 400, 1), ("chr1", 801, 860, 3), ("chr2", 31, 70, 3)]
copy = [2] * len(targets)
index_of = {id(t): i for i, t in enumerate(targets)}
with open(os.path.join(OUT, "truth.tsv"), "w") as f:
    for contig, a, b, cn in events:
        ts = per_contig[contig][a - 1:b]
        for t in ts:
            copy[index_of[id(t)]] = cn
        f.write("%s\t%s\t%s\t%d\t%d\t%d\n" % (contig, ts[0][3], ts[-1][3], max(0, ts[0][1] - PAD),
                                               ts[-1][2] + PAD, cn))

contig_len = {c: fa.get_reference_length(c) for c in fa.references}


def make_bam(sample, depth, copies):
    sam = os.path.join(OUT, sample + ".sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n")
        for c in fa.references:
            f.write("@SQ\tSN:%s\tLN:%d\n" % (c, contig_len[c]))
        f.write("@RG\tID:%s\tSM:%s\tLB:lib%s\tPL:ILLUMINA\n" % (sample, sample, sample))
        k = 0
        for i, (contig, b, e, name) in enumerate(targets):
            lam = MEAN * depth * efficiency[i] * copies[i] / 2.0
            lo = max(0, b - PAD - READ + 1)
            hi = min(contig_len[contig] - READ, e + PAD - 1)
            for _ in range(poisson(lam)):
                start = rng.randint(lo, hi)
                seq = fa.fetch(contig, start, start + READ)
                u = rng.random()
                flag = 0x10 if rng.random() < 0.5 else 0
                if u < 0.02:
                    flag |= 0x400
                elif u < 0.03:
                    flag |= 0x100
                elif u < 0.04:
                    flag |= 0x4
                k += 1
                cigar = "*" if flag & 0x4 else "%dM" % READ
                mapq = 0 if flag & 0x4 else 60
                f.write("r%s_%d\t%d\t%s\t%d\t%d\t%s\t*\t0\t0\t%s\t%s\tRG:Z:%s\n" %
                        (sample, k, flag, contig, start + 1, mapq, cigar, seq, "I" * READ, sample))
    bam = os.path.join(OUT, sample + ".bam")
    subprocess.run(["samtools", "sort", "-o", bam, sam], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["samtools", "index", bam], check=True)
    os.remove(sam)


for s in range(1, 11):
    make_bam("N%02d" % s, rng.uniform(0.7, 1.3), [2] * len(targets))
make_bam("C", 1.0, copy)
subprocess.run(["samtools", "merge", "-f", os.path.join(OUT, "two.bam"), os.path.join(OUT, "N01.bam"),
                os.path.join(OUT, "N02.bam")], check=True)
subprocess.run(["samtools", "index", os.path.join(OUT, "two.bam")], check=True)

# ---------------------------------------------------------------------------
# A tumor/normal pair with heterozygous SNPs (own generator, so the files
# above stay as they were).
#   snps.tsv   contig, 1-based position, ref, alt of a SNP in about every
#              second target
#   N.bam      the normal (SM N): every SNP at allele fraction 0.5
#   T.bam      the tumor (SM T) at purity 0.6: one copy of chr1 targets
#              301-400 lost (copy ratio 0.7, minor fraction 0.4/1.4), a
#              copy-neutral loss of heterozygosity over chr2 targets 31-70
#              (minor fraction 0.2), balanced elsewhere
#   tn_truth.tsv  contig, first and last target name, kind of each event
# Reads: 100 bp over each target, MAPQ 60, base qualities 30 with about 5%
# below 20; 2% QC-failed (counted), 2% duplicates (not counted).
# ---------------------------------------------------------------------------
pair = random.Random(SEED + 1)
PURITY = 0.6
snps = {}
with open(os.path.join(OUT, "snps.tsv"), "w") as f:
    for contig, b, e, name in targets:
        if pair.random() < 0.5:
            continue
        for _ in range(10):
            p = pair.randint(b + 5, e - 6)
            ref = fa.fetch(contig, p, p + 1).upper()
            if ref in "ACGT":
                alt = pair.choice([x for x in "ACGT" if x != ref])
                snps[(contig, p)] = (ref, alt)
                f.write("%s\t%d\t%s\t%s\n" % (contig, p + 1, ref, alt))
                break

pair_events = [("chr1", 301, 400, "del"), ("chr2", 31, 70, "cnloh")]
kind = {}
with open(os.path.join(OUT, "tn_truth.tsv"), "w") as f:
    for contig, a, b, k in pair_events:
        ts = per_contig[contig][a - 1:b]
        for t in ts:
            kind[index_of[id(t)]] = k
        f.write("%s\t%s\t%s\t%s\n" % (contig, ts[0][3], ts[-1][3], k))
# Which allele the tumor keeps more of, per SNP.
alt_major = {key: pair.random() < 0.5 for key in snps}


def pair_bam(sample, tumor):
    sam = os.path.join(OUT, sample + ".sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n")
        for c in fa.references:
            f.write("@SQ\tSN:%s\tLN:%d\n" % (c, contig_len[c]))
        f.write("@RG\tID:%s\tSM:%s\tLB:lib%s\tPL:ILLUMINA\n" % (sample, sample, sample))
        k = 0
        for i, (contig, b, e, name) in enumerate(targets):
            ev = kind.get(i) if tumor else None
            ratio = PURITY * 0.5 + (1 - PURITY) if ev == "del" else 1.0
            minor = {"del": (1 - PURITY) / (PURITY + 2 * (1 - PURITY)), "cnloh": (1 - PURITY) / 2}.get(ev, 0.5)
            site = [(p, snps[(contig, p)]) for p in range(b, e) if (contig, p) in snps]
            for _ in range(poisson(MEAN * efficiency[i] * ratio)):
                start = pair.randint(max(0, b - READ + 1), min(contig_len[contig] - READ, e - 1))
                seq = list(fa.fetch(contig, start, start + READ))
                for p, (ref, alt) in site:
                    if start <= p < start + READ:
                        pa = 1 - minor if alt_major[(contig, p)] else minor
                        seq[p - start] = alt if pair.random() < pa else ref
                qual = "".join("+" if pair.random() < 0.05 else "?" for _ in range(READ))
                u = pair.random()
                flag = 0x10 if pair.random() < 0.5 else 0
                if u < 0.02:
                    flag |= 0x400
                elif u < 0.04:
                    flag |= 0x200
                k += 1
                f.write("r%s_%d\t%d\t%s\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:%s\n" %
                        (sample, k, flag, contig, start + 1, READ, "".join(seq), qual, sample))
    bam = os.path.join(OUT, sample + ".bam")
    subprocess.run(["samtools", "sort", "-o", bam, sam], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["samtools", "index", bam], check=True)
    os.remove(sam)


pair_bam("N", False)
pair_bam("T", True)
