#!/usr/bin/env python3
"""Deterministic simulated reference: random bases with planted repeats.

usage: simulate_reference.py OUT.fa SEED NAME:LENGTH [NAME:LENGTH ...]
Lines are 60 bases wide; a few lower-case stretches and N runs are included
so readers meet what real references contain.
"""
import random
import sys


def contig(rng, length):
    seq = [rng.choice("ACGT") for _ in range(length)]
    # Planted repeats: copies of earlier stretches, so aligners see ambiguity.
    for _ in range(length // 50000):
        n = rng.randint(300, 3000)
        if length <= 2 * n:
            break
        src = rng.randrange(0, length - n)
        dst = rng.randrange(0, length - n)
        seq[dst:dst + n] = seq[src:src + n]
    # A short N run and a soft-masked stretch.
    if length > 20000:
        p = rng.randrange(1000, length - 1000)
        seq[p:p + 100] = ["N"] * 100
        q = rng.randrange(1000, length - 2000)
        seq[q:q + 1000] = [b.lower() for b in seq[q:q + 1000]]
    return "".join(seq)


def main():
    out, seed = sys.argv[1], int(sys.argv[2])
    rng = random.Random(seed)
    with open(out, "w") as f:
        for spec in sys.argv[3:]:
            name, length = spec.rsplit(":", 1)
            s = contig(rng, int(length))
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


if __name__ == "__main__":
    main()
