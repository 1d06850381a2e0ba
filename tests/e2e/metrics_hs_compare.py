#!/usr/bin/python3
"""Compares the hybrid-selection line of the driver with the peer tool's,
joined by column name.

usage: metrics_hs_compare.py OURS PEERS DEPTH_DUMP MERGED_TARGETS_BED

Counts are equal (HS_LIBRARY_SIZE: an empty peer field stands for 0); the
fractions and means within 1e-5 relative (the peer prints 6 decimals, ours 6
significant digits, so values below 1e-3 are also accepted within 5e-7
absolute); PCT_EXC_OVERLAP within 0.002 absolute; the dropouts within 2%
relative.

Two known differences are checked for what they are:
- a base of quality 3..19 outside every target counts as off target here and
  as base quality in the peer: PCT_EXC_BASEQ + PCT_EXC_OFF_TARGET agree;
- the fold-80 penalty leaves targets without any depth out of its percentile
  here; recomputed from the per-target depths (DEPTH_DUMP, the "debugDump"
  lines) with those targets' bases as depth 0 it equals the peer's. The
  penalties start their search from it, so they differ with it: both sides
  must give finite penalties growing with the goal.
Prints every difference; exit status 1 when any.
"""
import collections
import sys

EXACT = ["GENOME_SIZE", "BAIT_TERRITORY", "TARGET_TERRITORY", "TOTAL_READS", "PF_READS", "PF_UNIQUE_READS",
         "PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED", "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES", "NEAR_BAIT_BASES",
         "OFF_BAIT_BASES", "ON_TARGET_BASES", "HS_LIBRARY_SIZE"]
RELATIVE = ["BAIT_DESIGN_EFFICIENCY", "PCT_PF_READS", "PCT_PF_UQ_READS", "PCT_PF_UQ_READS_ALIGNED",
            "PCT_SELECTED_BASES", "PCT_OFF_BAIT", "ON_BAIT_VS_SELECTED", "MEAN_BAIT_COVERAGE",
            "MEAN_TARGET_COVERAGE", "PCT_USABLE_BASES_ON_BAIT", "PCT_USABLE_BASES_ON_TARGET", "FOLD_ENRICHMENT",
            "ZERO_CVG_TARGETS_PCT", "PCT_EXC_DUPE", "PCT_EXC_MAPQ"] + \
           [f"PCT_TARGET_BASES_{x}X" for x in (1, 2, 10, 20, 30, 40, 50, 100)]
LOOSE = ["AT_DROPOUT", "GC_DROPOUT"]
PENALTIES = [f"HS_PENALTY_{x}X" for x in (10, 20, 30, 40, 50, 100)]


def close(a, b):
    return abs(a - b) <= 1e-5 * max(abs(a), abs(b)) or abs(a - b) <= 5e-7


def fold80_with_uncovered(dump, bed, mean):
    cov = {}
    for line in open(dump):
        if not line.startswith("chr"):
            continue
        head, depths = line.rstrip("\n").rsplit(":", 1)
        cov[head.rsplit(":", 1)[0]] = [int(x) for x in depths.split(", ")]
    hist = collections.Counter()
    for line in open(bed):
        c, b, e = line.split()
        b, e = int(b), int(e)
        hist.update(cov.get(f"{c}:{b + 1}-{e}", [0] * (e - b)))
    t, run = int(0.2 * sum(hist.values())), 0
    for k in sorted(hist):
        run += hist[k]
        if run >= t:
            return mean / k if k else 0.0
    return 0.0


def row(path):
    lines = open(path).read().split("\n")
    for i, line in enumerate(lines):
        cols = line.rstrip("\t").split("\t")
        if cols and cols[0] == "BAIT_SET":
            return dict(zip(cols, lines[i + 1].split("\t")))
    sys.exit(f"{path}: no BAIT_SET table")


def main():
    ours, peer = row(sys.argv[1]), row(sys.argv[2])
    bad = []
    if ours.get("BAIT_SET") != peer.get("BAIT_SET"):
        bad.append(f"BAIT_SET {ours.get('BAIT_SET')} / {peer.get('BAIT_SET')}")
    for c in EXACT:
        a, b = ours[c], peer[c] or "0"
        if int(a) != int(b):
            bad.append(f"{c}: {a} / {b}")
    for c in RELATIVE:
        a, b = float(ours[c]), float(peer[c])
        if not close(a, b):
            bad.append(f"{c}: {a} / {b}")
    a = float(ours["PCT_EXC_BASEQ"]) + float(ours["PCT_EXC_OFF_TARGET"])
    b = float(peer["PCT_EXC_BASEQ"]) + float(peer["PCT_EXC_OFF_TARGET"])
    if not close(a, b):
        bad.append(f"PCT_EXC_BASEQ + PCT_EXC_OFF_TARGET: {a} / {b}")
    f_ours, f_peer = float(ours["FOLD_80_BASE_PENALTY"]), float(peer["FOLD_80_BASE_PENALTY"])
    f_all = fold80_with_uncovered(sys.argv[3], sys.argv[4], float(ours["MEAN_TARGET_COVERAGE"]))
    if not close(round(f_all, 6), f_peer):
        bad.append(f"FOLD_80_BASE_PENALTY with uncovered targets: {f_all} / {f_peer}")
    for side, values in (("ours", ours), ("peer", peer)):
        p = [float(values[c]) for c in PENALTIES]
        if not all(x > 0 for x in p) or p != sorted(p):
            bad.append(f"{side} penalties {p}")
    a, b = float(ours["PCT_EXC_OVERLAP"]), float(peer["PCT_EXC_OVERLAP"])
    if abs(a - b) > 0.002:
        bad.append(f"PCT_EXC_OVERLAP: {a} / {b}")
    for c in LOOSE:
        a, b = float(ours[c]), float(peer[c])
        if abs(a - b) > 0.02 * max(abs(a), abs(b)):
            bad.append(f"{c}: {a} / {b}")
    print("\n".join(bad))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
