#!/usr/bin/python3
"""Compares the JSON lines that fields.py wrote through the Python algorithm
with pysam's view of the same reads and samtools faidx's reference bases.

usage: python_fields_check.py OUT.json BAM REF
"""
import json
import subprocess
import sys

import pysam

# pysam's array type codes for the BAM B subtypes.
ARRAY_SUBTYPE = {"b": "c", "B": "C", "h": "s", "H": "S", "i": "i", "I": "I", "f": "f"}
OPS = "MIDNSHP=XB"


def faidx(ref, contig, begin, end):
    out = subprocess.run(["samtools", "faidx", ref, "%s:%d-%d" % (contig, begin + 1, end)],
                         check=True, capture_output=True, text=True).stdout
    return "".join(out.splitlines()[1:]).upper()


def blocks(read):
    """(op, ref begin, ref end, read begin, read end) per CIGAR block but H."""
    out, ref, q = [], read.reference_start, 0
    for op, n in read.cigartuples or []:
        letter = OPS[op]
        if letter == "H":
            continue
        r0, q0 = ref, q
        if letter in "MDN=X":
            ref += n
        if letter in "MIS=X":
            q += n
        out.append([letter, r0, ref, q0, q])
    return out


def aux(read):
    out = []
    for tag, value, vtype in read.get_tags(with_value_type=True):
        if vtype == "B":
            value = [ARRAY_SUBTYPE[value.typecode]] + list(value)
        elif vtype == "I" and value < 0:
            # This pysam reads a lone uint32 field as signed; samtools view
            # prints the unsigned value.
            value += 1 << 32
        out.append([tag, value])
    return out


def main():
    path, bam, ref = sys.argv[1:4]
    lines = [json.loads(l) for l in open(path)]
    bad = 0

    def check(what, ours, theirs):
        nonlocal bad
        if ours != theirs:
            bad += 1
            if bad <= 20:
                print("%s: ours %r, pysam %r" % (what, ours, theirs))

    f = pysam.AlignmentFile(bam)
    region = None
    for l in lines:
        if "ref" in l:
            contig, b, e, seq = l["ref"]
            check("ref %s:%d-%d" % (contig, b, e), seq, faidx(ref, contig, b, e))
            region = (contig, b, e)
    groups = [dict(g) for g in f.header.to_dict().get("RG", [])]
    got_groups = [l for l in lines if "read_groups" in l][0]["read_groups"]
    check("read groups", got_groups, groups or None)
    by_group = {g["ID"]: g for g in groups}

    ours = [l for l in lines if "name" in l]
    theirs = list(f.fetch(*region))
    check("read count", len(ours), len(theirs))
    for o, r in zip(ours, theirs):
        n = r.query_name
        check(n + " name", o["name"], n)
        check(n + " flags", o["flags"], r.flag)
        check(n + " chr", o["chr"], r.reference_name)
        check(n + " start", o["start"], r.reference_start)
        check(n + " end", o["end"], r.reference_end if r.cigartuples else r.reference_start + 1)
        check(n + " cigar", o["cigar"], r.cigarstring or "")
        check(n + " map_qual", o["map_qual"], r.mapping_quality)
        check(n + " mate_chr", o["mate_chr"], r.next_reference_name)
        check(n + " mate_start", o["mate_start"], r.next_reference_start & 0xFFFFFFFF)
        check(n + " insert_size", o["insert_size"], r.template_length)
        check(n + " bases", o["bases"], r.query_sequence)
        quals = list(r.query_qualities) if r.query_qualities is not None else None
        if r.query_sequence and quals is None:
            quals = [255] * len(r.query_sequence)
        check(n + " quals", o["quals"], quals)
        check(n + " blocks", o["blocks"], blocks(r))
        check(n + " aux", o["aux"], aux(r))
        check(n + " group", o["group"], by_group.get(r.get_tag("RG")) if r.has_tag("RG") else None)
        check(n + " aux XX", o["xx"], None)
    if bad:
        print("%d difference(s)" % bad)
        return 1
    print("%d reads agree" % len(ours))
    return 0


if __name__ == "__main__":
    sys.exit(main())
