#!/usr/bin/python3
"""Sanity of a realistic quick set (gen-realistic-data.sh): duplicates planted
and marked, read groups, recurring names, errors rising along the read, the
low-coverage stretches, the callable mask against the marked BAMs, and the
somatic truth's spacing and allele fractions.

usage: realistic_data.py SETDIR germline|tn
"""
import random
import statistics
import sys

import pysam

d, kind = sys.argv[1], sys.argv[2]
errors = []


def check(ok, what):
    if not ok:
        errors.append(what)
        print("FAIL: " + what, file=sys.stderr)


fai = [l.split("\t")[:2] for l in open(d + "/ref.fa.fai")]
lengths = {c: int(n) for c, n in fai}
ref = pysam.FastaFile(d + "/ref.fa")
samples = [("reads", "SIM1")] if kind == "germline" else [("tumor", "TUMOR"), ("normal", "NORMAL")]
marked = {}
for name, sm in samples:
    raw = pysam.AlignmentFile("%s/%s.raw.bam" % (d, name))
    mk = pysam.AlignmentFile("%s/%s.marked.bam" % (d, name))
    marked[name] = mk
    rgs = [(g["ID"], g["SM"]) for g in raw.header.to_dict()["RG"]]
    check(rgs == [(name if kind == "tn" else sm, sm)], "%s read groups %s" % (name, rgs))
    check(not any(r.is_duplicate for r in raw.fetch(until_eof=True)), name + ": the raw BAM has duplicate flags")
    prim = dup = 0
    first, last = [], []
    for i, r in enumerate(mk.fetch(until_eof=True)):
        if r.is_secondary or r.is_supplementary or r.is_unmapped:
            continue
        prim += 1
        dup += r.is_duplicate
        if i % 50 == 0:
            q = r.query_qualities if not r.is_reverse else r.query_qualities[::-1]
            first.append(statistics.mean(q[:20]))
            last.append(statistics.mean(q[-20:]))
    share = dup / prim
    print("%s: %d primary reads, %.3f marked duplicate" % (name, prim, share))
    check(0.065 <= share <= 0.10, "%s duplicate share %.3f" % (name, share))
    drop = statistics.mean(first) - statistics.mean(last)
    check(drop >= 3, "%s base quality drops by %.1f along the read" % (name, drop))
    m = [l.rstrip("\n").split("\t") for l in open("%s/%s.dedup_metrics.txt" % (d, name))]
    row = dict(zip(m[0], m[1]))
    optical = int(row["READ_PAIR_OPTICAL_DUPLICATES"]) / int(row["READ_PAIR_DUPLICATES"])
    check(0.2 <= optical <= 0.5, "%s optical share of duplicates %.2f" % (name, optical))
if kind == "tn":
    tnames = {r.query_name for r in pysam.AlignmentFile(d + "/tumor.raw.bam").fetch(until_eof=True)}
    nnames = {r.query_name for r in pysam.AlignmentFile(d + "/normal.raw.bam").fetch(until_eof=True)}
    rec = len(tnames & nnames) / len(nnames)
    print("normal names recurring in the tumor: %.3f" % rec)
    check(rec >= 0.8, "recurring names %.3f" % rec)


def depth(bam, c, p):
    cov = bam.count_coverage(c, p, p + 1, quality_threshold=0,
                             read_callback=lambda r: r.mapping_quality >= 20 and not r.flag & 0xF04)
    return sum(x[0] for x in cov)


# The callable mask: sorted, disjoint, inside the contigs, most of the genome;
# positions inside have >= 10 reads in every marked BAM, positions outside
# (not N) fewer in one.
bed = {}
prev = None
for line in open(d + "/callable.bed"):
    c, b, e = line.split("\t")[:3]
    b, e = int(b), int(e)
    check(c in lengths and 0 <= b < e <= lengths[c], "callable row %s" % line.strip())
    if prev and prev[0] == c:
        check(b > prev[2], "callable rows overlap or touch at %s:%d" % (c, b))
    bed.setdefault(c, []).append((b, e))
    prev = (c, b, e)
