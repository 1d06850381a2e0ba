"""Recounts a read-count table from the BAMs with pysam.

usage: cnv_counts_check.py TABLE DIR

Every cell must equal the number of reads of DIR/<sample>.bam without flags
0x4 and 0x400 that overlap the row's [start, stop) (0-based, as written),
which is what `samtools view -c -F 0x404 BAM CHR:start+1-stop` counts. A few
cells are also checked with samtools itself.
"""
import bisect
import subprocess
import sys

import pysam

table, folder = sys.argv[1], sys.argv[2]
rows, samples = [], None
for line in open(table):
    if line.startswith("##"):
        continue
    f = line.rstrip("\n").split("\t")
    if f[0] == "contig":
        samples = f[4:]
        continue
    rows.append((f[0], int(f[1]), int(f[2]), f[3], [int(x) for x in f[4:]]))
assert samples and rows

by_contig = {}
for i, r in enumerate(rows):
    by_contig.setdefault(r[0], []).append(i)
bad = 0
for s, sample in enumerate(samples):
    counts = [0] * len(rows)
    with pysam.AlignmentFile("%s/%s.bam" % (folder, sample)) as bam:
        for contig, idx in by_contig.items():
            begins = [rows[i][1] for i in idx]
            for read in bam.fetch(contig):
                if read.flag & 0x404:
                    continue
                a, b = read.reference_start, read.reference_end
                # Targets are sorted and disjoint once split: scan from the
                # last one beginning before the read's end.
                k = bisect.bisect_left(begins, b) - 1
                while k >= 0 and rows[idx[k]][2] > a:
                    counts[idx[k]] += 1
                    k -= 1
    for i, r in enumerate(rows):
        if counts[i] != r[4][s]:
            bad += 1
            if bad < 10:
                print("%s %s:%d-%d table %d recount %d" % (sample, r[0], r[1], r[2], r[4][s], counts[i]))
assert bad == 0, "%d cells differ" % bad

for i in (0, len(rows) // 2, len(rows) - 1):
    r = rows[i]
    out = subprocess.run(["samtools", "view", "-c", "-F", "0x404", "%s/%s.bam" % (folder, samples[0]),
                          "%s:%d-%d" % (r[0], r[1] + 1, r[2])], capture_output=True, text=True, check=True)
    assert int(out.stdout) == r[4][0], (r, out.stdout)
print("cells", len(rows) * len(samples))
