#!/usr/bin/python3
"""Writes an unmapped BAM of paired 150-bp reads, deterministic for a seed.

usage: metrics_adapter_bam.py OUT.bam PAIRS SEED
About half the reads start with a 16-base piece of one of the default
adapters (either strand) carrying 0, 1 or 2 substitutions; the others are
random bases.
"""
import random
import sys

import pysam

ADAPTERS = [
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
    "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
    "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
]
COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}


def read_bases(rng):
    rest = "".join(rng.choice("ACGT") for _ in range(150))
    if rng.random() < 0.5:
        return rest
    a = rng.choice(ADAPTERS)
    i = rng.randrange(len(a) - 15)
    piece = a[i:i + 16]
    if rng.random() < 0.5:
        piece = "".join(COMP[c] for c in reversed(piece))
    piece = "".join(rng.choice("ACGT") if c == "N" else c for c in piece)
    s = list(piece)
    for p in rng.sample(range(16), rng.choice([0, 1, 2])):
        s[p] = rng.choice([b for b in "ACGT" if b != s[p]])
    return "".join(s) + rest[16:]


def main():
    out, pairs, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "RG": [{"ID": "rga", "SM": "sa", "LB": "la", "PL": "ILLUMINA"}]}
    with pysam.AlignmentFile(out, "wb", header=header) as f:
        for n in range(pairs):
            for flag in (0x1 | 0x4 | 0x8 | 0x40, 0x1 | 0x4 | 0x8 | 0x80):
                r = pysam.AlignedSegment()
                r.query_name = f"a{n}"
                r.flag = flag
                r.reference_id = -1
                r.reference_start = -1
                r.next_reference_id = -1
                r.next_reference_start = -1
                r.query_sequence = read_bases(rng)
                r.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + rng.randrange(2, 41)) for _ in range(150)))
                r.set_tag("RG", "rga")
                f.write(r)


if __name__ == "__main__":
    main()
    pysam.index(sys.argv[1])
