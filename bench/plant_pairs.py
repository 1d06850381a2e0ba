#!/usr/bin/python3
"""Rewrite simulated read pairs the way a real run looks to duplicate marking.

usage: plant_pairs.py REF.fa IN_1.fq.gz IN_2.fq.gz OUT_1.fq OUT_2.fq SEED [OPTIONS]

Every pair gets an Illumina-style name (instrument:run:flowcell:lane:tile:x:y).
Then, deterministically from SEED:
  - about 2% of pairs get optical duplicates: a copy on the same tile within
    a few dozen pixels of the original;
  - about 4% get PCR-like duplicates: a copy somewhere else on the flow cell;
  - about 1% get a second mate taken hundreds of kilobases away, or from
    another contig, so mate information must travel far.
The outputs are plain FASTQ (the aligner reads them once, then they go).

OPTIONS switch to the realistic mode, where the name of the n-th input pair
depends on n only (two samples drawn with the same scheme share names), every
name is unique within the output, and the shares are set:
  --optical F   pairs with an optical duplicate (same tile, nearby x/y)
  --pcr F       pairs with a PCR-like duplicate (another place on the flow cell)
  --far F       pairs whose second mate comes from far away
  --drop BED    contig, start, end, keep: fragments centred there are kept
                with probability keep (low-coverage stretches)
  --gc-bias     fragments of extreme GC are kept less often
  --flowcell ID the flow cell in the names (FCB0X)
Duplicates are exact copies of their pair (same bases and qualities).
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


def options(args):
    opts = {"optical": None, "pcr": None, "far": None, "drop": None, "gc-bias": False, "flowcell": "FCB0X"}
    i = 0
    while i < len(args):
        key = args[i][2:]
        if key == "gc-bias":
            opts[key] = True
        elif key in opts and i + 1 < len(args):
            opts[key] = args[i + 1] if key in ("drop", "flowcell") else float(args[i + 1])
            i += 1
        else:
            sys.exit("plant_pairs.py: unknown option %s" % args[i])
        i += 1
    return opts


def main():
    ref_path, in1, in2, out1, out2, seed = sys.argv[1:7]
    opts = options(sys.argv[7:])
    realistic = len(sys.argv) > 7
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

    if realistic:
        realistic_pairs(rng, opts, emit, far_mate, zip(fastq(in1), fastq(in2)))
        o1.close()
        o2.close()
        return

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


# Flow-cell layout of the realistic mode: each tile holds a grid of cells
# 160 pixels apart, one original pair per cell at an offset below 100, so
# originals never collide and an optical copy (x -40..+40, y +1..+60) stays
# inside its cell. A PCR-like copy sits in a random cell at x offset 100-119.
CELLS = 200
SPACING = 160
TILES = [s * 1000 + w * 100 + t for s in (1, 2) for w in (1, 2) for t in range(1, 25)]


def cell(m):
    """lane, tile, x, y of the corner of the m-th cell (lanes alternate)."""
    lane, m = 1 + m % 2, m // 2
    tile, c = TILES[(m // (CELLS * CELLS)) % len(TILES)], m % (CELLS * CELLS)
    return lane, tile, 1000 + (c % CELLS) * SPACING, 1000 + (c // CELLS) * SPACING


FLOWCELL = ["FCB0X"]


def name(lane, tile, x, y):
    return "QV01:7:%s:%d:%d:%d:%d" % (FLOWCELL[0], lane, tile, x, y)


def origin(header):
    """(contig, start, end) of a dwgsim pair: contig_pos1_pos2_..."""
    parts = header.rsplit("_", 9)
    try:
        a, b = int(parts[1]), int(parts[2])
    except (ValueError, IndexError):
        return None
    return parts[0], min(a, b), max(a, b) + 150


def realistic_pairs(rng, opts, emit, far_mate, pairs):
    FLOWCELL[0] = opts["flowcell"]
    jitter = random.Random("names")  # two draws per pair, whatever else happens
    zones = {}
    if opts["drop"]:
        for line in open(opts["drop"]):
            c, b, e, keep = line.split()[:4]
            zones.setdefault(c, []).append((int(b), int(e), float(keep)))
    far, optical, pcr = opts["far"] or 0.0, opts["optical"] or 0.0, opts["pcr"] or 0.0
    copies = set()
    n = 0
    for (h1, s1, q1), (h2, s2, q2) in pairs:
        lane, tile, x, y = cell(n)
        x, y = x + jitter.randrange(0, 100), y + jitter.randrange(0, 100)
        n += 1
        keep = 1.0
        where = origin(h1)
        if where:
            mid = (where[1] + where[2]) // 2
            for b, e, k in zones.get(where[0], ()):
                if b <= mid < e:
                    keep = k
        if opts["gc-bias"]:
            gc = sum(s1.count(b) + s2.count(b) for b in "GCgc") / max(1, len(s1) + len(s2))
            keep *= 1.0 - min(0.6, max(0.0, abs(gc - 0.45) - 0.12) * 3)
        u, v = rng.random(), rng.random()
        if v >= keep:
            continue
        r1, r2 = (s1, q1), (s2, q2)
        if u < far:
            s = far_mate(h1, len(s2))
            if s:
                r2 = (s, q2)
        emit(name(lane, tile, x, y), r1, r2)
        if far <= u < far + optical + pcr:
            while True:
                if u < far + optical:
                    dup = name(lane, tile, x + rng.randrange(-40, 41), y + rng.randrange(1, 61))
                else:
                    l2, t2, x2, y2 = cell(rng.randrange(0, max(n, 1000)))
                    dup = name(l2, t2, x2 + rng.randrange(100, 120), y2 + rng.randrange(0, 100))
                if dup not in copies:
                    break
            copies.add(dup)
            emit(dup, r1, r2)


if __name__ == "__main__":
    main()
