#!/usr/bin/python3
"""Checks the two SV evidence files against the fixture's BAMs and events.

usage: tnsv_check.py DIR data.vcf.gz mate.vcf.gz
Pair lines: exactly the reads pysam classifies as abnormal (mate unmapped,
same strand, mate on another contig, or distance outside (-500, 1000)), each
with its kind, sample, strand and placed at its mate. Clip lines: every line
matches its format with end = POS + 1; the somatic deletion's two ends carry
a cluster of the right side; the germline deletion's ends carry none.
"""
import gzip
import re
import sys

import pysam

D, DATA, MATE = sys.argv[1:4]
errors = []

DATA_RE = re.compile(r"^\S+\t[0-9]+\t\*\t\*\t\*\t\*\t\*\tend=[0-9]+;rct=[0-9]+;type=[LR];"
                     r"ref=[ACGTN]+;alt=[ACGTN]+;tmapq=[0-9]+;rd=[0-9]+$")
MATE_RE = re.compile(r"^\S+\t[0-9]+\t\S+\t\*\t\*\t[0-9]+\t\*\tAR=[012];TN=[01];OR=[01];"
                     r"aprrname=\S+;aprpos=[0-9]+;aprmapq=[0-9]+;aprend=[0-9]+$")


def body(path, rx):
    contigs, rows = [], []
    with gzip.open(path, "rt") as f:
        lines = f.read().split("\n")
    if lines[0] != "##fileformat=VCFv4.2":
        errors.append(f"{path}: first line {lines[0]!r}")
    for ln in lines:
        if not ln:
            continue
        m = re.match(r"##contig=<ID=([^,>]+)", ln)
        if m:
            contigs.append(m.group(1))
        elif ln.startswith("#"):
            continue
        else:
            if not rx.match(ln):
                errors.append(f"{path}: bad line {ln}")
            rows.append(ln.split("\t"))
    keys = [(contigs.index(r[0]), int(r[1])) for r in rows]
    if keys != sorted(keys):
        errors.append(f"{path}: not sorted by contig order and position")
    return rows


def info(row):
    return dict(kv.split("=", 1) for kv in row[7].split(";"))


# Pair evidence against pysam.
want = {}
for bam, tn in (("tumor.bam", 1), ("normal.bam", 0)):
    with pysam.AlignmentFile(f"{D}/{bam}") as f:
        for r in f:
            if r.flag & 0x604 or r.mapping_quality == 255 or r.mapping_quality < 6 or not r.is_paired:
                continue
            fwd = not r.is_reverse
            if r.mate_is_unmapped:
                kind = 2
            elif r.is_reverse == r.mate_is_reverse:
                kind = 1
            elif r.reference_id != r.next_reference_id:
                kind = 0
            else:
                dist = r.next_reference_start - r.reference_start if fwd else r.reference_start - r.next_reference_start
                if -500 < dist < 1000:
                    continue
                kind = 0
            want[(r.query_name, r.flag)] = (r.next_reference_name, r.next_reference_start + 1, kind, tn, int(fwd),
                                            r.reference_name, r.reference_start, r.reference_end)
got = {}
for row in body(MATE, MATE_RE):
    i = info(row)
    got[(row[2], int(row[5]))] = (row[0], int(row[1]), int(i["AR"]), int(i["TN"]), int(i["OR"]), i["aprrname"],
                                  int(i["aprpos"]), int(i["aprend"]))
if got != want:
    diff = set(got.items()) ^ set(want.items())
    errors.append(f"pair lines differ from pysam in {len(diff)} entries, e.g. {sorted(diff)[:3]}")
if sum(1 for v in want.values() if v[2] == 0 and v[3] == 1) < 5:
    errors.append("fixture: too few tumor pairs across the somatic deletion")

# Clip evidence at the events (1-based positions of the joins).
clips = body(DATA, DATA_RE)
for row in clips:
    i = info(row)
    if int(i["end"]) != int(row[1]) + 1:
        errors.append(f"end is not POS + 1: {row}")


def near(contig, pos, side, slack):
    return [r for r in clips if r[0] == contig and abs(int(r[1]) - pos) <= slack and info(r)["type"] == side
            and int(info(r)["rct"]) >= 3]


# Somatic chr1 deletion of [8000, 10000): the left segment ends at 8000 (a
# trailing clip), the right one starts at 10000 (a leading clip).
if not near("chr1", 8001, "R", 5):
    errors.append("no R cluster at the somatic deletion's left end")
if not near("chr1", 10001, "L", 5):
    errors.append("no L cluster at the somatic deletion's right end")
# Germline chr2 deletion of [12000, 13000): the normal reads veto both ends.
for pos in (12001, 13001):
    bad = [r for r in clips if r[0] == "chr2" and abs(int(r[1]) - pos) <= 20 and int(info(r)["rct"]) >= 3]
    if bad:
        errors.append(f"germline end {pos} kept a cluster: {bad[0][:2]}")

for e in errors:
    print("FAIL:", e, file=sys.stderr)
sys.exit(1 if errors else 0)
