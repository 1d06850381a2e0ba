#!/usr/bin/python3
"""Writes single-breakend records of planted joins, as haplotype-based callers
write them, with the expected mate-bracket ALTs.

  svsolver_fixture.py REF.fa OUT.vcf EXPECTED.tsv [--seed N] [--random N]

Each join gives one record per side: REF the reference base, ALT the anchor
and 30 + (inserted) donor bases read across the join, INFO BNDHAP with 60
kept bases and a CIGAR, AD at least 3. EXPECTED.tsv lists CHROM, POS, the
ALT written and the expected ALT of every record. With --random N, N random
joins (2N breakends) and N SNVs are added, for the benchmark. Standard
library only.
"""
import random
import sys

COMP = str.maketrans("ACGTN", "TGCAN")


def rc(s):
    return s.translate(COMP)[::-1]


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name:
                    seqs[name] = "".join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line)
    if name:
        seqs[name] = "".join(parts).upper()
    return seqs


def main():
    args = sys.argv[1:]
    seed = 7
    if "--seed" in args:
        i = args.index("--seed")
        seed = int(args[i + 1])
        del args[i:i + 2]
    nrandom = 0
    if "--random" in args:
        i = args.index("--random")
        nrandom = int(args[i + 1])
        del args[i:i + 2]
    ref_path, out_path, exp_path = args
    rnd = random.Random(seed)
    ref = read_fasta(ref_path)
    contigs = list(ref)
    records = []  # (chrom, pos1, line fields, expected alt)

    def base(c, p):  # 1-based
        return ref[c][p - 1]

    def kept(c, p, side, n):
        # n kept bases read from the junction into the kept side, in the
        # direction of the donor reading from A to B for side A.
        if side == "R":
            return ref[c][p - n:p]
        return rc(ref[c][p - 1:p - 1 + n])

    def after(c, p, side, n):
        # n bases read from the junction into side B's kept segment.
        if side == "L":
            return ref[c][p - 1:p - 1 + n]
        return rc(ref[c][p - n:p])

    def add(chrom, pos, alt, hap, cigar, ad, expected, snv=None):
        info = "SVTYPE=BND;BNDHAP=%s|%s" % (hap, cigar)
        fields = [chrom, str(pos), ".", base(chrom, pos), alt, "50", "PASS", info, "GT:AD", "0/1:%d,%d" % (10, ad)]
        if snv:
            # An SNV first: its BNDHAP piece is empty.
            snv = "A" if fields[3] != "A" else "C"
            fields[4] = snv + "," + alt
            fields[7] = "SVTYPE=BND;BNDHAP=,%s|%s" % (hap, cigar)
            fields[9] = "0/1:10,2,%d" % ad
            expected = snv + "," + expected
        records.append((chrom, pos, fields, expected))

    def join(a, pa, sa, b, pb, sb, ins, ad=4, plant=True, snv=None, micro=0):
        n = 30 + len(ins)
        left = kept(a, pa, sa, 200)
        right = after(b, pb, sb, 200)
        seq = left + ins + right  # donor bases from A's kept side into B's
        j = len(left)
        if micro:
            # Both kept sides hold the shared bases; the donor has them once.
            assert sa == "R" and sb == "L" and not ins and left[-micro:] == right[:micro]
            seq = left + right[micro:]
        # Side A.
        if sa == "R":
            alt_a = base(a, pa) + seq[j:j + n] + "."
            hap_a = ref[a][pa - 60:pa]
            exp_a = base(a, pa) + ins + ("[%s:%d[" if sb == "L" else "]%s:%d]") % (b, pb + micro)
        else:
            alt_a = "." + rc(seq[j:j + n]) + base(a, pa)
            hap_a = ref[a][pa - 1:pa + 59]
            exp_a = ("[%s:%d[" if sb == "L" else "]%s:%d]") % (b, pb) + rc(ins) + base(a, pa)
        # Side B.
        k = j + len(ins) - micro
        if sb == "L":
            alt_b = "." + seq[k - n:k] + base(b, pb)
            hap_b = ref[b][pb - 1:pb + 59]
            exp_b = ("]%s:%d]" if sa == "R" else "[%s:%d[") % (a, pa - micro) + ins + base(b, pb)
        else:
            alt_b = base(b, pb) + rc(seq[k - n:k]) + "."
            hap_b = ref[b][pb - 60:pb]
            exp_b = base(b, pb) + rc(ins) + ("]%s:%d]" if sa == "R" else "[%s:%d[") % (a, pa)
        add(a, pa, alt_a, hap_a, "60M%dS" % n if sa == "R" else "%dS60M" % n, ad, exp_a if plant else alt_a, snv)
        add(b, pb, alt_b, hap_b, "%dS60M" % n if sb == "L" else "60M%dS" % n, ad, exp_b if plant else alt_b)

    c1, c2 = contigs[0], contigs[1]
    # Deletion joins, a translocation with inserted bases, two inversion joins.
    join(c1, 10000, "R", c1, 12000, "L", "")
    join(c1, 30000, "R", c1, 31500, "L", "GTA")
    join(c1, 50000, "R", c2, 20000, "L", "ACGTAC")
    join(c1, 70000, "R", c1, 75000, "R", "")
    join(c1, 90000, "L", c1, 95000, "L", "TT")
    join(c1, 160000, "R", c1, 170000, "L", "C", snv=True)
    # A join with 4 bases of microhomology: the partner position where the
    # reference repeats the last 4 kept bases, and not 5.
    pa = 200000
    pb = next(p for p in range(60000, 200000)
              if ref[c2][p - 1:p + 3] == ref[c1][pa - 4:pa] and ref[c2][p - 2] != ref[c1][pa - 5])
    join(c1, pa, "R", c2, pb, "L", "", micro=4)
    # A contig with a 300-character name (the bases of the third contig).
    longname = "chrLong" + "x" * 293
    ref[longname] = ref[contigs[2]]
    contigs.append(longname)
    join(longname, 3000, "R", longname, 9000, "L", "")
    # A pair whose support is too low (AD 2: support 1) keeps its ALTs.
    join(c1, 110000, "R", c1, 113000, "L", "", ad=2, plant=False)
    # Single breakends without partner.
    for i in range(20):
        p = 130000 + 1000 * i
        clip = "".join(rnd.choice("ACGT") for _ in range(35))
        alt = base(c1, p) + clip + "." if i % 2 else "." + clip + base(c1, p)
        hap = ref[c1][p - 60:p] if i % 2 else ref[c1][p - 1:p + 59]
        add(c1, p, alt, hap, "60M35S", 5, alt)
    # Records that pass through unchanged.
    records.append((c1, 5000, [c1, "5000", "rs1", base(c1, 5000), "A" if base(c1, 5000) != "A" else "C", "30", "PASS",
                               "DP=10", "GT:AD", "0/1:5,5"], None))
    records.append((c1, 6000, [c1, "6000", ".", base(c1, 6000), ".", ".", ".", "DP=3"], None))
    records.append((c2, 7000, [c2, "7000", ".", base(c2, 7000), "G,T", "12", "q10", "DP=9", "GT:AD", "1/2:0,4,5"], None))
    for _ in range(nrandom):
        ca, cb = rnd.choice(contigs), rnd.choice(contigs)
        pa = rnd.randrange(300, len(ref[ca]) - 300)
        pb = rnd.randrange(300, len(ref[cb]) - 300)
        ins = "".join(rnd.choice("ACGT") for _ in range(rnd.randrange(0, 6)))
        join(ca, pa, "R", cb, pb, "L", ins, plant=False)
        c = rnd.choice(contigs)
        p = rnd.randrange(1, len(ref[c]))
        b = base(c, p)
        records.append((c, p, [c, str(p), ".", b, "A" if b != "A" else "C", "20", "PASS", "DP=5", "GT:AD", "0/1:3,2"], None))
    # Past a ##contig length, and on a contig without a ##contig line: both
    # must be copied.
    past = len(ref[c2]) + 500
    records.append((c2, past, [c2, str(past), ".", "N", "<DEL>", ".", ".", "END=%d" % (past + 10), "GT:AD", "0/1:1,1"], None))
    records.append(("chrExtra", 100, ["chrExtra", "100", ".", "A", "C", ".", ".", "DP=1", "GT:AD", "0/1:1,1"], None))
    order = contigs + ["chrExtra"]
    records.sort(key=lambda r: (order.index(r[0]), r[1]))
    with open(out_path, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        for c in contigs:
            out.write("##contig=<ID=%s,length=%d>\n" % (c, len(ref[c])))
        out.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
        out.write('##INFO=<ID=BNDHAP,Number=.,Type=String,Description="Breakend haplotype">\n')
        out.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
        out.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End position">\n')
        out.write('##FILTER=<ID=q10,Description="Low quality">\n')
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n")
        for r in records:
            out.write("\t".join(r[2]) + "\n")
    with open(exp_path, "w") as exp:
        for chrom, pos, fields, expected in records:
            exp.write("%s\t%d\t%s\t%s\n" % (chrom, pos, fields[4], expected if expected else fields[4]))


main()