total = sum(lengths.values())
inside = sum(e - b for v in bed.values() for b, e in v)
print("callable: %.3f of the genome" % (inside / total))
check(0.8 <= inside / total <= 0.995, "callable share %.3f" % (inside / total))
rng = random.Random(7)
names = list(lengths)
seen_in = seen_out = 0
for _ in range(4000):
    c = rng.choice(names)
    p = rng.randrange(lengths[c])
    if ref.fetch(c, p, p + 1) in "Nn":
        continue
    is_in = any(b <= p < e for b, e in bed.get(c, ()))
    if is_in and seen_in >= 150:
        continue
    if not is_in and seen_out >= 150:
        continue
    ds = [depth(bam, c, p) for bam in marked.values()]
    if is_in:
        seen_in += 1
        check(min(ds) >= 10, "callable %s:%d has depths %s" % (c, p + 1, ds))
    else:
        seen_out += 1
        check(min(ds) < 10, "%s:%d outside the mask has depths %s" % (c, p + 1, ds))
check(seen_out >= 20, "only %d positions outside the mask met" % seen_out)

# The low-coverage stretches are low.
bam = list(marked.values())[0]
zones = [l.split("\t") for l in open(d + "/lowcov.bed")]
low = [depth(bam, z[0], p) for z in zones for p in range(int(z[1]) + 500, int(z[2]) - 500, 500)]
anywhere = [depth(bam, c, p) for c in names for p in range(20000, lengths[c] - 20000, 5000)]
print("depth in low-coverage stretches %.1f, elsewhere %.1f" % (statistics.mean(low), statistics.median(anywhere)))
check(statistics.mean(low) < 0.6 * statistics.median(anywhere), "low-coverage stretches not low")

if kind == "tn":
    reps = {}
    for line in open(d + "/repeats.bed"):
        c, b, e = line.split("\t")[:3]
        reps.setdefault(c, []).append((int(b), int(e)))
    germ = [(r.chrom, r.start, r.stop) for r in pysam.VariantFile(d + "/truth_germline.vcf.gz")]
    som = list(pysam.VariantFile(d + "/truth_somatic.vcf.gz"))
    counts = {}
    for i, r in enumerate(som):
        k = (r.info["AF"], "snv" if len(r.ref) == len(r.alts[0]) == 1 else "indel")
        counts[k] = counts.get(k, 0) + 1
        if i and som[i - 1].chrom == r.chrom:
            check(r.start - som[i - 1].stop >= 500, "somatic sites %s:%d too close" % (r.chrom, r.pos))
        check(not any(c == r.chrom and b - 300 < r.stop and r.start < e + 300 for c, b, e in germ),
              "somatic %s:%d near a germline variant" % (r.chrom, r.pos))
        check(not any(b < r.stop and r.start < e for b, e in reps.get(r.chrom, ())),
              "somatic %s:%d in a repeat" % (r.chrom, r.pos))
    print("somatic per class: %s" % sorted(counts.items()))
    check(len(counts) == 6 and min(counts.values()) >= 10, "somatic classes %s" % counts)
    fr = {}
    tumor = marked["tumor"]
    for r in som:
        if len(r.ref) == len(r.alts[0]) == 1:
            cov = tumor.count_coverage(r.chrom, r.start, r.stop, quality_threshold=0)
            n = sum(x[0] for x in cov)
            a = cov["ACGT".index(r.alts[0])][0]
            if n:
                fr.setdefault(r.info["AF"], []).append(a / n)
    for af, xs in sorted(fr.items()):
        m = statistics.median(xs)
        print("AF %g: median tumor alt fraction %.3f" % (af, m))
        check(abs(m - af) <= 0.06, "AF %g observed %.3f" % (af, m))
else:
    truth = list(pysam.VariantFile(d + "/truth.vcf.gz"))
    longest = max(abs(len(r.ref) - len(r.alts[0])) for r in truth)
    check(longest > 15 and longest <= 50, "longest germline indel %d" % longest)
sys.exit(1 if errors else 0)
