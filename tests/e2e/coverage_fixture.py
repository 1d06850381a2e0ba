#!/usr/bin/python3
"""CoverageMetrics on hand-made reads over a small reference whose chr1
starts with A, C, G, T (position 10001 is a C; positions 3001-3010 are N).

usage: coverage_fixture.py WORKDIR   (the driver is $QV_DRIVER)

Every case writes a small BAM, runs the driver at 1 and 3 threads (the
files must agree) and checks lines of the per-locus output or of a summary
file. Prints every difference; exit status 1 when any.
"""
import array
import os
import random
import subprocess
import sys

import pysam

DRIVER = os.environ["QV_DRIVER"]
BAD = []


def reference(work):
    rnd = random.Random(48)
    seq = ["ACGT"] + [rnd.choice("ACGT") for _ in range(11996)]
    seq = list("".join(seq))
    for p in range(3000, 3010):
        seq[p] = "N"
    seq[10000] = "C"
    path = os.path.join(work, "ref.fa")
    with open(path, "w") as f:
        f.write(">chr1\n")
        s = "".join(seq)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
    pysam.faidx(path)
    return path, "".join(seq)


class Reads:
    """Reads of read groups {id: sample} written to a sorted, indexed BAM."""

    def __init__(self, groups=(("rg1", "S1"),)):
        self.groups = groups
        self.reads = []

    def add(self, name, pos1, cigar, seq, rg="rg1", flag=0, mapq=60, qual=30, mpos1=0, tlen=0):
        self.reads.append((pos1 - 1, name, flag, cigar, seq, rg, mapq, qual, mpos1 - 1, tlen))

    def write(self, path, ref_len):
        header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "chr1", "LN": ref_len}],
                  "RG": [{"ID": i, "SM": s, "LB": "lib_" + s, "PL": "ILLUMINA"} for i, s in self.groups]}
        with pysam.AlignmentFile(path, "wb", header=header) as out:
            for pos, name, flag, cigar, seq, rg, mapq, qual, mpos, tlen in sorted(self.reads, key=lambda r: r[0]):
                a = pysam.AlignedSegment()
                a.query_name, a.flag, a.reference_id, a.reference_start = name, flag, 0, pos
                a.mapping_quality, a.cigarstring, a.query_sequence = mapq, cigar, seq
                # qual: one value for every base, a list of values, or None
                # (no qualities: stored as 0xFF bytes).
                if qual is None:
                    a.query_qualities = None
                elif isinstance(qual, list):
                    a.query_qualities = array.array("B", qual)
                else:
                    a.query_qualities = pysam.qualitystring_to_array(chr(33 + qual) * len(seq))
                if flag & 0x1:
                    a.next_reference_id, a.next_reference_start, a.template_length = 0, mpos, tlen
                a.set_tag("RG", rg)
                out.write(a)
        pysam.index(path)


def expect(tag, what, got, want):
    if got != want:
        BAD.append(f"{tag}: {what}: got {got!r}, want {want!r}")


