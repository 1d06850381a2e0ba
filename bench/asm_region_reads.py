#!/usr/bin/python3
"""Writes one assembly region's reference and reads for bench_kmer_graph.

usage: asm_region_reads.py REF.fa BAM CONTIG START END OUT.txt [MAX_READS]

Line 1: "ref<TAB>bases" of [START-100, END+100); then one line per read
overlapping it (mapping quality >= 20, no secondary/duplicate/QC-fail):
"name<TAB>sample<TAB>bases<TAB>qualities+33" of the whole read.
"""
import sys

import pysam

ref, bam, contig, start, end, out = sys.argv[1:7]
limit = int(sys.argv[7]) if len(sys.argv) > 7 else 1 << 30
start, end = int(start) - 100, int(end) + 100
fa = pysam.FastaFile(ref)
with open(out, "w") as f:
    f.write("ref\t" + fa.fetch(contig, start, end).upper() + "\n")
    n = 0
    for r in pysam.AlignmentFile(bam).fetch(contig, start, end):
        if r.mapping_quality < 20 or r.flag & 0x704 or r.query_sequence is None:
            continue
        q = "".join(chr(x + 33) for x in r.query_qualities)
        sm = r.get_tag("RG") if r.has_tag("RG") else ""
        f.write(f"{r.query_name}\t{sm}\t{r.query_sequence}\t{q}\n")
        n += 1
        if n >= limit:
            break
