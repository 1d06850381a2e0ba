#!/usr/bin/python3
"""Structural-variant calls scored against planted joins.

usage: sv-accuracy.py JUNCTIONS CALLS [--tolerance N] [--pass-only]

JUNCTIONS: one line per planted join (id, chromA, posA, sideA, chromB, posB,
sideB, inserted bases), side R where the kept segment ends at pos, L where it
starts there. CALLS: VCF or BCF (pysam). Both become adjacencies:
  BND           its bracket form (t[p[, t]p], ]p]t, [p[t)
  <DEL>         POS (R) joined to END + 1 (L)
  <DUP...>      END (R) joined to POS + 1 (L), the reverse join
  <INV>         both joins POS (R) - END (R) and POS + 1 (L) - END + 1 (L), or
                one by INFO CT (3to3 / 5to5) where present
  INS, X<ctgN>  an insertion at POS
A call matches a planted join when contigs and sides agree and both ends
lie within the tolerance (default 20). Prints one TSV line per type (DEL,
INV, DUP, TRA, INS) with TP, FN, recall, FP, precision and the median and
largest end distance, for joins and for events (an event is found when one
of its joins is; a call is a true positive when one of its joins matches).
"""
import re
import statistics
import sys

import pysam


def usage():
    sys.exit("usage: sv-accuracy.py JUNCTIONS CALLS [--tolerance N] [--pass-only]")


args = sys.argv[1:]
if len(args) < 2:
    usage()
junc_path, calls_path = args[0], args[1]
tol, pass_only = 20, False
i = 2
while i < len(args):
    if args[i] == "--tolerance" and i + 1 < len(args):
        tol = int(args[i + 1])
        i += 2
    elif args[i] == "--pass-only":
        pass_only = True
        i += 1
    else:
        usage()


def canon(a, b):
    # An adjacency is unordered: keep its ends in a fixed order.
    return (a, b) if (a[0], a[1], a[2]) <= (b[0], b[1], b[2]) else (b, a)


# Planted joins grouped into events with a type.
events = {}  # event key -> (type, [adjacencies])
with open(junc_path) as f:
    rows = [ln.rstrip("\n").split("\t") for ln in f if ln.strip()]
for w in rows:
    ca, pa, sa, cb, pb, sb = w[1], int(w[2]), w[3], w[4], int(w[5]), w[6]
    ins = w[7] if len(w) > 7 else ""
    if ca != cb:
        kind, key = "TRA", ("TRA", min(ca, cb), max(ca, cb))
    elif sa == sb:
        kind, key = "INV", ("INV", ca, min(pa, pb) - (1 if sa == "L" else 0))
    elif sa == "R" and sb == "L" and pb == pa + 1 and ins:
        kind, key = "INS", ("INS", ca, pa)
    elif sa == "R" and sb == "L" and pb > pa:
        kind, key = "DEL", ("DEL", ca, pa)
    else:
        kind, key = "DUP", ("DUP", ca, pb)
    adj = canon((ca, pa, sa), (cb, pb, sb))
    events.setdefault(key, (kind, []))[1].append(adj)

BND_RE = re.compile(r"^([A-Za-z]*)([\[\]])([^:\[\]]+):(\d+)([\[\]])([A-Za-z]*)$")


