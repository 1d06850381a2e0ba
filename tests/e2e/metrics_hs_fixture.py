#!/usr/bin/python3
"""HsMetricAlgo's accounting rules on hand-made reads.

usage: metrics_hs_fixture.py ref.fa WORKDIR   (the driver is $QV_DRIVER)

Targets chr1 [1000, 1100) and [2000, 2050); baits 30 bases wider, plus a
bait [5000, 5100) without a target. Every case writes a small BAM, runs the
driver (at 1 and 3 threads) and checks columns of the line (and, for the
coverage cap, the histogram).
"""
import os
import subprocess
import sys

import pysam

DRIVER = os.environ["QV_DRIVER"]


def write_list(path, fai, rows):
    with open(path, "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n")
        for name, length in fai:
            f.write(f"@SQ\tSN:{name}\tLN:{length}\n")
        for i, (b, e) in enumerate(rows):
            f.write(f"chr1\t{b + 1}\t{e}\t+\tiv{i}\n")


def run(ref, work, tag, reads, opts):
    path = os.path.join(work, tag + ".bam")
    fai = [l.split("\t")[:2] for l in open(ref + ".fai")]
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": n, "LN": int(l)} for n, l in fai],
              "RG": [{"ID": "g", "SM": "s", "PL": "ILLUMINA"}]}
    with pysam.AlignmentFile(path, "wb", header=header) as out:
        for i, (name, flag, pos, cigar, qual, mpos, seq) in enumerate(sorted(reads, key=lambda r: r[2])):
            a = pysam.AlignedSegment()
            a.query_name = name
            a.flag = flag
            a.reference_id = 0
            a.reference_start = pos
            a.mapping_quality = 60
            a.cigarstring = cigar
            a.set_tag("RG", "g")
            length = a.infer_query_length()
            if seq != "*":
                a.query_sequence = "ACGT" * (length // 4) + "ACGT"[:length % 4]
                a.query_qualities = pysam.qualitystring_to_array(chr(33 + qual) * length)
            if flag & 0x1:
                a.next_reference_id = 0
                a.next_reference_start = mpos
            out.write(a)
    pysam.index(path)
    results = []
    for threads in ("1", "3"):
        out = os.path.join(work, f"{tag}.{threads}.txt")
        p = subprocess.run([DRIVER, "-t", threads, "-r", ref, "-i", path, "--algo", "HsMetricAlgo"] + opts + [out],
                           capture_output=True, text=True)
        if p.returncode != 0:
            return None, f"{tag}: status {p.returncode}: {p.stderr.strip().splitlines()[-1:]}"
        results.append(open(out).read())
    if results[0] != results[1]:
        return None, f"{tag}: 1 and 3 threads differ"
    lines = results[0].split("\n")
    return (dict(zip(lines[0].split("\t"), lines[1].split("\t"))), lines[3:]), None


def main():
    ref, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(work, exist_ok=True)
    fai = [l.split("\t")[:2] for l in open(ref + ".fai")]
    t = os.path.join(work, "t.interval_list")
    b = os.path.join(work, "b.interval_list")
    write_list(t, fai, [(1000, 1100), (2000, 2050)])
    write_list(b, fai, [(970, 1130), (1970, 2080), (5000, 5100)])
    lists = ["--targets_list", t, "--baits_list", b]
    pair = 0x1 | 0x2
    # (name, flag, 0-based pos, cigar, base quality, mate pos, seq)
    cases = [
        ("duplicate", [("d", 0x400, 1000, "50M", 30, 0, "")], lists,
         {"TOTAL_READS": 1, "PF_READS": 1, "PF_UNIQUE_READS": 0, "PF_BASES_ALIGNED": 50, "PF_UQ_BASES_ALIGNED": 0,
          "ON_BAIT_BASES": 50, "ON_TARGET_BASES": 0, "PCT_EXC_DUPE": 1, "PCT_EXC_BASEQ": 0, "PF_UQ_READS_ALIGNED": 0}),
        ("supplementary", [("s", 0x800, 1000, "50M", 30, 0, "")], lists,
         {"TOTAL_READS": 0, "PF_READS": 0, "PF_BASES_ALIGNED": 50, "ON_TARGET_BASES": 50}),
        ("secondary", [("s", 0x100, 1000, "50M", 30, 0, "")], lists,
         {"TOTAL_READS": 0, "PF_BASES_ALIGNED": 0, "ON_TARGET_BASES": 0}),
        ("near249", [("n", 0, 4701, "50M", 30, 0, "")], lists, {"NEAR_BAIT_BASES": 50, "OFF_BAIT_BASES": 0}),
        ("near250", [("n", 0, 4700, "50M", 30, 0, "")], lists, {"NEAR_BAIT_BASES": 0, "OFF_BAIT_BASES": 50}),
        ("overlap", [("p", pair | 0x40 | 0x20, 1000, "50M", 30, 1020, ""),
                     ("p", pair | 0x80 | 0x10, 1020, "50M", 30, 1000, "")], lists,
         {"ON_TARGET_BASES": 70, "PCT_EXC_OVERLAP": 0.3, "PCT_EXC_OFF_TARGET": 0}),
        ("overlap-noclip", [("p", pair | 0x40 | 0x20, 1000, "50M", 30, 1020, ""),
                            ("p", pair | 0x80 | 0x10, 1020, "50M", 30, 1000, "")],
         lists + ["--clip_overlapping_reads", "false"], {"ON_TARGET_BASES": 100, "PCT_EXC_OVERLAP": 0}),
        ("same-start", [("p", pair | 0x40 | 0x20, 1000, "50M", 30, 1000, ""),
                        ("p", pair | 0x80 | 0x10, 1000, "50M", 30, 1000, "")], lists,
         {"ON_TARGET_BASES": 100, "PCT_EXC_OVERLAP": 0.5}),
        ("quality2", [("q", 0, 1090, "20M", 2, 0, "")], lists,
         {"PCT_EXC_BASEQ": 1, "PCT_EXC_OFF_TARGET": 0, "ON_TARGET_BASES": 0}),
        ("quality10", [("q", 0, 1090, "20M", 10, 0, "")], lists,
         {"PCT_EXC_BASEQ": 0.5, "PCT_EXC_OFF_TARGET": 0.5, "ON_TARGET_BASES": 0}),
        ("no-seq", [("x", 0, 1000, "50M", 30, 0, "*"), ("y", 0, 1010, "20M", 30, 0, "")], lists,
         {"PF_BASES_ALIGNED": 70, "ON_BAIT_BASES": 70, "ON_TARGET_BASES": 20}),
        ("baits-only", [("r", 0, 1000, "50M", 30, 0, "")], ["--baits_list", b],
         {"BAIT_DESIGN_EFFICIENCY": 1, "TARGET_TERRITORY": 370, "BAIT_TERRITORY": 370}),
        ("no-reads", [], lists,
         {"TOTAL_READS": 0, "BAIT_DESIGN_EFFICIENCY": 150 / 370, "MEAN_TARGET_COVERAGE": 0, "FOLD_80_BASE_PENALTY": 0,
          "HS_LIBRARY_SIZE": 0, "AT_DROPOUT": 0, "GC_DROPOUT": 0, "ZERO_CVG_TARGETS_PCT": 0}),
        ("cap10", [(f"c{i}", 0, 1000, "50M", 30, 0, "") for i in range(12)], lists + ["--coverage_cap", "10"],
         {"ON_TARGET_BASES": 600}),
        ("saturate", [(f"z{i}", 0, 1000, "2M", 30, 0, "") for i in range(32800)], lists,
         {"ON_TARGET_BASES": 65600, "MEAN_TARGET_COVERAGE": 2 * 32767 / 150}),
    ]
    bad = []
    for tag, reads, opts, want in cases:
        got, err = run(ref, work, tag, reads, opts)
        if err:
            bad.append(err)
            continue
        row, table2 = got
        for col, value in want.items():
            if abs(float(row[col]) - value) > 1e-5 * max(1, abs(value)):
                bad.append(f"{tag}: {col} {row[col]}, want {value}")
        if tag == "cap10":
            body = [l for l in table2[1:] if l]
            if len(body) != 11 or body[10] != "10\t50\t0" or body[0].split("\t")[1] != "100":
                bad.append(f"cap10: table 2 {body}")
    # A bait path without "." or "/" names the bait set itself.
    os.symlink(b, os.path.join(work, "mybaits"))
    cwd = os.getcwd()
    os.chdir(work)
    got, err = run(ref, ".", "name", [("r", 0, 1000, "50M", 30, 0, "")], ["--targets_list", t, "--baits_list", "mybaits"])
    os.chdir(cwd)
    if err or got[0]["BAIT_SET"] != "mybaits":
        bad.append(f"bait set name: {err or got[0]['BAIT_SET']}")
    print("\n".join(bad))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
