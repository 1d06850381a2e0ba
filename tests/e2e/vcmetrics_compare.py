#!/usr/bin/python3
"""Compares CollectVCMetrics' summary or detail file with the peer's.

usage: vcmetrics_compare.py OURS PEERS
Rows are joined by SAMPLE_ALIAS (the detail file) or taken as the one row
(the summary), columns by name; only the columns both files have are
compared. Counts must be equal; ratios agree to the six significant digits
both sides print. Prints every difference; exit status 1 when any.
"""
import sys


def table(path):
    lines = [l.rstrip("\n") for l in open(path) if l.strip() and not l.startswith("#")]
    head = [c for c in lines[0].split("\t") if c]
    rows = []
    for l in lines[1:]:
        cells = l.split("\t")
        rows.append(dict(zip(head, cells)))
    key = "SAMPLE_ALIAS" if "SAMPLE_ALIAS" in head else None
    return {(r[key] if key else ""): r for r in rows}


def same(a, b):
    if a == b:
        return True
    try:
        x, y = float(a), float(b)
    except ValueError:
        return False
    return abs(x - y) <= 5e-6 * max(abs(x), abs(y), 1e-300)


def main():
    ours, peer = table(sys.argv[1]), table(sys.argv[2])
    bad = 0
    if sorted(ours) != sorted(peer):
        print("rows differ: ours %s, peer %s" % (sorted(ours), sorted(peer)))
        bad += 1
    for k in sorted(set(ours) & set(peer)):
        for col, v in ours[k].items():
            if col in peer[k] and not same(v, peer[k][col]):
                print("%s %s: ours %s, peer %s" % (k or "summary", col, v, peer[k][col]))
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
