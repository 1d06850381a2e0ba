#!/usr/bin/python3
"""Rewrite simulated read pairs the way a real run looks to duplicate marking.

usage: plant_pairs.py REF.fa IN_1.fq.gz IN_2.fq.gz OUT_1.fq OUT_2.fq SEED

Every pair gets an Illumina-style name (instrument:run:flowcell:lane:tile:x:y).
Then, deterministically from SEED:
  - about 2% of pairs get optical duplicates: a copy on the same tile within
    a few dozen pixels of the original;
  - about 4% get PCR-like duplicates: a copy somewhere else on the flow cell;
  - about 1% get a second mate taken hundreds of kilobases away, or from
    another contig, so mate information must travel far.
The outputs are plain FASTQ (the aligner reads them once, then they go).
"""
import gzip
import random
import sys

COMP = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def read_fasta(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        if line.startswith(">"):
            if name:
                seqs[name] = "".join(parts).upper()
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line.strip())
    if name:
        seqs[name] = "".join(parts).upper()
    return seqs


def fastq(path):
    with gzip.open(path, "rt") as f:
        while True:
            h = f.readline()
            if not h:
                return
            s = f.readline().rstrip("\n")
            f.readline()
            q = f.readline().rstrip("\n")
            yield h[1:].split()[0], s, q


def main():
    ref_path, in1, in2, out1, out2, seed = sys.argv[1:7]
    rng = random.Random(int(seed))
    ref = read_fasta(ref_path)
    names = list(ref)
    o1, o2 = open(out1, "w"), open(out2, "w")
    n = 0

    def emit(name, a, b):
        o1.write("@%s 1:N:0:1\n%s\n+\n%s\n" % (name, a[0], a[1]))
        o2.write("@%s 2:N:0:1\n%s\n+\n%s\n" % (name, b[0], b[1]))

    def far_mate(origin, length):
        # dwgsim names start with contig_start_end_...
        contig, pos = origin.rsplit("_", 9)[0], 0
        try:
            pos = int(origin.split("_")[-9])
        except (ValueError, IndexError):
            pass
        if contig not in ref or rng.random() < 0.4:
            contig = rng.choice(names)
            pos = rng.randrange(0, max(1, len(ref[contig]) - length))
        else:
            seq = ref[contig]
            off = rng.choice((-1, 1)) * rng.randrange(200000, 900000)
            pos = min(max(0, pos + off), max(0, len(seq) - length))
        s = ref[contig][pos:pos + length]
        if "N" in s or len(s) < length:
            return None
        return s.translate(COMP)[::-1] if rng.random() < 0.5 else s

    for (h1, s1, q1), (h2, s2, q2) in zip(fastq(in1), fastq(in2)):
        n += 1
        lane = 1 + (n % 2)
        tile = 1101 + rng.randrange(0, 24)
        x, y = rng.randrange(1000, 30000), rng.randrange(1000, 30000)
        r1, r2 = (s1, q1), (s2, q2)
        u = rng.random()
        if u < 0.01:
            s = far_mate(h1, len(s2))
            if s:
                r2 = (s, q2)
        emit("QV01:7:FCB0X:%d:%d:%d:%d" % (lane, tile, x, y), r1, r2)
        if u >= 0.01 and u < 0.03:
            emit("QV01:7:FCB0X:%d:%d:%d:%d" % (lane, tile, x + rng.randrange(-40, 41), y + rng.randrange(1, 60)), r1, r2)
        elif u >= 0.03 and u < 0.07:
            emit("QV01:7:FCB0X:%d:%d:%d:%d" % (1 + (n + 1) % 2, 1101 + rng.randrange(0, 24),
                                               rng.randrange(1000, 30000), rng.randrange(1000, 30000)), r1, r2)
    o1.close()
    o2.close()


if __name__ == "__main__":
    main()
