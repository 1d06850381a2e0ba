#!/usr/bin/env python3
"""Deterministic simulated reference: random bases with planted repeats.

usage: simulate_reference.py [--repeats] [--gc] OUT.fa SEED NAME:LENGTH [NAME:LENGTH ...]
Lines are 60 bases wide; a few lower-case stretches and N runs are included
so readers meet what real references contain.

--repeats also plants short repeats where callers find indels hard: about 8
per kb of homopolymers (6-20 bases) and tandem repeats (a 2-6-base unit in
3-12 copies). They are drawn from a generator of their own, so the default
output keeps its bytes, and they are planted before the copied stretches, so
those copies stay exact.

--gc makes every contig GC-varying instead: 5-kb segments whose GC fraction
cycles 20%, 30%, ... 80%, a 1-kb N run, lower-case stretches, and two
100-base windows holding exactly 4 and exactly 5 N (contigs of 20 kb or
more). It draws from a generator of its own too.
"""
import random
import sys

REPEATS_PER_KB = 8


def plant_repeats(rrng, seq):
    length = len(seq)
    for _ in range(length * REPEATS_PER_KB // 1000):
        if rrng.random() < 0.5:
            run = [rrng.choice("ACGT")] * rrng.randint(6, 20)
        else:
            k = rrng.randint(2, 6)
            unit = [rrng.choice("ACGT") for _ in range(k)]
            while len(set(unit)) == 1:  # a one-base unit is a homopolymer
                unit = [rrng.choice("ACGT") for _ in range(k)]
            run = unit * rrng.randint(3, 12)
        if len(run) >= length:
            continue
        p = rrng.randrange(0, length - len(run))
        seq[p:p + len(run)] = run


def contig(rng, length, rrng=None):
    seq = [rng.choice("ACGT") for _ in range(length)]
    if rrng is not None:
        plant_repeats(rrng, seq)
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


def gc_contig(grng, length):
    seq = []
    k = 0
    while len(seq) < length:
        frac = 0.2 + 0.1 * (k % 7)
        seq += [grng.choice("GC") if grng.random() < frac else grng.choice("AT") for _ in range(5000)]
        k += 1
    seq = seq[:length]
    if length >= 20000:
        p = grng.randrange(5000, length - 5000)
        seq[p:p + 1000] = ["N"] * 1000
        for _ in range(max(1, length // 100000)):
            q = grng.randrange(1000, length - 3000)
            seq[q:q + 2000] = [b.lower() for b in seq[q:q + 2000]]
        # Isolated N bases, far from the run: a window holding 4, one holding 5.
        for at, n in ((length // 4, 4), (3 * length // 4, 5)):
            for i in range(at - 200, at + 200):
                if seq[i] in "Nn":
                    seq[i] = "A"
            for i in range(n):
                seq[at + 20 * i] = "N"
    return "".join(seq)


def main():
    args = sys.argv[1:]
    repeats = "--repeats" in args
    gc = "--gc" in args
    args = [a for a in args if a not in ("--repeats", "--gc")]
    if len(args) < 3:
        sys.exit(__doc__.strip().splitlines()[2])
    out, seed = args[0], int(args[1])
    rng = random.Random(seed)
    rrng = random.Random("short repeats %d" % seed) if repeats else None
    grng = random.Random("gc %d" % seed)
    with open(out, "w") as f:
        for spec in args[2:]:
            name, length = spec.rsplit(":", 1)
            s = gc_contig(grng, int(length)) if gc else contig(rng, int(length), rrng)
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


if __name__ == "__main__":
    main()
