#!/usr/bin/python3
"""dwgsim's planted mutations as a truth VCF with one genotyped sample.

usage: dwgsim_truth.py MUTATIONS.vcf REF.fa.fai SAMPLE OUT.vcf.gz

MUTATIONS.vcf is the <prefix>.mutations.vcf that dwgsim writes beside the
reads it simulated. The output has ##contig lines from the .fai, so tools
that check contig lengths accept it beside the BAMs, a sample column SAMPLE and
a phased GT from dwgsim's INFO pl (1: 0|1, 2: 1|0, 3: 1|1); records without
pl fall back to AF (0.5: 0/1, 1.0: 1/1). It is bgzipped and tabix-indexed.
Standard library only, plus bgzip and tabix on PATH.
"""
import sys

from simdata import contig_lines, fail as _fail, read_fai, write_vcf

PHASED = {"1": "0|1", "2": "1|0", "3": "1|1"}
UNPHASED = {"0.5": "0/1", "1.0": "1/1", "1": "1/1"}


def fail(msg):
    _fail("dwgsim_truth.py", msg)


def genotype(info, where):
    fields = dict(kv.split("=", 1) for kv in info.split(";") if "=" in kv)
    if fields.get("pl") in PHASED:
        return PHASED[fields["pl"]]
    if fields.get("AF") in UNPHASED:
        return UNPHASED[fields["AF"]]
    fail("%s: no genotype in INFO '%s'" % (where, info))


def main():
    if len(sys.argv) != 5:
        fail("usage: dwgsim_truth.py MUTATIONS.vcf REF.fa.fai SAMPLE OUT.vcf.gz")
    mutations, fai, sample, out = sys.argv[1:]
    if not out.endswith(".vcf.gz"):
        fail("%s: the output name must end in .vcf.gz" % out)
    contigs = read_fai(fai)
    order = {name: i for i, (name, _) in enumerate(contigs)}

    records = []
    with open(mutations) as f:
        for n, line in enumerate(f, 1):
            if line.startswith("#") or not line.strip():
                continue
            cols = line.rstrip("\n").split("\t")
            where = "%s line %d" % (mutations, n)
            if len(cols) < 8:
                fail("%s: %d columns, expected 8" % (where, len(cols)))
            chrom, pos, ref, alt, info = cols[0], int(cols[1]), cols[3], cols[4], cols[7]
            if chrom not in order:
                fail("%s: contig %s is not in %s" % (where, chrom, fai))
            records.append((order[chrom], pos, chrom, ref.upper(), alt.upper(), info,
                            genotype(info, where)))
    records.sort(key=lambda r: (r[0], r[1]))

    header = ["##fileformat=VCFv4.2", '##FILTER=<ID=PASS,Description="All filters passed">']
    header += contig_lines(contigs)
    header += [
        '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency of the planted mutation">',
        '##INFO=<ID=pl,Number=1,Type=Integer,Description="Haplotypes carrying it: 1 first, 2 second, 3 both">',
        '##INFO=<ID=mt,Number=1,Type=String,Description="Mutation type: SUBSTITUTE, INSERT or DELETE">',
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample,
    ]
    write_vcf(out, header, [(chrom, pos, ".", ref, alt, 100, "PASS", info, "GT", gt)
                            for _, pos, chrom, ref, alt, info, gt in records])

if __name__ == "__main__":
    main()
