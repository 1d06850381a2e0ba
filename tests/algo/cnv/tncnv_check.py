#!/usr/bin/python3
"""Independent checks of a TNcnv run on the tumor/normal pair.

usage: tncnv_check.py hets NORMAL_HET TUMOR_HET DATADIR
       tncnv_check.py results PREFIX TN_TSV DATADIR

hets: both files' layout; every listed site is a planted SNP; at least 95%
of the planted SNPs with a normal depth of at least 15 are listed; the counts
of every line equal a pysam pileup of that sample's BAM (flags 0xD04 left
out, MAPQ >= 30, base quality >= 20, no overlap removal).
results: the segment and parameter tables against the planted events.
"""
import statistics
import sys

import pysam


def recount(bam, contig, pos0, ref):
    n = {"A": 0, "C": 0, "G": 0, "T": 0, "N": 0}
    # The "nofilter" stepper applies no flag filter: the flags are tested below.
    for col in bam.pileup(contig, pos0, pos0 + 1, truncate=True, stepper="nofilter", flag_filter=0,
                          min_base_quality=0, min_mapping_quality=0, ignore_overlaps=False, ignore_orphans=False,
                          max_depth=1000000):
        for r in col.pileups:
            if r.is_del or r.is_refskip or r.alignment.flag & 0xD04 or r.alignment.mapping_quality < 30:
                continue
            q = r.query_position
            if r.alignment.query_qualities[q] < 20:
                continue
            b = r.alignment.query_sequence[q].upper()
            n[b if b in "ACGT" else "N"] += 1
    acgt = n["A"] + n["C"] + n["G"] + n["T"]
    return n, n[ref] if ref in "ACGT" else n["N"], acgt, acgt + n["N"]


def hets(normal_het, tumor_het, d):
    fa = pysam.FastaFile(d + "/../ref.fa")
    snps = {}
    for line in open(d + "/snps.tsv"):
        c, p, ref, alt = line.split()
        snps[(c, int(p))] = (ref, alt)
    nb = pysam.AlignmentFile(d + "/N.bam")
    tb = pysam.AlignmentFile(d + "/T.bam")
    lines = open(normal_het).read().splitlines()
    assert lines[0] == "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT", lines[0]
    normal = {}
    for l in lines[1:]:
        c, p, r, a = l.split("\t")
        normal[(c, int(p))] = (int(r), int(a))
    assert len(normal) == len(lines) - 1, "duplicate normal sites"
    bad = [k for k in normal if k not in snps]
    assert not bad, "sites that are no planted SNP: %s" % bad[:5]
    deep = 0
    for (c, p), (ref, alt) in snps.items():
        _, _, _, depth = recount(nb, c, p - 1, ref)
        if depth >= 15:
            deep += 1
    found = sum(1 for k in snps if k in normal)
    assert found >= 0.95 * deep, "found %d of %d deep SNPs" % (found, deep)
    for (c, p), (r, a) in normal.items():
        ref = fa.fetch(c, p - 1, p).upper()
        _, rc, acgt, _ = recount(nb, c, p - 1, ref)
        assert (r, a) == (rc, acgt - rc), "normal %s:%d: %s vs %s" % (c, p, (r, a), (rc, acgt - rc))
    tumor_lines = open(tumor_het).read().splitlines()
    assert tumor_lines and not tumor_lines[0].startswith("CONTIG"), "tumor file header"
    tumor = 0
    for l in tumor_lines:
        c, p, r, a = l.split("\t")
        p, r, a = int(p), int(r), int(a)
        assert (c, p) in normal, "tumor site %s:%d not a normal site" % (c, p)
        ref = fa.fetch(c, p - 1, p).upper()
        _, rc, acgt, total = recount(tb, c, p - 1, ref)
        assert total >= 15 and (r, a) == (rc, acgt - rc), "tumor %s:%d: %s vs %s" % (c, p, (r, a), (rc, acgt - rc))
        tumor += 1
    # Normal sites without a tumor line must be shallow in the tumor.
    listed = {tuple(l.split("\t")[:2]) for l in tumor_lines}
    for (c, p) in normal:
        if (c, str(p)) not in listed:
            ref = fa.fetch(c, p - 1, p).upper()
            _, _, _, total = recount(tb, c, p - 1, ref)
            assert total < 15, "tumor line missing at %s:%d (depth %d)" % (c, p, total)
    print("sites", len(normal), "tumor", tumor, "deep", deep, "found", found)


def results(prefix, tn_tsv, d):
    targets = {}
    order = {}
    for line in open(d + "/targets.bed"):
        c, b, e, name = line.split()[:4]
        order.setdefault(c, []).append(int(b))
        targets[name] = (c, int(b), int(e))
    tn = {}
    for line in open(tn_tsv).read().splitlines()[1:]:
        c, s, e, name, v = line.split("\t")
        tn[name] = float(v)
    seg = [l.split("\t") for l in open(prefix + ".seg").read().splitlines()]
    assert len(seg[0]) == 30 and seg[0][0] == "Sample", seg[0]
    rows = seg[1:]
    events = [l.split() for l in open(d + "/tn_truth.tsv")]
    used = set()
    for c, first, last, kind in events:
        b, e = targets[first][1], targets[last][2]
        mid = (b + e) // 2
        hit = [i for i, r in enumerate(rows) if r[1] == c and int(r[2]) <= mid < int(r[3])]
        assert len(hit) == 1, "event %s: %s" % (kind, hit)
        r = rows[hit[0]]
        used.add(hit[0])
        # Bounds within 2 targets of the planted edges (targets are padded
        # by 250 in the CNV files).
        starts = order[c]
        i0 = starts.index(b)
        i1 = starts.index(targets[last][1])
        s, t = int(r[2]), int(r[3])
        lo = [x for x in starts if x - 250 <= s]
        hi = [x for x in starts if x < t]
        assert abs((len(lo) - 1) - i0) <= 2, "%s start %d: target %d vs %d" % (kind, s, len(lo) - 1, i0)
        assert abs((len(hi) - 1) - i1) <= 2, "%s end %d: target %d vs %d" % (kind, t, len(hi) - 1, i1)
        maf, mean = float(r[18]), float(r[6])
        names = [n for n, (cc, bb, ee) in targets.items() if cc == c and b <= bb and ee <= e and n in tn]
        if kind == "del":
            assert abs(maf - 0.29) <= 0.05, "deletion MAF %g" % maf
            med = statistics.median(tn[n] for n in names)
            assert abs(mean - med) <= 0.15, "deletion mean %g vs median %g" % (mean, med)
        else:
            assert abs(maf - 0.20) <= 0.05, "LOH MAF %g" % maf
            assert abs(mean) <= 0.15, "LOH mean %g" % mean
    for i, r in enumerate(rows):
        if i not in used:
            assert float(r[18]) >= 0.42, "balanced segment MAF %s" % r[18]
    af = [l.split("\t") for l in open(prefix + ".af.param").read().splitlines()]
    assert [r[0] for r in af] == ["Parameter", "MEAN_BIAS", "BIAS_VARIANCE", "OUTLIER_PROBABILITY"], af
    assert abs(float(af[1][1]) - 1) <= 0.1, "mean bias %s" % af[1][1]
    cr = [l.split("\t") for l in open(prefix + ".cr.param").read().splitlines()]
    assert [r[0] for r in cr] == ["Parameter", "VARIANCE", "OUTLIER_PROBABILITY"], cr
    assert all(len(r) == 13 for r in af + cr)
    print("segments", len(rows))


if __name__ == "__main__":
    {"hets": hets, "results": results}[sys.argv[1]](*sys.argv[2:])
