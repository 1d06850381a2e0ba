#!/usr/bin/python3
"""Pieces of the generated RNA data (standard library only).

usage: rna_data.py genes REF.fa CONTIG COUNT SEED OUT_PREFIX
         OUT_PREFIX.transcripts.fa  one transcript per gene: its exons joined
         OUT_PREFIX.genes.tsv       gene, exon starts and ends (0-based, half open)
       Genes of 3-8 exons of 50-300 bases, introns of 80-5000 bases (most of
       them short) opening with GT and closing with AG, placed at random
       starts on CONTIG (genes may overlap, so a small contig holds many).
       rna_data.py mapq255 < IN.sam > OUT.sam
         MAPQ 60 becomes 255 for every read whose name hashes even, as some
         RNA aligners write it.
"""
import math
import random
import sys
import zlib


def fail(msg):
    sys.stderr.write("rna_data.py: %s\n" % msg)
    sys.exit(1)


def read_contig(path, name):
    seq, on = [], False
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if on:
                    break
                on = line[1:].split()[0] == name
                continue
            if on:
                seq.append(line.strip())
    if not seq:
        fail("no contig %s in %s" % (name, path))
    return "".join(seq).upper()


def find(ref, motif, at, limit):
    """First position p >= at with ref[p:p+2] == motif, or -1 within limit."""
    for p in range(at, min(len(ref) - 2, at + limit)):
        if ref[p:p + 2] == motif:
            return p
    return -1


def genes(ref_path, contig, count, seed, prefix):
    ref = read_contig(ref_path, contig)
    rng = random.Random(seed)
    made = []
    tries = 0
    while len(made) < count and tries < count * 20:
        tries += 1
        exons = []
        pos = rng.randrange(1000, max(1001, len(ref) - 20000))
        n = rng.randint(3, 8)
        ok = True
        for k in range(n):
            length = rng.randint(50, 300)
            start, end = pos, pos + length
            if k < n - 1:
                # The intron opens with GT right after the exon ...
                gt = find(ref, "GT", end, 60)
                if gt < 0:
                    ok = False
                    break
                end = gt
                intron = int(math.exp(rng.uniform(math.log(80), math.log(5000))))
                # ... and closes with AG right before the next exon.
                ag = find(ref, "AG", end + max(intron, 80) - 2, 80)
                if ag < 0:
                    ok = False
                    break
                pos = ag + 2
            exons.append((start, end))
            if end - start < 20 or end >= len(ref):
                ok = False
                break
        if ok and exons[-1][1] < len(ref):
            made.append(exons)
    if len(made) < count:
        fail("only %d genes fit on %s" % (len(made), contig))
    with open(prefix + ".transcripts.fa", "w") as fa, open(prefix + ".genes.tsv", "w") as tsv:
        for i, exons in enumerate(made):
            seq = "".join(ref[s:e] for s, e in exons)
            fa.write(">t%d\n" % i)
            for j in range(0, len(seq), 60):
                fa.write(seq[j:j + 60] + "\n")
            tsv.write("t%d\t%s\t%s\n" % (i, ",".join(str(s) for s, _ in exons), ",".join(str(e) for _, e in exons)))


def mapq255():
    for line in sys.stdin:
        if not line.startswith("@"):
            f = line.split("\t", 5)
            if len(f) > 5 and f[4] == "60" and zlib.crc32(f[0].encode()) % 2 == 0:
                f[4] = "255"
                line = "\t".join(f)
        sys.stdout.write(line)


def main(argv):
    if len(argv) == 7 and argv[1] == "genes":
        genes(argv[2], argv[3], int(argv[4]), int(argv[5]), argv[6])
    elif len(argv) == 2 and argv[1] == "mapq255":
        mapq255()
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv)
