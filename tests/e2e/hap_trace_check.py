#!/usr/bin/python3
"""Reads the region traces of the haplotype caller ("dbgloc") and checks them.

Trace lines: "@CONTIG:B-E CONTIG:B-E" (active, extended; 1-based, inclusive)
per region and "#CONTIG:B-E R<clips> H<haplotypes>" per trimmed region.

Usage:
  hap_trace_check.py regions TRACE            print the sorted region lines
  hap_trace_check.py truth TRACE TRUTH BED [MIN_HAPS_FRACTION]
        every truth variant inside the callable BED lies in an active region
        (>= 99%); regions are at most 300 long; of the trimmed regions holding
        a truth variant, at least MIN_HAPS_FRACTION report H >= 2
  hap_trace_check.py inside TRACE CONTIG B E  no active region leaves [B, E]
  hap_trace_check.py near TRACE VCF           every active region holds or
        touches (within 100) a PASS/"." record of VCF, and no LowQual record
        has a region of its own
"""
import bisect
import re
import sys

import pysam

REGION = re.compile(r"^@(\S+):(\d+)-(\d+) (\S+):(\d+)-(\d+)$")
TRIM = re.compile(r"^#(\S+):(\d+)-(\d+) R(\d+) H(\d+)$")


def parse(path):
    regions, trimmed = [], []
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = REGION.match(line)
        if m:
            regions.append((m[1], int(m[2]) - 1, int(m[3]), m[4], int(m[5]) - 1, int(m[6])))
            continue
        m = TRIM.match(line)
        if m:
            trimmed.append((m[1], int(m[2]) - 1, int(m[3]), int(m[4]), int(m[5])))
    return regions, trimmed


def index(spans):
    by = {}
    for c, b, e in spans:
        by.setdefault(c, []).append((b, e))
    for v in by.values():
        v.sort()
    return by


def covered(by, c, p):
    v = by.get(c, [])
    i = bisect.bisect_right(v, (p, 1 << 62)) - 1
    # Spans are short and disjoint per kind; look back a few for safety.
    for j in range(max(0, i - 3), min(len(v), i + 2)):
        if v[j][0] <= p < v[j][1]:
            return True
    return False


def main():
    kind = sys.argv[1]
    regions, trimmed = parse(sys.argv[2])
    if kind == "regions":
        for c, b, e, xc, xb, xe in sorted(regions):
            print("%s:%d-%d %s:%d-%d" % (c, b + 1, e, xc, xb + 1, xe))
        return
    if not regions:
        sys.exit("no regions traced")
    for c, b, e, *_ in regions:
        if e - b > 300 or e <= b:
            sys.exit(f"bad active region {c}:{b}-{e}")
    if kind == "truth":
        truth, bed = sys.argv[3], sys.argv[4]
        min_frac = float(sys.argv[5]) if len(sys.argv) > 5 else 0.95
        mask = index((l.split()[0], int(l.split()[1]), int(l.split()[2])) for l in open(bed) if l.strip())
        act = index((c, b, e) for c, b, e, *_ in regions)
        total = hit = 0
        for rec in pysam.VariantFile(truth):
            p = rec.pos - 1
            if not covered(mask, rec.chrom, p):
                continue
            total += 1
            hit += covered(act, rec.chrom, p)
        if total == 0 or hit < 0.99 * total:
            sys.exit(f"truth variants in active regions: {hit} of {total}")
        trims = index((c, b, e) for c, b, e, _, _ in trimmed)
        haps = {(c, b, e): h for c, b, e, _, h in trimmed}
        with_truth = multi = 0
        tv = pysam.VariantFile(truth)
        for (c, b, e), h in haps.items():
            if any(True for _ in tv.fetch(c, b, e)):
                with_truth += 1
                multi += h >= 2
        if with_truth == 0 or multi < min_frac * with_truth:
            sys.exit(f"trimmed regions with a truth variant and H >= 2: {multi} of {with_truth}")
        print(f"truth {hit}/{total} in active regions; H>=2 in {multi}/{with_truth} regions")
        return
    if kind == "inside":
        c0, b0, e0 = sys.argv[3], int(sys.argv[4]) - 1, int(sys.argv[5])
        for c, b, e, *_ in regions:
            if c != c0 or b < b0 or e > e0:
                sys.exit(f"active region {c}:{b + 1}-{e} outside {c0}:{b0 + 1}-{e0}")
        return
    if kind == "near":
        passing, lowqual = [], []
        for rec in pysam.VariantFile(sys.argv[3]):
            f = list(rec.filter.keys())
            (passing if not f or f == ["PASS"] else lowqual).append((rec.chrom, rec.pos - 1))
        for c, b, e, *_ in regions:
            if not any(pc == c and b - 100 <= p < e + 100 for pc, p in passing):
                sys.exit(f"active region {c}:{b + 1}-{e} far from every given PASS site")
        for c, p in lowqual:
            if any(rc == c and b <= p < e for rc, b, e, *_ in regions) and not any(
                pc == c and abs(pp - p) <= 400 for pc, pp in passing
            ):
                sys.exit(f"LowQual site {c}:{p + 1} made a region")
        print(f"{len(regions)} regions near {len(passing)} given sites")
        return
    sys.exit("unknown check " + kind)


main()
