#!/usr/bin/python3
"""Checks a Dedup output against the fixture's truth file.

usage: dedup_check.py OUT.bam TRUTH.txt [rmdup]
Every planted set keeps exactly one copy (pair or read) unflagged, and the
flagged records are exactly the planted duplicates (with rmdup: absent).
"""
import collections
import sys

import pysam


def main():
    out, truth = sys.argv[1], sys.argv[2]
    rmdup = len(sys.argv) > 3 and sys.argv[3] == "rmdup"
    sets = []
    vals = {}
    for line in open(truth):
        w = line.split()
        if w[0] == "set":
            sets.append(w[1:])
        else:
            vals[w[0]] = int(w[1])
    flagged = collections.Counter()
    present = collections.Counter()
    n = 0
    with pysam.AlignmentFile(out) as f:
        for a in f.fetch(until_eof=True):
            n += 1
            if a.is_secondary or a.is_supplementary:
                continue
            present[a.query_name] += 1
            if a.is_duplicate:
                flagged[a.query_name] += 1
    dups = sum(flagged.values())
    errs = []
    if not rmdup:
        if n != vals["records"]:
            errs.append("records %d != %d" % (n, vals["records"]))
        if dups != vals["dup_records"]:
            errs.append("flagged %d != planted %d" % (dups, vals["dup_records"]))
    else:
        if n != vals["records"] - vals["dup_records"]:
            errs.append("records %d != %d" % (n, vals["records"] - vals["dup_records"]))
        if dups:
            errs.append("%d flagged records left with rmdup" % dups)
    for s in sets:
        if rmdup:
            kept = [x for x in s if present[x] > 0]
        else:
            kept = [x for x in s if flagged[x] == 0]
        if len(kept) != 1:
            errs.append("set %s keeps %d copies" % (s[0], len(kept)))
        for x in s:
            if x not in kept and (flagged[x] if not rmdup else -present[x]) == 0 and not rmdup:
                errs.append("copy %s unflagged" % x)
    for e in errs[:20]:
        print(e)
    sys.exit(1 if errs else 0)


if __name__ == "__main__":
    main()
