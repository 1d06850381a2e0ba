#!/usr/bin/python3
"""Makes a coordinate-sorted input for the ReadWriter checks from a BAM:
every 50th read flagged duplicate, every 97th made unmapped but placed at its
mate's position, 300 reads without coordinates at the end, and a comment
line. Usage: readwriter_fixture.py in.bam out_unsorted.bam"""
import sys

import pysam

src = pysam.AlignmentFile(sys.argv[1], "rb")
hdr = src.header.to_dict()
hdr.setdefault("CO", []).append("readwriter fixture comment")
for sq in hdr["SQ"]:
    sq["M5"] = "0" * 32
    sq["AS"] = "testasm"
out = pysam.AlignmentFile(sys.argv[2], "wb", header=hdr)
unplaced = []
for i, r in enumerate(src):
    a = pysam.AlignedSegment(out.header)
    a.query_name = r.query_name
    a.flag = r.flag
    a.reference_id = r.reference_id
    a.reference_start = r.reference_start
    a.mapping_quality = r.mapping_quality
    a.cigartuples = r.cigartuples
    a.next_reference_id = r.next_reference_id
    a.next_reference_start = r.next_reference_start
    a.template_length = r.template_length
    a.query_sequence = r.query_sequence
    a.query_qualities = r.query_qualities
    a.set_tags(r.get_tags() + [("PG", "bwa", "Z")])
    if i % 50 == 0:
        a.flag |= 0x400
    if i % 97 == 0:
        a.flag |= 0x4
        a.flag &= ~0x2
        a.cigartuples = None
        a.mapping_quality = 0
        a.template_length = 0
    if i < 300:
        u = pysam.AlignedSegment(out.header)
        u.query_name = "unplaced%d" % i
        u.flag = 0x4 | (0x400 if i % 3 == 0 else 0)
        u.reference_id = -1
        u.reference_start = -1
        u.next_reference_id = -1
        u.next_reference_start = -1
        u.query_sequence = r.query_sequence
        u.query_qualities = r.query_qualities
        u.set_tags([("RG", "rg1", "Z")])
        unplaced.append(u)
    out.write(a)
for u in unplaced:
    out.write(u)
out.close()
