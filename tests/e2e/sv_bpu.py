#!/usr/bin/python3
"""Per-base coverage files for the SV pipeline from a BAM.

usage: sv_bpu.py BAM PREFIX
Writes PREFIX_<contig>.bpu for every contig of the BAM's header: one uint32
little-endian count per reference base (samtools depth -a: reads with the
default filters).
"""
import array
import subprocess
import sys

import pysam

bam, prefix = sys.argv[1:3]
with pysam.AlignmentFile(bam) as f:
    contigs = list(zip(f.references, f.lengths))
for name, length in contigs:
    counts = array.array("I", bytes(4 * length))
    out = subprocess.run(["samtools", "depth", "-a", "-r", name, bam], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        c, p, d = line.split("\t")
        counts[int(p) - 1] = int(d)
    if sys.byteorder != "little":
        counts.byteswap()
    with open(f"{prefix}_{name}.bpu", "wb") as o:
        counts.tofile(o)
