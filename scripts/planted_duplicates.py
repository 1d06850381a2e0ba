#!/usr/bin/python3
"""Counts the read pairs of a BAM that are exact copies of another pair.

usage: planted_duplicates.py BAM

The generators plant duplicates as exact copies of a pair (same bases and
qualities, another name), so this count is what duplicate marking should
find, give or take the pairs that happen to share both ends by chance.
Prints "<copies> <pairs>": pairs beyond the first of each identical group, and
all primary pairs.
"""
import collections
import sys

import pysam


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    ends = {}
    with pysam.AlignmentFile(sys.argv[1]) as f:
        for r in f.fetch(until_eof=True):
            if r.is_secondary or r.is_supplementary or not r.is_paired:
                continue
            quals = r.get_forward_qualities()
            e = ends.setdefault(r.query_name, [None, None])
            e[0 if r.is_read1 else 1] = (r.get_forward_sequence(), bytes(quals) if quals is not None else b"")
    groups = collections.Counter(tuple(v) for v in ends.values())
    print(sum(n - 1 for n in groups.values()), len(ends))


if __name__ == "__main__":
    main()