def call_adjacencies(rec):
    """(type, [adjacencies], insertion position or None)."""
    alt = rec.alts[0] if rec.alts else ""
    info = rec.info
    svtype = info.get("SVTYPE", "") if "SVTYPE" in rec.header.info else ""
    c, pos = rec.chrom, rec.pos
    end = info.get("END") if "END" in rec.header.info else None
    if end is None:
        end = rec.stop
    m = BND_RE.match(alt)
    if m:
        lead, b1, mc, mp, b2, tail = m.groups()
        mp = int(mp)
        mine = "R" if lead else "L"          # t[p[ / t]p]: kept up to pos
        theirs = "L" if b1 == "[" else "R"   # [p[: the mate's segment starts at p
        kind = "TRA" if mc != c else "BND"
        return kind, [canon((c, pos, mine), (mc, mp, theirs))], None
    if alt.startswith("<DEL"):
        return "DEL", [canon((c, pos, "R"), (c, end + 1, "L"))], None
    if alt.startswith("<DUP"):
        return "DUP", [canon((c, end, "R"), (c, pos + 1, "L"))], None
    if alt.startswith("<INV"):
        ct = info.get("CT") if "CT" in rec.header.info else None
        a = canon((c, pos, "R"), (c, end, "R"))
        b = canon((c, pos + 1, "L"), (c, end + 1, "L"))
        if ct == "3to3":
            return "INV", [a], None
        if ct == "5to5":
            return "INV", [b], None
        return "INV", [a, b], None
    if alt.startswith("<INS") or svtype == "INS" or re.search(r"<ctg\d+>", alt):
        return "INS", [], (c, pos)
    return svtype or "OTHER", [], None


def distance(x, y):
    if x[0][0] != y[0][0] or x[1][0] != y[1][0] or x[0][2] != y[0][2] or x[1][2] != y[1][2]:
        return None
    d = max(abs(x[0][1] - y[0][1]), abs(x[1][1] - y[1][1]))
    return d if d <= tol else None


calls = []
with pysam.VariantFile(calls_path) as vf:
    for rec in vf:
        if pass_only and list(rec.filter.keys()) not in ([], ["PASS"]):
            continue
        calls.append(call_adjacencies(rec))

TYPES = ["DEL", "INV", "DUP", "TRA", "INS"]
print("type\tlevel\tTP\tFN\trecall\tFP\tprecision\tmedian_dist\tmax_dist")
for t in TYPES:
    planted = [(k, adjs) for k, (kind, adjs) in events.items() if kind == t]
    mine = [c for c in calls if c[0] == t or (t == "TRA" and c[0] == "TRA")]
    # Joins.
    jt, dists = 0, []
    all_joins = [a for _, adjs in planted for a in adjs]
    for a in all_joins:
        best = None
        for kind, adjs, ipos in calls:
            if t == "INS":
                if ipos and ipos[0] == a[0][0] and abs(ipos[1] - a[0][1]) <= tol:
                    d = abs(ipos[1] - a[0][1])
                    best = d if best is None else min(best, d)
                continue
            for b in adjs:
                d = distance(a, b)
                if d is not None:
                    best = d if best is None else min(best, d)
        if best is not None:
            jt += 1
            dists.append(best)
    # Events and call precision.
    et = 0
    for _, adjs in planted:
        found = False
        for kind, cadjs, ipos in calls:
            if t == "INS":
                found |= bool(ipos) and any(ipos[0] == a[0][0] and abs(ipos[1] - a[0][1]) <= tol for a in adjs)
            else:
                found |= any(distance(a, b) is not None for a in adjs for b in cadjs)
        et += found
    fp = 0
    for kind, cadjs, ipos in mine:
        if t == "INS":
            ok = bool(ipos) and any(ipos[0] == a[0][0] and abs(ipos[1] - a[0][1]) <= tol for a in all_joins)
        else:
            ok = any(distance(a, b) is not None for a in all_joins for b in cadjs)
        fp += not ok
    med = statistics.median(dists) if dists else "."
    mx = max(dists) if dists else "."

    def ratio(a, b):
        return "%.3f" % (a / b) if b else "."
    print(f"{t}\tjoins\t{jt}\t{len(all_joins) - jt}\t{ratio(jt, len(all_joins))}\t.\t.\t{med}\t{mx}")
    print(f"{t}\tevents\t{et}\t{len(planted) - et}\t{ratio(et, len(planted))}\t{fp}\t{ratio(len(mine) - fp, len(mine))}\t.\t.")
