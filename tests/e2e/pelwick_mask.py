#!/usr/bin/python3
"""Masking around SV calls in the combined caller's output.

  pelwick_mask.py make CALLS.vcf.gz PRE.vcf     SNV records around every SV
      record of CALLS (50, 500 and 1500 bp outside each end, one inside)
      plus far ones, under the SNV/indel header of CALLS, in reference order.
  pelwick_mask.py check OUT.vcf.gz PRE.vcf EXT  with EXT > 0: no SNV of OUT
      lies in the masked span of a written SV record, and every SNV of PRE
      outside all spans is written; with EXT 0: every SNV of PRE is written.
Prints what is wrong and exits 1.
"""
import sys

import pysam


def mask_range(line_fields, ext):
    # The span of one SV line: POS - 1 to the first "END=" entry (else POS
    # - 1 + length of REF), widened for IMPRECISE calls by CIPOS's first and
    # CIEND's second number, then by ext on both sides.
    pos, ref, info = int(line_fields[1]), line_fields[3], line_fields[7]
    begin, end = pos - 1, pos - 1 + len(ref)
    for entry in info.split(";"):
        if entry.startswith("END="):
            end = int(entry[4:])
            break
    if "IMPRECISE" in info:
        if "CIPOS=" in info:
            begin = max(0, begin + int(info.split("CIPOS=")[1].split(",")[0].split(";")[0]))
        if "CIEND=" in info and "," in info.split("CIEND=")[1]:
            end = max(0, end + int(info.split("CIEND=")[1].split(",")[1].split(";")[0]))
    begin = begin - ext if begin > ext else 0
    return begin, end + ext


def text_records(path):
    with pysam.BGZFile(path) if path.endswith(".gz") else open(path, "rb") as f:
        for line in f.read().decode().splitlines():
            if line and not line.startswith("#"):
                yield line.split("\t")


def make(calls, pre):
    with pysam.VariantFile(calls) as f:
        header = str(f.header)
        contigs = list(f.header.contigs)
        lengths = {c: f.header.contigs[c].length for c in contigs}
    sites = set()
    for fields in text_records(calls):
        if fields[6] not in ("PASS", "."):
            continue
        b, e = mask_range(fields, 0)
        for d in (50, 500, 1500):
            sites.add((fields[0], b - d + 1))
            sites.add((fields[0], e + d))
        sites.add((fields[0], (b + e) // 2 + 1))
    for c in contigs:
        sites.add((c, 1))
        sites.add((c, lengths[c] - 1))
    order = {c: i for i, c in enumerate(contigs)}
    with open(pre, "w") as out:
        out.write(header)
        for c, p in sorted((s for s in sites if 1 <= s[1] < lengths[s[0]]), key=lambda s: (order[s[0]], s[1])):
            out.write("%s\t%d\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n" % (c, p))


def check(out_path, pre, ext):
    spans = []
    written = set()
    for fields in text_records(out_path):
        if fields[4] == "C" and fields[3] == "A" and fields[7] == ".":
            written.add((fields[0], int(fields[1])))
        elif "SVTYPE=" in fields[7]:
            spans.append((fields[0],) + mask_range(fields, ext))
    bad = []
    for fields in text_records(pre):
        c, p = fields[0], int(fields[1])
        inside = ext > 0 and any(c == sc and sb < p and p - 1 < se for sc, sb, se in spans)
        if inside and (c, p) in written:
            bad.append("masked SNV written: %s:%d" % (c, p))
        if not inside and (c, p) not in written:
            bad.append("SNV lost: %s:%d" % (c, p))
    for b in bad[:10]:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
        sys.exit(0)
    sys.exit(check(sys.argv[2], sys.argv[3], int(sys.argv[4])))