def main():
    work = os.path.abspath(sys.argv[1])
    os.makedirs(work, exist_ok=True)
    ref, seq = reference(work)
    ctx = (work, ref, seq)
    S = lambda a, n: seq[a - 1:a - 1 + n]  # n reference bases from 1-based a

    # Depths 0, 10, 10, 20 on chr1:1-4.
    r = Reads()
    for i in range(10):
        r.add(f"a{i}", 2, "3M", S(2, 3))
        r.add(f"b{i}", 4, "1M", S(4, 1))
    files = ("", "sample_summary", "sample_interval_summary", "sample_statistics", "sample_cumulative_coverage_counts",
             "sample_cumulative_coverage_proportions", "sample_interval_statistics")
    f = run_interval(ctx, "worked", r, "chr1:1-4", files)
    if f:
        expect("worked", "loci", f[""][1:5], ["chr1:1\t0\t0.00\t0", "chr1:2\t10\t10.00\t10", "chr1:3\t10\t10.00\t10",
                                               "chr1:4\t20\t20.00\t20"])
        expect("worked", "summary", f["sample_summary"][1:3], ["S1\t40\t10.00\t1\t11\t11\t25.0",
                                                               "Total\t40\t10.00\tN/A\tN/A\tN/A"])
        expect("worked", "interval summary", f["sample_interval_summary"][1],
               "chr1:1-4\t40\t10.00\t40\t10.00\t1\t11\t11\t25.0")
        head = f["sample_statistics"][0].split("\t")
        row = f["sample_statistics"][1].split("\t")
        expect("worked", "statistics", (row[0], row[head.index("from_0_to_1)")], row[head.index("from_10_to_11)")],
                                        row[head.index("from_20_to_21)")], sum(map(int, row[1:]))),
               ("sample_S1", "1", "2", "1", 4))
        cum = f["sample_cumulative_coverage_counts"][1].split("\t")
        expect("worked", "cumulative counts", (cum[0], cum[1], cum[2:12], cum[12:22], cum[22]),
               ("NSamples_1", "4", ["3"] * 10, ["1"] * 10, "0"))
        prop = f["sample_cumulative_coverage_proportions"][1].split("\t")
        expect("worked", "proportions", (prop[1], prop[2], prop[11], prop[12], prop[21], prop[22]),
               ("1.00", "0.75", "0.75", "0.25", "0.25", "0.00"))
        ist = f["sample_interval_statistics"]
        expect("worked", "interval statistics", (ist[1].split("\t")[0], ist[1].split("\t")[1:12], ist[1].split("\t")[12]),
               ("At_least_1_samples", ["1"] * 11, "0"))
        for name in files[3:]:
            lines = [l for l in f[name] if l]
            if any(len(l.split("\t")) != 502 for l in lines):
                BAD.append(f"worked: {name} lines do not have 502 fields")

    # Two samples, one locus: depths 5 and 12.
    r = Reads((("rg1", "S1"), ("rg2", "S2")))
    for i in range(5):
        r.add(f"s{i}", 100, "1M", S(100, 1), rg="rg1")
    for i in range(12):
        r.add(f"t{i}", 100, "1M", S(100, 1), rg="rg2")
    f = run_interval(ctx, "two", r, "chr1:100-100", ("", "sample_summary", "sample_cumulative_coverage_counts"))
    if f:
        expect("two", "locus", f[""][1], "chr1:100\t17\t8.50\t5\t12")
        c1, c2 = f["sample_cumulative_coverage_counts"][1].split("\t"), f["sample_cumulative_coverage_counts"][2].split("\t")
        expect("two", "NSamples_1", (c1[0], c1[1:14], c1[14]), ("NSamples_1", ["1"] * 13, "0"))
        expect("two", "NSamples_2", (c2[0], c2[1:7], c2[7]), ("NSamples_2", ["1"] * 6, "0"))

    # Three C bases and two deletions at 10001.
    r = Reads()
    for i in range(3):
        r.add(f"c{i}", 9991, "20M", S(9991, 20))
    for i in range(2):
        r.add(f"d{i}", 9991, "10M1D10M", S(9991, 10) + S(10002, 10))
    for opts, want in ((["--print_base_counts", "--include_del"], "chr1:10001\t5\t5.00\t5\tA:0 C:3 G:0 T:0 N:0 D:2"),
                       (["--print_base_counts"], "chr1:10001\t3\t3.00\t3\tA:0 C:3 G:0 T:0 N:0 "),
                       (["--print_base_counts", "--include_del", "--ignore_del_sites"],
                        "chr1:10001\t3\t3.00\t3\tA:0 C:3 G:0 T:0 N:0 D:0")):
        f = run_interval(ctx, "del", r, "chr1:10001-10001", ("",), opts)
        if f:
            expect("del", " ".join(opts), f[""][1], want)
    f = run_interval(ctx, "delhead", r, "chr1:10001-10001", ("",), ["--print_base_counts", "--include_del"])
    if f:
        expect("del", "header", f[""][0], "Locus\tTotal_Depth\tsample_Average_Depth\tS1_Depth\tS1_base_counts")

    # Reference N: no line unless asked for.
    r = Reads()
    r.add("n", 2996, "20M", S(2996, 20))
    for opts, lines in (([], 10), (["--include_ref_N"], 20)):
        f = run_interval(ctx, "refN", r, "chr1:2996-3015", ("",), opts)
        if f:
            expect("refN", " ".join(opts), len([l for l in f[""][1:] if l]), lines)

    # Overlapping mates (1001-1050 and 1021-1070), one base differing at 1030.
    mate2 = list(S(1021, 50))
    mate2[9] = "A" if mate2[9] != "A" else "C"
    for count_type, want in (("0", [1, 2, 2, 1]), ("1", [1, 1, 1, 1]), ("2", [1, 1, 0, 1])):
        r = Reads()
        r.add("p", 1001, "50M", S(1001, 50), flag=0x1 | 0x2 | 0x40 | 0x20, mpos1=1021, tlen=120)
        r.add("p", 1021, "50M", "".join(mate2), flag=0x1 | 0x2 | 0x80 | 0x10, mpos1=1001, tlen=-120)
        f = run_interval(ctx, "mates" + count_type, r, "chr1:1001-1070", ("",), ["--count_type", count_type])
        if f:
            depth = {l.split("\t")[0]: int(l.split("\t")[1]) for l in f[""][1:] if l}
            expect("mates", "count_type " + count_type,
                   [depth["chr1:1010"], depth["chr1:1025"], depth["chr1:1030"], depth["chr1:1060"]], want)
    # Mates starting together behave as count_type 1.
    r = Reads()
    r.add("q", 1001, "50M", S(1001, 50), flag=0x1 | 0x2 | 0x40 | 0x20, mpos1=1001, tlen=150)
    mate = list(S(1001, 50))
    mate[5] = "A" if mate[5] != "A" else "C"
    r.add("q", 1001, "50M", "".join(mate), flag=0x1 | 0x2 | 0x80 | 0x10, mpos1=1001, tlen=-150)
    f = run_interval(ctx, "together", r, "chr1:1001-1050", ("",), ["--count_type", "2"])
    if f:
        expect("together", "depths", sorted({int(l.split("\t")[1]) for l in f[""][1:] if l}), [1])

    # Adapter clipping: forward read at 1000 (0-based) with insert size 50,
    # reverse mate at 990 with -50.
    r = Reads()
    r.add("f", 1001, "100M", S(1001, 100), flag=0x1 | 0x2 | 0x40 | 0x20, mpos1=991, tlen=50)
    r.add("f", 991, "100M", S(991, 100), flag=0x1 | 0x2 | 0x80 | 0x10, mpos1=1001, tlen=-50)
    f = run_interval(ctx, "adapter", r, "chr1:981-1110", ("",))
    if f:
        depth = {int(l.split("\t")[0].split(":")[1]): int(l.split("\t")[1]) for l in f[""][1:] if l}
        want = {p: (1 if 1001 <= p <= 1050 else 0) + (1 if 1001 <= p <= 1090 else 0) for p in range(981, 1111)}
        expect("adapter", "depths", {p: d for p, d in depth.items() if d != want[p]}, {})

    # Which reads count: MAPQ 255 and supplementary do; duplicates,
    # secondary, QC-failed and unmapped do not.
    r = Reads()
    for name, flag, mapq in (("m255", 0, 255), ("supp", 0x800, 60), ("dup", 0x400, 60), ("sec", 0x100, 60),
                             ("qc", 0x200, 60), ("unm", 0x4, 0)):
        r.add(name, 5001, "10M", S(5001, 10), flag=flag, mapq=mapq)
    f = run_interval(ctx, "flags", r, "chr1:5001-5001", ("",))
    if f:
        expect("flags", "depth", f[""][1], "chr1:5001\t2\t2.00\t2")

    # Base qualities against the default range (-1 to 127): four reads of
    # quality 30 count everywhere, reads without qualities (0xFF) nowhere, and
    # a read with qualities 128 and 200 only at its other bases.
    r = Reads()
    for i in range(4):
        r.add(f"g{i}", 501, "5M", S(501, 5))
    for i in range(2):
        r.add(f"u{i}", 501, "5M", S(501, 5), qual=None)
    r.add("h", 501, "5M", S(501, 5), qual=[30, 128, 30, 200, 30])
    for opts in ([], ["--print_base_counts"]):
        f = run_interval(ctx, "quals", r, "chr1:501-505", ("",), opts)
        if f:
            expect("quals", " ".join(opts) or "depth only", [l.split("\t")[1] for l in f[""][1:] if l],
                   ["5", "4", "5", "4", "5"])

    # A depth of 750 lands in the last bin (500 and above).
    r = Reads()
    for i in range(750):
        r.add(f"x{i}", 6001, "1M", S(6001, 1))
    f = run_interval(ctx, "deep", r, "chr1:6001-6001", ("sample_statistics",))
    if f:
        expect("deep", "last bin", f["sample_statistics"][1].split("\t")[-1], "1")

    print("\n".join(BAD))
    sys.exit(1 if BAD else 0)


def run_interval(ctx, tag, reads, interval, files, opts=()):
    """run() with a driver interval (given before the algorithm)."""
    work, ref, seq = ctx
    bam = os.path.join(work, tag + ".bam")
    reads.write(bam, len(seq))
    got = []
    for threads in ("1", "3"):
        out = os.path.join(work, f"{tag}.{threads}.txt")
        p = subprocess.run([DRIVER, "-t", threads, "-r", ref, "-i", bam, "--interval", interval,
                            "--algo", "CoverageMetrics"] + list(opts) + [out], capture_output=True, text=True)
        if p.returncode != 0:
            BAD.append(f"{tag}: status {p.returncode}: {p.stderr.strip().splitlines()[-1:]}")
            return None
        got.append({f: open(out + ("." + f if f else "")).read().split("\n") for f in files})
    if got[0] != got[1]:
        BAD.append(f"{tag}: 1 and 3 threads differ")
    return got[0]


if __name__ == "__main__":
    main()
