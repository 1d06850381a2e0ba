#!/usr/bin/python3
"""A small GC-varying reference with reads, and an independent count of what
GCBias must report for it.

usage: metrics_gc_fixture.py make DIR
       metrics_gc_fixture.py check DIR DETAIL SUMMARY [--unique] [--levels]
       metrics_gc_fixture.py windows REF DETAIL [BED]

make writes DIR/gc.fa (two contigs: 1-kb segments cycling 20% to 80% GC, a
lower-case stretch, windows with exactly 4 and exactly 5 N, 100 G bases next
to A bases) and DIR/gc.bam (unpaired reads of three read groups, forward and
reverse, some with mismatches, some duplicates, unmapped reads, a reverse read
ending before position 101 and forward reads starting in a contig's last 100
bases). windows compares only the WINDOWS column of the "All Reads" rows
with a count over REF (of the windows starting inside the BED intervals). check recounts windows, read starts, mean base qualities, clusters
and aligned reads per level entry and compares them with the two files.
"""
import math
import random
import sys

import pysam

W = 100
GROUPS = [  # ID, SM, LB, PU
    ("rg1", "s1", "libA", None),
    ("rg2", "s2", "libA", "pu2"),
    ("rg3", "s1", "libB", None),  # the driver refuses read groups without SM
]


def make_reference(rng):
    contigs = []
    seq = []
    for k in range(20):
        gc = 0.2 + 0.6 * (k % 7) / 6
        seq += [rng.choice("GC") if rng.random() < gc else rng.choice("AT") for _ in range(1000)]
    seq[5050:5054] = "NNNN"
    seq[8050:8055] = "NNNNN"
    seq[12000:12100] = "G" * 100
    seq[11999] = "A"
    seq[12100] = "A"
    for i in range(3000, 3400):
        seq[i] = seq[i].lower()
    contigs.append(("g1", "".join(seq)))
    contigs.append(("g2", "".join(rng.choice("ACGT") for _ in range(3000))))
    return contigs


def make(d):
    rng = random.Random(11)
    contigs = make_reference(rng)
    with open(f"{d}/gc.fa", "w") as f:
        for name, s in contigs:
            f.write(f">{name}\n")
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    pysam.faidx(f"{d}/gc.fa")
    rgs = []
    for gid, sm, lb, pu in GROUPS:
        rg = {"ID": gid, "LB": lb}
        if sm:
            rg["SM"] = sm
        if pu:
            rg["PU"] = pu
        rgs.append(rg)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": len(s)} for n, s in contigs], "RG": rgs}
    reads = []
    n = 0
    for tid, (name, s) in enumerate(contigs):
        starts = list(range(0, len(s) - 50, 23)) + [len(s) - 80, len(s) - 60]
        for pos in starts:
            n += 1
            bases = list(s[pos:pos + 50].upper().replace("N", "A"))
            if n % 3 == 0:
                bases[10] = "A" if bases[10] != "A" else "C"
            reads.append((tid, pos, n % 2 == 0, "".join(bases), n))
    out = pysam.AlignmentFile(f"{d}/gc.bam", "wb", header=header)
    rows = []
    for tid, pos, reverse, bases, k in reads:
        r = pysam.AlignedSegment(out.header)
        r.query_name = f"r{k}"
        r.flag = (0x10 if reverse else 0) | (0x400 if k % 5 == 0 else 0)
        r.reference_id, r.reference_start, r.mapping_quality = tid, pos, 60
        r.cigarstring, r.query_sequence = "50M", bases
        r.query_qualities = pysam.qualitystring_to_array("I" * 50)
        r.set_tag("RG", GROUPS[k % 3][0])
        rows.append(r)
    for k in range(7):  # unmapped, unpaired
        r = pysam.AlignedSegment(out.header)
        r.query_name, r.flag = f"u{k}", 0x4
        r.query_sequence = "ACGT" * 10
        r.query_qualities = pysam.qualitystring_to_array("I" * 40)
        r.set_tag("RG", GROUPS[k % 3][0])
        rows.append(r)
    rows.sort(key=lambda r: (r.reference_id if r.reference_id >= 0 else 1 << 30, r.reference_start))
    for r in rows:
        out.write(r)
    out.close()
    pysam.index(f"{d}/gc.bam")


