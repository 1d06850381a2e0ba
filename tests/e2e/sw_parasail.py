#!/usr/bin/python3
"""Scores of the pairwise aligner against parasail (Debian python3-parasail).

usage: sw_parasail.py DRIVER_TEST WORKDIR [--pairs N] [--seed S]

Default scoring {200, -150, -260, -11}; parasail takes the penalties as
positive open 260 and extend 11 over an ACGTN matrix of 200/-150. After a
check of the gap convention on hand pairs, N seeded random pairs (reads up
to 200, references up to 400, many reads cut from the reference with
planted events) must give:
  SOFTCLIP   == parasail sg (all four end gaps free)
  GLOBAL     == parasail nw
  READGLOBAL == parasail sg_de (only the reference's end free)
and every CIGAR, re-scored along its two sequences from its offset, gives
the reported score. Pairs whose CIGAR holds no M (no read letter aligned:
the end cell lies on the matrix edge, which parasail never picks) are
counted apart. Exits 1 on any difference.
"""
import os
import random
import re
import subprocess
import sys

import parasail

MATCH, MIS, OPEN, EXT = 200, -150, 260, 11
MATRIX = parasail.matrix_create("ACGTN", MATCH, MIS)
PEERS = {"SOFTCLIP": parasail.sg, "GLOBAL": parasail.nw, "READGLOBAL": parasail.sg_de}


def rescore(ref, read, cigar, offset):
    i, j, s = offset, 0, 0
    for n, op in re.findall(r"(\d+)([MIDS])", cigar):
        n = int(n)
        if op == "M":
            for _ in range(n):
                s += MATCH if read[j] == (ref[i] if ref[i] in "ACGT" else "N") else MIS
                i, j = i + 1, j + 1
        elif op == "I":
            s -= OPEN + (n - 1) * EXT
            j += n
        elif op == "D":
            s -= OPEN + (n - 1) * EXT
            i += n
        else:
            j += n
    return s


def pairs(rng, n):
    out = []
    for k in range(n):
        ref = "".join(rng.choice("ACGT" if k % 10 else "ACGTN") for _ in range(rng.randint(1, 400)))
        if k % 3 == 0:
            read = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 200)))
        else:
            b = rng.randrange(len(ref))
            read = list(ref[b:b + rng.randint(1, 200)])
            for _ in range(rng.randint(0, 3)):
                if len(read) < 3:
                    break
                p = rng.randrange(len(read))
                r = rng.random()
                if r < 0.4:
                    read[p] = rng.choice("ACGT")
                elif r < 0.7:
                    del read[p:p + rng.randint(1, 8)]
                else:
                    read[p:p] = [rng.choice("ACGT") for _ in range(rng.randint(1, 8))]
            read = "".join(read) or "A"
        out.append((ref, read))
    return out


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[2])
    exe, work = sys.argv[1], sys.argv[2]
    n, seed = 10000, 1
    a = sys.argv[3:]
    while a:
        if a[0] == "--pairs":
            n = int(a[1])
        elif a[0] == "--seed":
            seed = int(a[1])
        a = a[2:]
    # Gap convention: a gap of k letters costs open + (k - 1) * extend.
    hand = [("AAAACCCCAAAA", "AAAAAAAA", 8 * MATCH - OPEN - 3 * EXT),
            ("ACGTACGT", "ACGTTTACGT", 8 * MATCH - OPEN - EXT),
            ("ACGTAAACGT", "ACGT" + "ACGT", 8 * MATCH - OPEN - EXT)]
    bad = 0
    for ref, read, want in hand:
        got = parasail.nw(read, ref, OPEN, EXT, MATRIX).score
        if got != want:
            print("gap convention: parasail nw %s/%s = %d, expected %d" % (ref, read, got, want))
            bad += 1
    rng = random.Random(seed)
    ps = pairs(rng, n)
    path = os.path.join(work, "pairs.tsv")
    with open(path, "w") as f:
        for r, q in ps:
            f.write("%s\t%s\n" % (r, q))
    for strategy, peer in PEERS.items():
        out = os.path.join(work, strategy + ".tsv")
        subprocess.run([exe, "-t", "4", "--algo", "TestAlign", "--pairs", path, "--strategy", strategy, out],
                       check=True, capture_output=True)
        with open(out) as f:
            got = f.read().splitlines()
        diff = rediff = skipped = 0
        for (ref, read), line in zip(ps, got):
            cigar, offset, score = line.split()[:3]
            offset, score = int(offset), int(score)
            if "M" not in cigar:
                # No read letter aligned (the end cell lies on the matrix
                # edge): the callers treat it as no alignment, and parasail
                # does not consider those cells.
                skipped += 1
                continue
            want = peer(read, ref, OPEN, EXT, MATRIX).score
            if score != want:
                if diff < 3:
                    print("  %s %s/%s: score %d, parasail %d" % (strategy, ref[:40], read[:40], score, want))
                diff += 1
            if rescore(ref, read, cigar, offset) != score:
                if rediff < 3:
                    print("  %s %s/%s: %s at %d re-scores to %d, reported %d" %
                          (strategy, ref[:40], read[:40], cigar, offset, rescore(ref, read, cigar, offset), score))
                rediff += 1
        print("%-10s pairs %d unaligned %d score differences %d re-score differences %d" %
              (strategy, len(got), skipped, diff, rediff))
        bad += diff + rediff + (len(got) != len(ps))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
