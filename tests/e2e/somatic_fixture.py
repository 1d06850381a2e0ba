#!/usr/bin/python3
"""Small tumor-normal inputs for the somatic caller's start-up checks, written
into DIR: ref.fa (chr1 150 kb, chr2 60 kb, chrX 40 kb; the contig lengths
matter to the shard and merge checks), tn.bam (read groups tumor/TUMOR and
normal/NORMAL), tumor.bam (tumor only), three.bam (tn plus other/OTHER),
dbsnp.vcf.gz and dbsnp_badcontig.vcf.gz (one wrong ##contig length).
Usage: somatic_fixture.py DIR"""
import os
import random
import sys

import pysam

out = sys.argv[1]
rng = random.Random(11)
REF = {"chr1": 150000, "chr2": 60000, "chrX": 40000}
SEQ = {n: "".join(rng.choice("ACGT") for _ in range(l)) for n, l in REF.items()}
with open(os.path.join(out, "ref.fa"), "w") as f:
    for n, s in SEQ.items():
        f.write(">%s\n" % n)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))
GROUPS = {"tumor": "TUMOR", "normal": "NORMAL", "other": "OTHER"}


def bam(name, groups, per_group=300):
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": l} for n, l in REF.items()],
              "RG": [{"ID": g, "SM": GROUPS[g]} for g in groups]}
    path = os.path.join(out, name + ".bam")
    tmp = path + ".unsorted"
    with pysam.AlignmentFile(tmp, "wb", header=header) as f:
        for gi, g in enumerate(groups):
            r = random.Random(100 + gi)
            for i in range(per_group):
                a = pysam.AlignedSegment()
                contig = r.choice(list(REF))
                pos = r.randrange(0, REF[contig] - 100)
                a.query_name = "%s_%d" % (g, i)
                a.reference_id = list(REF).index(contig)
                a.reference_start = pos
                a.cigarstring = "100M"
                a.query_sequence = SEQ[contig][pos:pos + 100]
                a.query_qualities = pysam.qualitystring_to_array("?" * 100)
                a.mapping_quality = 60
                a.flag = 16 if i % 2 else 0
                a.set_tag("RG", g)
                f.write(a)
    pysam.sort("-o", path, tmp)
    os.unlink(tmp)
    pysam.index(path)


bam("tn", ["tumor", "normal"])
bam("tumor", ["tumor"])
bam("three", ["tumor", "normal", "other"])


def vcf(name, lengths):
    path = os.path.join(out, name + ".vcf")
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for n, l in lengths.items():
            f.write("##contig=<ID=%s,length=%d>\n" % (n, l))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for p in (1000, 5000, 90000):
            b = SEQ["chr1"][p - 1]
            alt = "ACGT"[("ACGT".index(b) + 1) % 4]
            f.write("chr1\t%d\trs%d\t%s\t%s\t.\t.\t.\n" % (p, p, b, alt))
    pysam.tabix_compress(path, path + ".gz", force=True)
    pysam.tabix_index(path + ".gz", preset="vcf", force=True)
    os.unlink(path)


vcf("dbsnp", REF)
bad = dict(REF)
bad["chr2"] = 61000
vcf("dbsnp_badcontig", bad)
