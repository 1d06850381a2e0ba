#!/usr/bin/python3
"""Planted structural variants for the SV test genome.

usage: sv_data.py REF.fa SEED (quick|full) DONOR.fa TRUTH.vcf JUNCTIONS.tsv

Draws the events of the set, applies them to the reference (per contig from
its end backwards, the translocations last) into DONOR.fa, and writes one
truth record per event and one line per join:
  id chromA posA sideA chromB posB sideB inserted
Positions are 1-based; side R: the kept segment ends at pos; side L: it starts
at pos; `inserted` holds the non-templated bases read from A to B. Events lie
at least 5 kb from each other, from contig ends and from N runs, and the 300
bases on each side of every junction are unique in the reference (31-mers on
both strands); a failing position is drawn again.
"""
import math
import random
import sys

K = 31
GAP = 5000
FLANK = 300
COMP = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def rc(s):
    return s.translate(COMP)[::-1]


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line)
    if name:
        seqs[name] = "".join(parts)
    return seqs


def write_fasta(path, seqs):
    with open(path, "w") as f:
        for name, s in seqs.items():
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


class Genome:
    def __init__(self, ref):
        self.ref = ref
        self.upper = {c: s.upper() for c, s in ref.items()}
        counts = {}
        for s in self.upper.values():
            for strand in (s, rc(s)):
                for i in range(len(strand) - K + 1):
                    h = hash(strand[i:i + K])
                    counts[h] = counts.get(h, 0) + 1
        self.counts = counts
        self.busy = {c: [] for c in ref}  # taken intervals (with GAP)
        for c, s in self.upper.items():
            i = s.find("N")
            while i >= 0:
                j = i
                while j < len(s) and s[j] == "N":
                    j += 1
                self.busy[c].append((i - GAP, j + GAP))
                i = s.find("N", j)

    def unique(self, c, pos0):
        # 300 bases on each side of a junction at 0-based offset pos0.
        s = self.upper[c]
        a, b = pos0 - FLANK, pos0 + FLANK
        if a < 0 or b > len(s):
            return False
        piece = s[a:b]
        if "N" in piece:
            return False
        return all(self.counts.get(hash(piece[i:i + K]), 0) == 1 for i in range(len(piece) - K + 1))

    def free(self, c, a, b):
        if a < GAP or b > len(self.upper[c]) - GAP:
            return False
        return all(b + GAP <= x or a - GAP >= y for x, y in self.busy[c])

    def take(self, c, a, b):
        self.busy[c].append((a, b))