def level_values(rg):
    gid, sm, lb, pu = rg
    return {"Sample": sm or "unknown", "Library": lb or "unknown", "Read Group": pu or gid}


def window_bins(ref, inside=None):
    """Windows per GC percentage, those starting where `inside` (name, pos) holds."""
    fa = pysam.FastaFile(ref)
    windows = [0] * 101
    for name in fa.references:
        s = fa.fetch(name).upper()
        for i in range(1, len(s) - W):
            w = s[i:i + W]
            if w.count("N") <= 4 and (inside is None or inside(name, i)):
                windows[w.count("G") + w.count("C")] += 1
    return windows


def check_windows(ref, detail, bed):
    inside = None
    if bed:
        intervals = [line.split()[:3] for line in open(bed) if line.strip()]
        inside = lambda name, i: any(n == name and int(b) <= i < int(e) for n, b, e in intervals)
    windows = window_bins(ref, inside)
    _, rows, _ = read_table(detail)
    got = {int(r["GC"]): int(r["WINDOWS"]) for r in rows
           if r["READS_USED"] == "ALL" and r["ACCUMULATION_LEVEL"] == "All Reads"}
    want = {g: n for g, n in enumerate(windows) if n}
    if got != want:
        print(f"windows inside {bed}: {sorted(set(got.items()) ^ set(want.items()))[:10]}")
        return 1
    print(f"gc windows of {ref} {bed or ''}: {sum(windows)} windows agree")
    return 0


def expected(d, unique, levels):
    fa = pysam.FastaFile(f"{d}/gc.fa")
    gcs = {}
    windows = [0] * 101
    for name in fa.references:
        s = fa.fetch(name).upper()
        arr = [None] * len(s)
        for i in range(1, len(s) - W):
            w = s[i:i + W]
            if w.count("N") > 4:
                continue
            g = w.count("G") + w.count("C")
            arr[i] = g
            windows[g] += 1
        gcs[name] = (s, arr)
    entries = [("All Reads", False, "")]
    if unique:
        entries.append(("All Reads", True, ""))
    if levels:
        for label in ("Sample", "Library", "Read Group"):
            seen = []
            for rg in GROUPS:
                v = level_values(rg)[label]
                if v not in seen:
                    seen.append(v)
                    entries.append((label, False, v))
                    if unique:
                        entries.append((label, True, v))
    groups = {rg[0]: rg for rg in GROUPS}
    data = {e: {"starts": [0] * 101, "bases": [0] * 101, "errors": [0] * 101, "clusters": 0, "aligned": 0}
            for e in entries}
    with pysam.AlignmentFile(f"{d}/gc.bam") as bam:
        for r in bam.fetch(until_eof=True):
            vals = level_values(groups[r.get_tag("RG")])
            for e in entries:
                label, uniq, value = e
                if uniq and r.is_duplicate:
                    continue
                if label != "All Reads" and vals[label] != value:
                    continue
                x = data[e]
                x["clusters"] += 1
                if r.is_unmapped:
                    continue
                x["aligned"] += 1
                wp = r.reference_end - W if r.is_reverse else r.reference_start + 1
                s, arr = gcs[r.reference_name]
                if wp < 1 or wp >= len(arr) or arr[wp] is None:
                    continue
                g = arr[wp]
                x["starts"][g] += 1
                x["bases"][g] += r.query_length
                ref = s[r.reference_start:r.reference_end]
                x["errors"][g] += sum(1 for a, b in zip(r.query_sequence.upper(), ref) if a != b)
    return windows, entries, data


