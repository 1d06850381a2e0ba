#!/usr/bin/python3
"""Deterministic simulated reference: random bases with planted repeats.

usage: simulate_reference.py [--repeats] [--gc] [--realistic [--repeat-bed BED]] OUT.fa SEED NAME:LENGTH...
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

--realistic models a genome instead: isochore-like segments of 3-30 kb with
GC between 30% and 70%, about 12% interspersed copies of four repeat
families (1-20% diverged, either strand, long elements 5'-truncated),
satellite arrays, about 3 microsatellites per kb, copied stretches and N
runs (a 5-kb gap in contigs of 1 Mb or more). Repeats are soft-masked;
--repeat-bed writes every planted repeat (contig, start, end, kind).
"""
import random
import sys

REPEATS_PER_KB = 8


def plant_repeats(rrng, seq, per_kb=REPEATS_PER_KB, spans=None):
    length = len(seq)
    for _ in range(length * per_kb // 1000):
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
        if spans is not None:
            spans.append((p, p + len(run), "tandem"))


def copy_stretches(rng, seq, spans=None):
    """Planted repeats: copies of earlier stretches, so aligners see ambiguity."""
    length = len(seq)
    for _ in range(length // 50000):
        n = rng.randint(300, 3000)
        if length <= 2 * n:
            break
        src = rng.randrange(0, length - n)
        dst = rng.randrange(0, length - n)
        seq[dst:dst + n] = seq[src:src + n]
        if spans is not None:
            spans += [(src, src + n, "segdup"), (dst, dst + n, "segdup")]


def contig(rng, length, rrng=None):
    seq = [rng.choice("ACGT") for _ in range(length)]
    if rrng is not None:
        plant_repeats(rrng, seq)
    copy_stretches(rng, seq)
    # A short N run and a soft-masked stretch.
    if length > 20000:
        p = rng.randrange(1000, length - 1000)
        seq[p:p + 100] = ["N"] * 100
        q = rng.randrange(1000, length - 2000)
        seq[q:q + 1000] = [b.lower() for b in seq[q:q + 1000]]
    return "".join(seq)


COMP = str.maketrans("ACGTacgt", "TGCAtgca")
# Interspersed repeat families: (name, consensus length, weight of the family
# among inserted copies). Long elements land mostly as 5'-truncated pieces.
FAMILIES = (("SINE", 300, 6), ("LINE", 6000, 2), ("LTR", 1000, 1), ("DNA", 250, 1))


def diverged(rng, seq, rate):
    return [rng.choice([x for x in "ACGT" if x != b]) if rng.random() < rate else b for b in seq]


def realistic_contig(rng, length, families, rrng, spans):
    """Isochore-like GC segments, diverged copies of interspersed repeat
    families, satellite arrays, microsatellites, segmental duplications and
    N runs. Repeats are soft-masked (lower case), as in a masked assembly;
    segmental duplications keep the case of what they copy."""
    seq = []
    while len(seq) < length:
        gc = min(0.7, max(0.3, rng.gauss(0.44, 0.08)))
        seq += rng.choices("ACGT", weights=(1 - gc, gc, gc, 1 - gc), k=rng.randint(3000, 30000))
    del seq[length:]
    names = [f[0] for f in FAMILIES]
    weights = [f[2] for f in FAMILIES]
    # About 12% of the contig in interspersed copies, 1-20% diverged from
    # their consensus: the least diverged defeat unique placement of reads.
    used = 0
    while used < length * 0.12:
        name = rng.choices(names, weights)[0]
        cons = families[name]
        n = rng.randint(300, len(cons)) if len(cons) > 1000 else rng.randint(len(cons) * 4 // 5, len(cons))
        if n >= length // 4:
            break
        frag = diverged(rng, cons[len(cons) - n:], rng.uniform(0.01, 0.2))
        if rng.random() < 0.5:
            frag = list("".join(frag).translate(COMP)[::-1])
        p = rng.randrange(0, length - n)
        seq[p:p + n] = [b.lower() for b in frag]
        spans.append((p, p + n, name))
        used += n
    # Satellite arrays: a 20-180-base unit in 5-40 slightly diverged copies.
    for _ in range(max(1, length // 150000)):
        unit = rng.choices("ACGT", k=rng.randint(20, 180))
        run = []
        for _ in range(rng.randint(5, 40)):
            run += diverged(rng, unit, rng.uniform(0.01, 0.04))
        if len(run) >= length // 4:
            continue
        p = rng.randrange(0, length - len(run))
        seq[p:p + len(run)] = [b.lower() for b in run]
        spans.append((p, p + len(run), "satellite"))
    # Microsatellites, then copies of stretches (which copy what they hold).
    tandem = []
    plant_repeats(rrng, seq, 3, tandem)
    for b, e, _ in tandem:
        seq[b:e] = [x.lower() for x in seq[b:e]]
    spans += tandem
    copy_stretches(rng, seq, spans)
    # A 100-base N run, and a 5-kb assembly gap in contigs of 1 Mb or more.
    for n in (100, 5000) if length >= 1000000 else (100,):
        if length > 20 * n:
            p = rng.randrange(n, length - 2 * n)
            seq[p:p + n] = ["N"] * n
            spans.append((p, p + n, "gap"))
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
    realistic = "--realistic" in args
    bed = None
    if "--repeat-bed" in args:
        i = args.index("--repeat-bed")
        bed = args[i + 1]
        del args[i:i + 2]
    args = [a for a in args if a not in ("--repeats", "--gc", "--realistic")]
    if len(args) < 3:
        sys.exit(__doc__.strip().splitlines()[2])
    out, seed = args[0], int(args[1])
    rng = random.Random(seed)
    rrng = random.Random("short repeats %d" % seed) if repeats else None
    grng = random.Random("gc %d" % seed)
    xrng = random.Random("realistic %d" % seed)
    families = {name: xrng.choices("ACGT", k=n) for name, n, _ in FAMILIES}
    srng = random.Random("short repeats %d" % seed)
    rows = []
    with open(out, "w") as f:
        for spec in args[2:]:
            name, length = spec.rsplit(":", 1)
            if realistic:
                spans = []
                s = realistic_contig(xrng, int(length), families, srng, spans)
                rows += [(name, b, e, kind) for b, e, kind in sorted(spans)]
            else:
                s = gc_contig(grng, int(length)) if gc else contig(rng, int(length), rrng)
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    if bed:
        with open(bed, "w") as f:
            for row in rows:
                f.write("%s\t%d\t%d\t%s\n" % row)


if __name__ == "__main__":
    main()
