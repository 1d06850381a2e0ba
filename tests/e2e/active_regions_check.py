#!/usr/bin/python3
"""Active regions against planted variants: BED CONTIG CONTIG_LENGTH BAM TRUTH.

The regions must be sorted, disjoint, at most 300 long and cover less than
15% of the contig; every planted variant with at least 10 covering reads
(mapping quality >= 20) must lie inside one (recall >= 0.99)."""
import bisect
import sys

import pysam

bed, contig, length, bam_path, truth = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
regions = []
for line in open(bed):
    c, b, e = line.split("\t")
    if c != contig:
        sys.exit(f"region on another contig: {line.strip()}")
    regions.append((int(b), int(e)))
if not regions:
    sys.exit("no regions")
for (b0, e0), (b1, e1) in zip(regions, regions[1:]):
    if not e0 <= b1:
        sys.exit(f"regions out of order or overlapping: {b0}-{e0} {b1}-{e1}")
for b, e in regions:
    if not 0 <= b < e <= length or e - b > 300:
        sys.exit(f"bad region {b}-{e}")
covered = sum(e - b for b, e in regions)
if covered >= 0.15 * length:
    sys.exit(f"regions cover {covered} of {length}")
starts = [b for b, _ in regions]
bam = pysam.AlignmentFile(bam_path)
total = hit = 0
missed = []
for rec in pysam.VariantFile(truth).fetch(contig):
    p = rec.pos - 1
    depth = sum(1 for r in bam.fetch(contig, p, p + 1) if r.mapping_quality >= 20 and not r.is_duplicate
                and not r.is_secondary and not r.is_qcfail)
    if depth < 10:
        continue
    total += 1
    k = bisect.bisect_right(starts, p) - 1
    if k >= 0 and regions[k][0] <= p < regions[k][1]:
        hit += 1
    else:
        missed.append(rec.pos)
if total == 0:
    sys.exit("no planted variants to check")
print(f"{len(regions)} regions, {covered} positions ({100.0 * covered / length:.1f}%), recall {hit}/{total}")
if hit < 0.99 * total:
    sys.exit(f"recall {hit}/{total} below 0.99; missed at {missed[:10]}")
