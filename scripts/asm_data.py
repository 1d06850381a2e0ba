#!/usr/bin/python3
"""Pieces of the local-assembly test data (standard library only).

usage: asm_data.py crafted DIR SEED
         DIR/asm2.fa      20 kb contig asm2: random bases holding a 40-base
                          unit three times in tandem, a (CA)15 microsatellite
                          and a 12-base homopolymer
         DIR/asm2a.fa     the sample's first copy of asm2 (contig asm2a)
         DIR/asm2b.fa     its second copy (contig asm2b)
         DIR/asm2.vcf.gz  the planted events, phased GT "first|second"
       asm_data.py join OUT.vcf.gz REF.fai SAMPLE VCF.gz...
         one truth VCF from several, records in reference order

The planted events lie at least 50 bases from the lines of the 300-base
region grid: a SNP; a 3-base deletion inside the (CA)15 written with more
REF than it needs, so normalisation has to move it; a 2-base insertion
written at the microsatellite's right end (it left-aligns to its start); two
SNPs 60 bases apart on one copy; 40- and 100-base insertions; and a 200-base
tandem duplication.
"""
import random
import sys

from simdata import contig_lines, fail as _fail, read_fai, read_vcf, write_vcf

PROG = "asm_data.py"
LENGTH = 20000
GRID = 300


def fail(msg):
    _fail(PROG, msg)


def write_fasta(path, name, seq):
    with open(path, "w") as f:
        f.write(">%s\n" % name)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")


def crafted(out_dir, seed):
    rng = random.Random(seed)
    seq = [rng.choice("ACGT") for _ in range(LENGTH)]
    unit = [rng.choice("ACGT") for _ in range(40)]
    seq[1000:1120] = unit * 3
    seq[2500:2530] = list("CA" * 15)
    seq[2499], seq[2530] = "G", "T"   # the microsatellite ends exactly there
    seq[3600:3612] = ["A"] * 12
    seq[3599], seq[3612] = "C", "G"
    ref = "".join(seq)

    def other(b):
        return "C" if b != "C" else "G"

    def ins_seq(n):
        return "".join(rng.choice("ACGT") for _ in range(n))

    # (0-based anchor, REF, ALT, GT first|second)
    events = [
        (2508, ref[2508:2513], ref[2508:2510], "1|0"),           # CAC deleted, REF longer than needed
        (2529, ref[2529], ref[2529] + "CA", "0|1"),              # (CA)15 -> (CA)16, written at the end
        (4650, ref[4650], other(ref[4650]), "1|1"),
        (5550, ref[5550], ref[5550] + ins_seq(2), "1|0"),
        (6370, ref[6370], other(ref[6370]), "1|0"),
        (6430, ref[6430], other(ref[6430]), "1|0"),
        (7270, ref[7270], ref[7270] + ins_seq(40), "0|1"),
        (8170, ref[8170], ref[8170] + ins_seq(100), "1|0"),
        (9100, ref[9100], ref[9100:9301], "0|1"),                # ref[9101:9301] carried twice
    ]
    for pos, _, _, _ in events:
        d = pos % GRID
        if d < 50 or d > GRID - 50:
            fail("event at %d lies within 50 bases of a region line" % pos)

    copies = []
    for which in (0, 1):
        s = ref
        for pos, r, a, gt in sorted(events, reverse=True):
            if gt.split("|")[which] == "1":
                assert s[pos:pos + len(r)] == r
                s = s[:pos] + a + s[pos + len(r):]
        copies.append(s)

    write_fasta("%s/asm2.fa" % out_dir, "asm2", ref)
    write_fasta("%s/asm2a.fa" % out_dir, "asm2a", copies[0])
    write_fasta("%s/asm2b.fa" % out_dir, "asm2b", copies[1])
    header = ["##fileformat=VCFv4.2", '##FILTER=<ID=PASS,Description="All filters passed">',
              "##contig=<ID=asm2,length=%d>" % LENGTH,
              '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tasm"]
    write_vcf("%s/asm2.vcf.gz" % out_dir, header,
              [("asm2", pos + 1, ".", r, a, 100, "PASS", ".", "GT", gt) for pos, r, a, gt in events])


def join(out, fai, sample, parts):
    contigs = read_fai(fai)
    order = {name: i for i, (name, _) in enumerate(contigs)}
    records = []
    for path in parts:
        _, recs = read_vcf(path)
        for r in recs:
            if r[0] not in order:
                fail("%s: contig %s is not in %s" % (path, r[0], fai))
            records.append(r[:8] + ["GT", r[9] if len(r) > 9 else "./."])
    records.sort(key=lambda r: (order[r[0]], int(r[1])))
    header = ["##fileformat=VCFv4.2", '##FILTER=<ID=PASS,Description="All filters passed">']
    header += contig_lines(contigs)
    header += [
        '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency of the planted mutation">',
        '##INFO=<ID=pl,Number=1,Type=Integer,Description="Haplotypes carrying it: 1 first, 2 second, 3 both">',
        '##INFO=<ID=mt,Number=1,Type=String,Description="Mutation type: SUBSTITUTE, INSERT or DELETE">',
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample,
    ]
    write_vcf(out, header, records)


def main():
    a = sys.argv[1:]
    if len(a) == 3 and a[0] == "crafted":
        crafted(a[1], int(a[2]))
    elif len(a) >= 5 and a[0] == "join":
        join(a[1], a[2], a[3], a[4:])
    else:
        fail(__doc__.strip().splitlines()[2])


if __name__ == "__main__":
    main()
