#!/usr/bin/python3
"""Small Realigner fixtures made from pairs of a real BAM.

  realign_fixture.py pairs IN.bam REGION OUT.bam
      the pairs of REGION, with one pair's second read turned unmapped and
      stored 50 bases after its mapped mate (name written to OUT.bam.txt)
"""
import sys

import pysam


def pairs(inp, region, out):
    with pysam.AlignmentFile(inp) as f:
        header = f.header.to_dict()
        reads = [r for r in f.fetch(region=region) if not r.flag & 0x904 and r.is_paired]
    byname = {}
    for r in reads:
        byname.setdefault(r.query_name, []).append(r)
    full = [v for v in byname.values() if len(v) == 2 and v[0].reference_id == v[1].reference_id]
    full.sort(key=lambda v: (v[0].reference_start, v[0].query_name))
    # A pair in the middle whose mapped end is on the forward strand.
    target = None
    for v in full[len(full) // 2:]:
        a, b = sorted(v, key=lambda r: r.reference_start)
        if not a.is_reverse:
            target = (a, b)
            break
    out_reads = []
    for v in full:
        for r in v:
            out_reads.append(r)
    a, b = target
    b.flag = (b.flag | 0x4) & ~0x2 & ~0x10
    b.cigar = None
    b.reference_id = a.reference_id
    b.reference_start = a.reference_start + 50
    b.mapping_quality = 0
    b.next_reference_id = a.reference_id
    b.next_reference_start = a.reference_start
    b.template_length = 0
    a.flag = (a.flag | 0x8) & ~0x2 & ~0x20
    a.next_reference_start = b.reference_start
    a.template_length = 0
    out_reads.sort(key=lambda r: (r.reference_id, r.reference_start))
    tmp = out + ".tmp.bam"
    with pysam.AlignmentFile(tmp, "wb", header=header) as o:
        for r in out_reads:
            o.write(r)
    pysam.sort("-o", out, tmp)
    pysam.index(out)
    with open(out + ".txt", "w") as t:
        t.write("%s\t%d\n" % (a.query_name, a.reference_start))


if __name__ == "__main__":
    if sys.argv[1] == "pairs":
        pairs(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown fixture " + sys.argv[1])