def summary_values(windows, starts):
    """Dropouts (the GC 50 bin adds to both) and the five coverage summaries."""
    tw, tr = sum(windows), sum(starts)
    mean = tr / tw
    at = gc = 0.0
    for g in range(101):
        if windows[g]:
            x = (windows[g] / tw - starts[g] / tr) * 100
            if x > 0:
                at += x if g <= 50 else 0
                gc += x if g >= 50 else 0
    out = {"AT_DROPOUT": at, "GC_DROPOUT": gc}
    for name, lo, hi in (("GC_NC_0_19", 0, 19), ("GC_NC_20_39", 20, 39), ("GC_NC_40_59", 40, 59),
                         ("GC_NC_60_79", 60, 79), ("GC_NC_80_100", 80, 100)):
        w = sum(windows[lo:hi + 1])
        out[name] = sum(starts[lo:hi + 1]) / (w * mean) if w else 0.0
    return out


def read_table(path):
    with open(path) as f:
        lines = f.read().split("\n")
    header = lines[0].split("\t")
    rows = []
    for line in lines[1:]:
        if line == "":
            break
        rows.append(dict(zip(header, line.split("\t"))))
    return header, rows, lines


def check(d, detail, summary, unique, levels):
    windows, entries, data = expected(d, unique, levels)
    bad = []
    _, drows, _ = read_table(detail)
    _, srows, _ = read_table(summary)
    # Entries with read starts, in level-list order, in both files.
    want = [e for e in entries if sum(data[e]["starts"])]
    key = lambda r: (r["ACCUMULATION_LEVEL"], r["READS_USED"] == "UNIQUE",
                     r["SAMPLE"] or r["LIBRARY"] or r["READ_GROUP"])
    got_s = [key(r) for r in srows]
    if got_s != want:
        bad.append(f"summary entries {got_s} want {want}")
    got_d = []
    for r in drows:
        if not got_d or got_d[-1] != key(r):
            got_d.append(key(r))
    if got_d != want:
        bad.append(f"detail entries {got_d} want {want}")
    for r in srows:
        x = data.get(key(r))
        if x and (int(r["TOTAL_CLUSTERS"]) != x["clusters"] or int(r["ALIGNED_READS"]) != x["aligned"]):
            bad.append(f"summary {key(r)}: {r['TOTAL_CLUSTERS']} {r['ALIGNED_READS']} want {x['clusters']} {x['aligned']}")
        if x:
            for col, v in summary_values(windows, x["starts"]).items():
                if abs(float(r[col]) - v) > 1e-5:
                    bad.append(f"summary {key(r)} {col}: {r[col]} want {v:.6f}")
        label = r["ACCUMULATION_LEVEL"]
        for col, lvl in (("SAMPLE", "Sample"), ("LIBRARY", "Library"), ("READ_GROUP", "Read Group")):
            if (r[col] != "") != (label == lvl):
                bad.append(f"summary {key(r)}: column {col} {r[col]!r}")
    seen_bins = {}
    for r in drows:
        e = key(r)
        x = data.get(e)
        if x is None:
            continue
        g = int(r["GC"])
        seen_bins.setdefault(e, []).append(g)
        mbq = 0
        if x["errors"][g]:
            mbq = int(round(-10 * math.log10(max(x["errors"][g] / x["bases"][g], 1e-20))))
        got = (int(r["WINDOWS"]), int(r["READ_STARTS"]), int(r["MEAN_BASE_QUALITY"]))
        if got != (windows[g], x["starts"][g], mbq):
            bad.append(f"detail {e} GC {g}: {got} want {(windows[g], x['starts'][g], mbq)}")
    for e in want:
        bins = [g for g in range(101) if windows[g]]
        if seen_bins.get(e) != bins:
            bad.append(f"detail {e}: bins {seen_bins.get(e)} want {bins}")
    if not (windows[100] and windows[99]):
        bad.append("fixture lost its 100 and 99 GC windows")
    for b in bad[:20]:
        print(b)
    print(f"gc fixture: {len(want)} entries, {sum(windows)} windows, {len(bad)} differences")
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "windows":
        sys.exit(check_windows(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None))
    else:
        sys.exit(check(sys.argv[2], sys.argv[3], sys.argv[4], "--unique" in sys.argv, "--levels" in sys.argv))
