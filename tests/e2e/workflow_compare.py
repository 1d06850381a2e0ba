"""Compares a workflow's gathered outputs with the same steps run once over
the whole genome: whole files (records and headers) except the lines that
carry a command line. The per-piece duplicate-marked BAMs, read in piece
order, must hold the whole-genome Dedup's records; the pairs whose ends lie
in different pieces are counted (the check means little without them).

Usage: workflow_compare.py PIECES_TXT WHOLE_DIR:RUN_DIR:FILE[:FILE...] ...
  FILE is "whole_name=run_name" (or one name for both): WHOLE_DIR/whole_name
  against RUN_DIR/run_name; a FILE ending in "+" names per-piece BAMs
  (RUN_DIR/pieces/NNN.run_name) read in piece order.
"""
import os
import sys

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shard_identity import bam_parts, first_diff, text_lines, vcf_parts  # noqa: E402


def content(path):
    if path.endswith(".vcf.gz"):
        return vcf_parts(path)
    if path.endswith(".bam"):
        return bam_parts(path)
    return [], text_lines(path)


def piece_of(pieces, contig, pos):
    for k, piece in enumerate(pieces):
        for iv in piece:
            if ":" not in iv:
                continue  # a whole contig or NO_COOR: no pair end is placed by it here
            c, _, span = iv.partition(":")
            s, _, e = span.partition("-")
            if c == contig and int(s) <= pos <= int(e):
                return k
    return -1


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        pieces = [line.strip().split(",") for line in f if line.strip()]
    problems = []
    checked = 0
    for spec in sys.argv[2:]:
        whole_dir, run_dir, *files = spec.split(":")
        for f in files:
            if f.endswith("+"):
                name, _, piece_name = f[:-1].partition("=")
                parts = [os.path.join(run_dir, "pieces", "%03d.%s" % (k, piece_name or name))
                         for k in range(len(pieces))]
                h0, r0 = bam_parts(os.path.join(whole_dir, name))
                recs = []
                for p in parts:
                    h, r = bam_parts(p)
                    d = first_diff(h0, h, "header line")
                    if d:
                        problems.append("%s: %s" % (p, d))
                    recs += r
                d = first_diff(r0, recs, "record")
                if d:
                    problems.append("%s pieces: %s" % (name, d))
                split = 0
                dup_split = 0
                with pysam.AlignmentFile(os.path.join(whole_dir, name)) as bam:
                    for r in bam.fetch(until_eof=True):
                        if r.is_paired and r.is_read1 and not r.is_unmapped and not r.mate_is_unmapped \
                                and not r.is_secondary and not r.is_supplementary:
                            a = piece_of(pieces, r.reference_name, r.reference_start + 1)
                            b = piece_of(pieces, r.next_reference_name, r.next_reference_start + 1)
                            if a != b:
                                split += 1
                                dup_split += r.is_duplicate
                unplaced = sum(1 for r in recs if r.split("\t", 3)[2] == "*")
                print("%s: %d records in %d pieces, %d without a position; %d pairs with ends in two pieces, "
                      "%d of them duplicates" % (name, len(recs), len(parts), unplaced, split, dup_split))
            else:
                w, _, g = f.partition("=")
                g = g or w
                h0, r0 = content(os.path.join(whole_dir, w))
                h, r = content(os.path.join(run_dir, g))
                d = first_diff(h0, h, "header line") or first_diff(r0, r, "record")
                if d:
                    problems.append("%s vs %s: %s" % (w, g, d))
                else:
                    print("%s: %d header lines, %d records equal" % (g, len(h), len(r)))
            checked += 1
    for p in problems:
        print("DIFFERS " + p)
    print("%d outputs compared, %d differ" % (checked, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
