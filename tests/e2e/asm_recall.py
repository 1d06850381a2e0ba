#!/usr/bin/python3
"""Recall of an events VCF against the normalised truth, per variant class.

usage: asm_recall.py --ref REF.fa --truth TRUTH.vcf.gz --bam BAM --events EV.vcf.gz
                     [--window 300] [--padding 100] [--all] [--peer NAME=VCF ...]
                     [--require-full]

Truth, events and peers are normalised with `bcftools norm -m -any -f REF`
and matched on CHROM, POS, REF and ALT. Regions are the assembly probe's
grid cells; a region counts when every base of its padded span is covered
by at least 10 reads of mapping quality 20 or more (--all: every region).
Per class (SNP, indel of at most 10 bases, longer indel) it prints the
truth count, the matches and the recall, then the events matching no truth
record per kb of counted regions; the same for each peer. --require-full
exits 1 unless every class is at 100% and no event is unmatched.
"""
import argparse
import subprocess
import sys

import pysam


def normalised(path, ref):
    out = subprocess.run(["bcftools", "norm", "-m", "-any", "-f", ref, path], check=True,
                         capture_output=True, text=True).stdout
    recs = set()
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        c = line.split("\t")
        for alt in c[4].split(","):
            recs.add((c[0], int(c[1]) - 1, c[3].upper(), alt.upper()))
    return recs


def kind(rec):
    d = abs(len(rec[2]) - len(rec[3]))
    if d == 0:
        return "SNP"
    return "indel<=10" if d <= 10 else "indel>10"


def regions(ref, bam_path, window, padding, all_regions):
    fa = pysam.FastaFile(ref)
    keep = {}
    bam = pysam.AlignmentFile(bam_path)
    for contig, length in zip(fa.references, fa.lengths):
        cells = [(s, min(s + window, length)) for s in range(0, length, window)]
        if all_regions:
            keep[contig] = cells
            continue
        cov = [0] * length
        if contig in bam.references:
            arrays = bam.count_coverage(contig, 0, length, quality_threshold=0,
                                        read_callback=lambda r: r.mapping_quality >= 20 and not (r.flag & 0x704))
            cov = [a + c + g + t for a, c, g, t in zip(*arrays)]
        ok = []
        for s, e in cells:
            pb, pe = max(0, s - padding), min(length, e + padding)
            if min(cov[pb:pe]) >= 10:
                ok.append((s, e))
        keep[contig] = ok
    return keep


def inside(rec, cells, window):
    for s, e in cells.get(rec[0], []):
        if s <= rec[1] < e:
            return True
    return False


def report(name, calls, truth, cells, window, kb):
    print("%s:" % name)
    full = True
    for cls in ("SNP", "indel<=10", "indel>10"):
        t = [r for r in truth if kind(r) == cls]
        found = sum(1 for r in t if r in calls)
        recall = 100.0 * found / len(t) if t else 100.0
        full = full and found == len(t)
        print("  %-9s truth %5d found %5d recall %6.2f%%" % (cls, len(t), found, recall))
    unmatched = [r for r in calls if inside(r, cells, window) and r not in truth]
    print("  unmatched %d (%.3f per kb)" % (len(unmatched), len(unmatched) / kb if kb else 0.0))
    for r in sorted(unmatched)[:10]:
        print("    %s:%d %s>%s" % (r[0], r[1] + 1, r[2], r[3]))
    return full and not unmatched


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--truth", required=True)
    ap.add_argument("--bam", required=True)
    ap.add_argument("--events", required=True)
    ap.add_argument("--window", type=int, default=300)
    ap.add_argument("--padding", type=int, default=100)
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--peer", action="append", default=[])
    ap.add_argument("--require-full", action="store_true")
    a = ap.parse_args()

    cells = regions(a.ref, a.bam, a.window, a.padding, a.all)
    kb = sum(e - s for c in cells.values() for s, e in c) / 1000.0
    truth = {r for r in normalised(a.truth, a.ref) if inside(r, cells, a.window)}
    print("regions %d (%.1f kb)%s" % (sum(len(c) for c in cells.values()), kb, "" if a.all else " callable"))
    ok = report("events", normalised(a.events, a.ref), truth, cells, a.window, kb)
    for p in a.peer:
        name, path = p.split("=", 1)
        report(name, normalised(path, a.ref), truth, cells, a.window, kb)
    if a.require_full and not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