def main():
    ref_path, seed, kind, donor_path, truth_path, junc_path = sys.argv[1:]
    rng = random.Random(int(seed))
    ref = read_fasta(ref_path)
    g = Genome(ref)
    names = list(ref)
    chr1, chr2, chrun = names[0], names[1], names[2]
    events = []  # (kind, chrom, start0, end0, inserted, extra)

    def draw(c, size, fixed=None, tries=2000):
        for _ in range(tries):
            a = fixed if fixed is not None else rng.randrange(GAP, len(ref[c]) - GAP - size)
            b = a + size
            if g.free(c, a, b) and g.unique(c, a) and g.unique(c, b):
                g.take(c, a, b)
                return a
            if fixed is not None:
                fixed += 1
        raise SystemExit("sv_data.py: no room for a %d-base event on %s" % (size, c))

    def bases(n):
        return "".join(rng.choice("ACGT") for _ in range(n))

    if kind == "quick":
        # One deletion's left end 300 bp before chr1:1,000,000 (1-based: the
        # last kept base is 999,700).
        a = draw(chr1, 300, fixed=999700)
        events.append(("DEL", chr1, a, a + 300, ""))
        for size, ins in ((1500, "GTA"), (5000, ""), (20000, "")):
            a = draw(chr1, size)
            events.append(("DEL", chr1, a, a + size, ins))
        a = draw(chrun, 2000)
        events.append(("DEL", chrun, a, a + 2000, ""))
        for size in (1000, 5000):
            a = draw(chr1, size)
            events.append(("INV", chr1, a, a + size, ""))
        for size in (1000, 4000):
            a = draw(chr2 if size == 1000 else chr1, size)
            events.append(("DUP", chr2 if size == 1000 else chr1, a, a + size, ""))
        a = draw(chrun, 1)
        events.append(("INS", chrun, a, a, bases(600)))
        trans = [("", "")]
    else:
        for _ in range(12):
            size = int(math.exp(rng.uniform(math.log(300), math.log(20000))))
            c = rng.choice([chr1, chr2])
            a = draw(c, size)
            events.append(("DEL", c, a, a + size, ""))
        for k in ("INV", "DUP"):
            for _ in range(8):
                size = rng.randrange(500, 10001)
                c = rng.choice([chr1, chr2, chrun])
                a = draw(c, size)
                events.append((k, c, a, a + size, ""))
        for _ in range(4):
            c = rng.choice([chr1, chr2, chrun])
            a = draw(c, 1)
            events.append(("INS", c, a, a, bases(rng.randrange(300, 1001))))
        trans = [("", ""), ("copy", "")]
        # A third of the joins carry 1-10 inserted bases.
        events = [(k, c, a, b, ins if ins or k == "INS" or rng.random() >= 1 / 3 else bases(rng.randrange(1, 11)))
                  for k, c, a, b, ins in events]
    # Reciprocal translocation chr1-chr2, breakpoints >= 100 kb apart in coordinates.
    while True:
        p1 = draw(chr1, 1)
        p2 = draw(chr2, 1)
        if abs(p1 - p2) >= 100000:
            break
    copy = None
    if len(trans) > 1:
        src = draw(chrun, 5000)
        dst = draw(chr2, 1)
        copy = (src, dst)

    joins = []
    truth = []
    donor = {c: g.ref[c] for c in names}
    # Apply per contig from its end backwards (positions stay valid).
    for c in names:
        for k, ec, a, b, ins in sorted((e for e in events if e[1] == c), key=lambda e: -e[2]):
            s = donor[c]
            if k == "DEL":
                donor[c] = s[:a] + ins + s[b:]
                joins.append((c, a, "R", c, b + 1, "L", ins))
                truth.append((c, a, "<DEL>", "SVTYPE=DEL;END=%d;SVLEN=%d" % (b, -(b - a))))
            elif k == "INV":
                donor[c] = s[:a] + ins + rc(s[a:b]) + s[b:]
                joins.append((c, a, "R", c, b, "R", ins))
                joins.append((c, a + 1, "L", c, b + 1, "L", ""))
                truth.append((c, a, "<INV>", "SVTYPE=INV;END=%d;SVLEN=%d" % (b, b - a)))
            elif k == "DUP":
                donor[c] = s[:b] + ins + s[a:b] + s[b:]
                joins.append((c, b, "R", c, a + 1, "L", ins))
                truth.append((c, a, "<DUP:TANDEM>", "SVTYPE=DUP;END=%d;SVLEN=%d" % (b, b - a)))
            else:
                donor[c] = s[:a] + ins + s[a:]
                joins.append((c, a, "R", c, a + 1, "L", ins))
                truth.append((c, a, "<INS>", "SVTYPE=INS;END=%d;SVLEN=%d" % (a, len(ins))))
    # The translocations last, in reference coordinates of the untouched ends.
    # Events lie >= 5 kb from the breakpoints, so the offsets of the prefix up
    # to each breakpoint are shifted by the events before it.
    def shift(c, p):
        d = 0
        for k, ec, a, b, ins in events:
            if ec != c or a >= p:
                continue
            d += len(ins) - (b - a) if k == "DEL" else len(ins) + (b - a) if k == "DUP" else len(ins)
        return p + d
    d1, d2 = shift(chr1, p1), shift(chr2, p2)
    c1s, c2s = donor[chr1], donor[chr2]
    if copy:
        src, dst = copy
        seg = g.ref[chrun][src:src + 5000]
        dd = shift(chr2, dst)
        c2s = c2s[:dd] + seg + c2s[dd:]
        if dst < p2:
            d2 += 5000
        joins.append((chr2, dst, "R", chrun, src + 1, "L", ""))
        joins.append((chrun, src + 5000, "R", chr2, dst + 1, "L", ""))
    donor[chr1] = c1s[:d1] + c2s[d2:]
    donor[chr2] = c2s[:d2] + c1s[d1:]
    joins.append((chr1, p1, "R", chr2, p2 + 1, "L", ""))
    joins.append((chr2, p2, "R", chr1, p1 + 1, "L", ""))

    write_fasta(donor_path, donor)
    order = {c: i for i, c in enumerate(names)}
    with open(truth_path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in names:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(ref[c])))
        for alt, desc in (("DEL", "Deletion"), ("INV", "Inversion"), ("DUP:TANDEM", "Tandem duplication"), ("INS", "Novel insertion")):
            f.write('##ALT=<ID=%s,Description="%s">\n' % (alt, desc))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of the event">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="Last base of the event">\n')
        f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length of the event">\n')
        f.write('##INFO=<ID=MATEID,Number=1,Type=String,Description="ID of the mate breakend">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        rows = []
        for c, p0, alt, info in truth:
            pos = max(p0, 1)
            rows.append((order[c], pos, "%s\t%d\t.\t%s\t%s\t.\tPASS\t%s\n" % (c, pos, g.upper[c][pos - 1], alt, info)))
        # Inter-contig joins as mate pairs of breakends (kept side R joined
        # to kept side L: t[p[ and ]p]t).
        n = 0
        for ca, pa, sa, cb, pb, sb, ins in joins:
            if ca == cb:
                continue
            n += 1
            ta, tb = g.upper[ca][pa - 1], g.upper[cb][pb - 1]
            rows.append((order[ca], pa, "%s\t%d\tbnd%da\t%s\t%s%s[%s:%d[\t.\tPASS\tSVTYPE=BND;MATEID=bnd%db\n" % (ca, pa, n, ta, ta, ins, cb, pb, n)))
            rows.append((order[cb], pb, "%s\t%d\tbnd%db\t%s\t]%s:%d]%s%s\t.\tPASS\tSVTYPE=BND;MATEID=bnd%da\n" % (cb, pb, n, tb, ca, pa, ins, tb, n)))
        for _, _, line in sorted(rows):
            f.write(line)
    with open(junc_path, "w") as f:
        for i, (ca, pa, sa, cb, pb, sb, ins) in enumerate(joins):
            f.write("j%d\t%s\t%d\t%s\t%s\t%d\t%s\t%s\n" % (i + 1, ca, pa, sa, cb, pb, sb, ins))
    kinds = {}
    for e in events:
        kinds[e[0]] = kinds.get(e[0], 0) + 1
    print("events: %s, translocations %d; joins: %d" % (
        ", ".join("%s %d" % kv for kv in sorted(kinds.items())), len(trans), len(joins)))


def germline():
    """Germline events away from the somatic ones, and the reference windows
    around them with the events applied (the haplotype the reads come from).

    usage: sv_data.py germline REF.fa SEED JUNCTIONS.tsv WINDOWS.fa TRUTH.vcf JUNCTIONS_OUT.tsv
    """
    ref_path, seed, junc_path, win_path, truth_path, out_path = sys.argv[2:]
    rng = random.Random(int(seed))
    ref = read_fasta(ref_path)
    g = Genome(ref)
    with open(junc_path) as f:
        for line in f:
            w = line.rstrip("\n").split("\t")
            ca, pa, cb, pb = w[1], int(w[2]), w[4], int(w[5])
            if ca == cb:
                g.take(ca, min(pa, pb), max(pa, pb))
            else:
                g.take(ca, pa, pa)
                g.take(cb, pb, pb)
    chrom = list(ref)[0]
    events = []
    for kind, size in (("DEL", 1000), ("INV", 2000)):
        for _ in range(2000):
            a = rng.randrange(GAP + 10000, len(ref[chrom]) - GAP - 10000 - size)
            b = a + size
            if g.free(chrom, a, b) and g.unique(chrom, a) and g.unique(chrom, b):
                g.take(chrom, a, b)
                events.append((kind, a, b))
                break
        else:
            raise SystemExit("sv_data.py: no room for a germline %s" % kind)
    events.sort(key=lambda e: e[1])
    s = g.ref[chrom]
    joins, rows, windows = [], [], []
    for i, (kind, a, b) in enumerate(events):
        lo, hi = a - 10000, b + 10000
        if kind == "DEL":
            windows.append(s[lo:a] + s[b:hi])
            joins.append((chrom, a, "R", chrom, b + 1, "L"))
        else:
            windows.append(s[lo:a] + rc(s[a:b]) + s[b:hi])
            joins.append((chrom, a, "R", chrom, b, "R"))
            joins.append((chrom, a + 1, "L", chrom, b + 1, "L"))
        rows.append("%s\t%d\t.\t%s\t<%s>\t.\tPASS\tSVTYPE=%s;END=%d;SVLEN=%d\tGT\t0/1\n" % (
            chrom, a, g.upper[chrom][a - 1], kind, kind, b, -(b - a) if kind == "DEL" else b - a))
    write_fasta(win_path, {"germline_%d" % (i + 1): w for i, w in enumerate(windows)})
    with open(truth_path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in ref:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(ref[c])))
        f.write('##ALT=<ID=DEL,Description="Deletion">\n##ALT=<ID=INV,Description="Inversion">\n')
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of the event">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="Last base of the event">\n')
        f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length of the event">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tINDIVIDUAL\n")
        f.writelines(rows)
    with open(out_path, "w") as f:
        for i, (ca, pa, sa, cb, pb, sb) in enumerate(joins):
            f.write("g%d\t%s\t%d\t%s\t%s\t%d\t%s\t\n" % (i + 1, ca, pa, sa, cb, pb, sb))
    print("germline: %s" % ", ".join("%s %s:%d-%d" % (k, chrom, a + 1, b) for k, a, b in events))


if len(sys.argv) > 1 and sys.argv[1] == "germline":
    germline()
else:
    main()
