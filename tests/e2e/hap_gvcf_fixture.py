#!/usr/bin/python3
"""Writes OUT.bam: IN.bam with mapping quality 10 on every read that overlaps
CHROM:BEGIN-END (1-based, inclusive), so that stretch has no usable read."""
import sys

import pysam


def main(src, out, span):
    chrom, _, rest = span.partition(":")
    b, _, e = rest.partition("-")
    b, e = int(b) - 1, int(e)
    with pysam.AlignmentFile(src) as f, pysam.AlignmentFile(out, "wb", template=f) as o:
        for r in f:
            if not r.is_unmapped and r.reference_name == chrom and r.reference_start < e and r.reference_end > b:
                r.mapping_quality = 10
            o.write(r)
    pysam.index(out)


if __name__ == "__main__":
    main(*sys.argv[1:4])
