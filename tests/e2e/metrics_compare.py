#!/usr/bin/python3
"""Compares a read-metrics table of the driver with the peer tool's.

usage: metrics_compare.py KIND OURS PEERS [OURS_GC_DETAIL]
KIND is aln, mq, qd, is (insert-size summary), ish (insert-size
histogram), gc (GC-bias detail) or gcs (GC-bias summary). Rows are joined by
their key column (CATEGORY, CYCLE, QUALITY, PAIR_ORIENTATION, insert_size,
GC or ACCUMULATION_LEVEL) and columns by name; only the columns both files
have are compared. Count columns must be equal, ratios within 1e-6 (both
sides print six decimals at most; relative for the insert-size means, which
are hundreds). GC-bias ratios are derived from sums over whole bins: 1e-4
relative in the detail, 0.01 absolute in the summary, where the peer lists
bins without windows, which are left out. With OURS_GC_DETAIL (gcs only) the
dropouts are compared to print precision (1e-6): AT_DROPOUT as it is, and
GC_DROPOUT less the GC-50 bin's share, which the driver adds to both
dropouts and the peer to AT_DROPOUT only; that share is printed ("gcs: GC-50
share"). Prints every difference; exit status 1 when any.
"""
import sys

KEYS = {"aln": "CATEGORY", "mq": "CYCLE", "qd": "QUALITY", "is": "PAIR_ORIENTATION", "ish": "insert_size",
        "gc": "GC", "gcs": "ACCUMULATION_LEVEL"}
INTEGER = {
    "TOTAL_READS", "PF_READS", "PF_NOISE_READS", "PF_READS_ALIGNED", "PF_ALIGNED_BASES",
    "PF_HQ_ALIGNED_READS", "PF_HQ_ALIGNED_BASES", "PF_HQ_ALIGNED_Q20_BASES", "READS_ALIGNED_IN_PAIRS",
    "BAD_CYCLES", "PF_HQ_MEDIAN_MISMATCHES", "COUNT_OF_Q",
    "MEDIAN_INSERT_SIZE", "MEDIAN_ABSOLUTE_DEVIATION", "MIN_INSERT_SIZE", "MAX_INSERT_SIZE", "READ_PAIRS",
    "WINDOWS", "READ_STARTS", "TOTAL_CLUSTERS", "ALIGNED_READS", "WINDOW_SIZE",
} | {f"WIDTH_OF_{p}_PERCENT" for p in (10, 20, 30, 40, 50, 60, 70, 80, 90, 99)}
RELATIVE = {"is": 1e-6, "gc": 1e-4}
ABSOLUTE = {"gcs": 0.01}
TEXT = {"ACCUMULATION_LEVEL", "READS_USED", "SAMPLE", "LIBRARY", "READ_GROUP"}
TOLERANCE = 1e-6 + 1e-12


def table(path, key):
    """The first table whose header holds the column `key`: {row key: {column: text}}."""
    rows, header = {}, None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if header is None:
                cols = line.split("\t")
                if key in cols:
                    header = [c for c in cols if c != ""]
                    at = header.index(key)
                continue
            if line == "":
                break
            cols = line.split("\t")
            rows[cols[at]] = dict(zip(header, cols))
    if header is None:
        sys.exit(f"{path}: no table with the column {key}")
    if "WINDOWS" in header:
        # The peer also lists bins without windows; their read starts (forward
        # reads in a contig's last window, which the driver skips) still
        # enter its mean, recorded here to rescale its coverages.
        rows = {k: dict(v, _starts=sum(int(r["READ_STARTS"]) for r in rows.values()))
                for k, v in rows.items() if int(v["WINDOWS"]) > 0}
    return header, rows


def gc50_share(detail, level):
    """The positive part of (windows / all windows - read starts / all starts)
    x 100 of the GC-50 bin in the detail rows of `level`: the driver's
    dropout term of that bin."""
    rows = [line.rstrip("\n").split("\t") for line in open(detail)]
    rows = [r for r in rows if len(r) > 4 and r[0] == level and r[2].isdigit()]
    windows = sum(int(r[3]) for r in rows)
    starts = sum(int(r[4]) for r in rows)
    for r in rows:
        if r[2] == "50" and windows and starts:
            return max((int(r[3]) / windows - int(r[4]) / starts) * 100, 0.0)
    return 0.0


def main():
    kind, ours_path, peer_path = sys.argv[1:4]
    detail = sys.argv[4] if len(sys.argv) > 4 else None
    key = KEYS[kind]
    ours_cols, ours = table(ours_path, key)
    peer_cols, peer = table(peer_path, key)
    bad = 0
    if set(ours) != set(peer):
        print(f"{kind}: rows differ: only ours {sorted(set(ours) - set(peer))[:10]}, "
              f"only peer {sorted(set(peer) - set(ours))[:10]}")
        bad += 1
    columns = [c for c in ours_cols if c in peer_cols and c != key and c not in TEXT]
    if not columns:
        sys.exit(f"{kind}: no common columns")
    for row in sorted(set(ours) & set(peer)):
        # Coverages are relative to the mean read starts per window: put the
        # peer's on the driver's mean when the two count different totals.
        scale = 1.0
        if kind == "gc":
            ours_total, peer_total = ours[row]["_starts"], peer[row]["_starts"]
            scale = peer_total / ours_total if ours_total else 1.0
            if row == sorted(set(ours) & set(peer))[0] and peer_total != ours_total:
                print(f"gc: read starts in all bins: ours {ours_total} peer {peer_total}")
        if detail and kind == "gcs":
            share = gc50_share(detail, row)
            print(f"gcs: {row}: GC-50 share {share:.6f}")
            for c, a in (("AT_DROPOUT", float(ours[row]["AT_DROPOUT"])),
                         ("GC_DROPOUT", float(ours[row]["GC_DROPOUT"]) - share)):
                if abs(a - float(peer[row][c])) > 1.5e-6:
                    print(f"{kind}: {key} {row} column {c}: ours {a:.6f} (GC-50 share {share:.6f}) "
                          f"peer {peer[row][c]}")
                    bad += 1
        for c in columns:
            if detail and kind == "gcs" and c in ("AT_DROPOUT", "GC_DROPOUT"):
                continue
            a, b = ours[row][c], peer[row][c]
            if c in ("NORMALIZED_COVERAGE", "ERROR_BAR_WIDTH"):
                b = str(float(b) * scale)
            exact = c in INTEGER or kind in ("qd", "ish")
            if exact:
                ok = float(a) == float(b)
            elif kind in RELATIVE:
                ok = abs(float(a) - float(b)) <= (RELATIVE[kind] + 1e-12) * max(abs(float(b)), 1.0)
            else:
                ok = abs(float(a) - float(b)) <= ABSOLUTE.get(kind, TOLERANCE)
            if not ok:
                print(f"{kind}: {key} {row} column {c}: ours {a} peer {b}")
                bad += 1
    print(f"{kind}: {len(ours)} rows, {len(columns)} columns compared, {bad} differences")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
