#!/usr/bin/python3
# Checks the tool's per-position read offsets against pysam's aligned pairs
# and the fragment rule: a short fragment of a pair on opposite strands
# (insert size t <= 100, t != 0) narrows the window to the fragment.
import sys

import pysam

dump, bam_path, region = sys.argv[1:4]
min_deletions = int(sys.argv[4]) if len(sys.argv) > 4 else 0
got = {}
with open(dump) as f:
    for line in f:
        name, flag, pos, end, offs = line.rstrip("\n").split("\t")
        got[(name, int(flag), int(pos))] = (int(end), [int(x) for x in offs.split(",")] if offs else [])


def window(r):
    begin, end = r.reference_start, r.reference_end
    t = r.template_length
    flag = r.flag
    if t <= 100 and t != 0 and flag & 1 and not flag & 0xC and bool(flag & 0x10) != bool(flag & 0x20):
        if flag & 0x10:
            if r.next_reference_start + 1 < r.reference_end:
                begin = max(begin, r.next_reference_start)
        elif r.reference_start <= r.next_reference_start + t:
            end = min(end, r.reference_start + abs(t))
    return begin, end


checked = positions = deletions = narrowed = 0
with pysam.AlignmentFile(bam_path) as bam:
    for r in bam.fetch(region=region):
        if r.is_unmapped or r.reference_start < 0:
            continue
        key = (r.query_name, r.flag, r.reference_start)
        if key not in got:
            sys.exit("read missing from the dump: %s" % (key,))
        end, offs = got.pop(key)
        if end != r.reference_end or len(offs) != end - r.reference_start:
            sys.exit("span differs for %s" % (key,))
        begin_w, end_w = window(r)
        if (begin_w, end_w) != (r.reference_start, r.reference_end):
            narrowed += 1
        ref_to_q = {rp: qp for qp, rp in r.get_aligned_pairs(matches_only=True)}
        for i, o in enumerate(offs):
            p = r.reference_start + i
            want = ref_to_q.get(p, -1) if begin_w <= p < end_w else -1
            if p not in ref_to_q:
                deletions += 1
            if o != want:
                sys.exit("%s at %d: tool %d, pysam %d" % (key, p, o, want))
            positions += 1
        checked += 1
if got:
    sys.exit("reads in the dump that pysam did not list: %d" % len(got))
if checked == 0 or deletions < min_deletions:
    sys.exit("too little checked: %d reads, %d positions without base" % (checked, deletions))
print("reads %d positions %d without base %d narrowed windows %d" % (checked, positions, deletions, narrowed))
