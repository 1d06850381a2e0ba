#!/usr/bin/python3
"""Small synthetic inputs for the pileup genotyper checks, written into DIR:
ref.fa (chr1 2000 bp with an N run at 1500-1509, chrA and chrB 400 bp) and
one indexed BAM per case (sample S), plus the given-alleles VCF and the
expected values the checks compare against (expect.txt, KEY VALUE lines).
Usage: genotyper_fixture.py DIR"""
import math
import os
import random
import sys

import pysam

out = sys.argv[1]
rng = random.Random(7)


def seq(n):
    # No long homopolymers near the planted events: the indel cases must not
    # depend on left alignment.
    s = []
    while len(s) < n:
        b = rng.choice("ACGT")
        if len(s) >= 2 and s[-1] == b and s[-2] == b:
            continue
        s.append(b)
    return "".join(s)


REF = {"chr1": seq(2000), "chrA": seq(400), "chrB": seq(400)}
REF["chr1"] = REF["chr1"][:1500] + "N" * 10 + REF["chr1"][1510:]
with open(os.path.join(out, "ref.fa"), "w") as f:
    for name, s in REF.items():
        f.write(">%s\n" % name)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))
ORDER = list(REF)
HEADER = {"HD": {"VN": "1.6", "SO": "coordinate"},
          "SQ": [{"SN": n, "LN": len(REF[n])} for n in ORDER],
          "RG": [{"ID": "rg1", "SM": "S"}]}

expect = {}


def other(b, k=1):
    return "ACGT"[("ACGT".index(b) + k) % 4]


class Bam:
    def __init__(self, name):
        self.name = name
        self.reads = []
        self.n = 0

    def add(self, contig, pos, cigar, bases, qual=30, mapq=60, flag=0, mpos=-1, tlen=0, quals=None):
        a = pysam.AlignedSegment()
        self.n += 1
        a.query_name = "%s_%d" % (self.name, self.n)
        a.flag = flag
        a.reference_id = ORDER.index(contig)
        a.reference_start = pos
        a.mapping_quality = mapq
        a.cigarstring = cigar
        a.query_sequence = bases
        a.query_qualities = quals if quals is not None else pysam.qualitystring_to_array(chr(33 + qual) * len(bases))
        if flag & 1:
            a.next_reference_id = a.reference_id
            a.next_reference_start = mpos
            a.template_length = tlen
        else:
            a.next_reference_id = -1
            a.next_reference_start = -1
        a.set_tag("RG", "rg1")
        self.reads.append(a)
        return a

    def write(self):
        path = os.path.join(out, self.name + ".bam")
        tmp = path + ".unsorted"
        with pysam.AlignmentFile(tmp, "wb", header=HEADER) as f:
            for r in self.reads:
                f.write(r)
        pysam.sort("-o", path, tmp)
        os.unlink(tmp)
        pysam.index(path)


def ref(contig, b, e):
    return REF[contig][b:e]


# Deletion share at a SNP: 19 reads and 1 deletion is called, 18 and 2 not.
site = 600
for name, nreads, ndel in (("snpdel_ok", 19, 1), ("snpdel_no", 18, 2)):
    bam = Bam(name)
    alt = other(ref("chr1", site, site + 1))
    for i in range(nreads):
        s = list(ref("chr1", 550, 650))
        if i % 2:
            s[site - 550] = alt
        bam.add("chr1", 550, "100M", "".join(s))
    for i in range(ndel):
        bam.add("chr1", 550, "50M1D49M", ref("chr1", 550, 600) + ref("chr1", 601, 650))
    bam.write()
expect["snpdel_pos"] = site + 1

# Discovered deletions: 4 of 20 reads make no candidate, 5 of 20 do.
x = 1000
for name, ndel in (("ind4", 4), ("ind5", 5)):
    bam = Bam(name)
    for i in range(20):
        if i < ndel:
            bam.add("chr1", 900, "100M2D98M", ref("chr1", 900, 1000) + ref("chr1", 1002, 1100))
        else:
            bam.add("chr1", 900, "200M", ref("chr1", 900, 1100))
    bam.write()
# The same deletion in 5 CIGARs whose bases show the reference: a candidate
# that the reads' likelihoods reject.
bam = Bam("fakedel")
for i in range(20):
    bam.add("chr1", 900, "100M2D98M" if i < 5 else "198M", ref("chr1", 900, 1098))
bam.write()
expect["ind_pos"] = x  # anchor 999, 1-based 1000
expect["ind_ref"] = ref("chr1", 999, 1002)
expect["ind_alt"] = ref("chr1", 999, 1000)

# Contig starts: anchors at 0-based 79 (chrA) and 80 (chrB).
bam = Bam("anchor")
for contig, anchor in (("chrA", 79), ("chrB", 80)):
    x = anchor + 1
    for i in range(12):
        bam.add(contig, 0, "%dM2D%dM" % (x, 200 - x), ref(contig, 0, x) + ref(contig, x + 2, 202))
bam.write()
expect["anchorB_ref"] = ref("chrB", 80, 83)
expect["anchorB_alt"] = ref("chrB", 80, 81)

# Two candidates at one anchor: a 1-bp deletion and a 2-bp insertion.
anchor = 1200
x = anchor + 1
ins = other(ref("chr1", x, x + 1), 2) + other(ref("chr1", x, x + 1), 3)
bam = Bam("twocand")
for i in range(20):
    if i < 8:
        bam.add("chr1", 1100, "%dM1D%dM" % (x - 1100, 1300 - x - 1), ref("chr1", 1100, x) + ref("chr1", x + 1, 1300))
    elif i < 16:
        bam.add("chr1", 1100, "%dM2I%dM" % (x - 1100, 1300 - x), ref("chr1", 1100, x) + ins + ref("chr1", x, 1300))
    else:
        bam.add("chr1", 1100, "200M", ref("chr1", 1100, 1300))
bam.write()
hap_del = ref("chr1", 0, x) + ref("chr1", x + 1, 2000)
hap_ins = ref("chr1", 0, x) + ins + ref("chr1", x, 2000)
a_del = ref("chr1", anchor, anchor + 1)
a_ins = ref("chr1", anchor, anchor + 1) + ins + ref("chr1", x, x + 1)
expect["two_pos"] = anchor + 1
expect["two_ref"] = ref("chr1", anchor, anchor + 2)
expect["two_alt"] = ",".join([a for _, a in sorted([(hap_del.encode(), a_del), (hap_ins.encode(), a_ins)])])

# Insertions at the end of a read's span: a read showing the first 3 of 5
# inserted bases adds to the 5-base insertion already seen (spanA: 4 full
# reads and 1 short one make 5); a 3-base form seen first is taken over by
# later reads ending with the full 5 bases (spanB).
x = 1000
five = "".join(other(ref("chr1", x + i, x + i + 1), 1 + i % 3) for i in range(5))
bam = Bam("spanA")
for i in range(4):
    bam.add("chr1", 900, "100M5I95M", ref("chr1", 900, x) + five + ref("chr1", x, 1095))
bam.add("chr1", 905, "95M3I", ref("chr1", 905, x) + five[:3])
for i in range(5):
    bam.add("chr1", 910, "190M", ref("chr1", 910, 1100))
bam.write()
bam = Bam("spanB")
bam.add("chr1", 890, "110M3I", ref("chr1", 890, x) + five[:3])
for i in range(4):
    bam.add("chr1", 900, "100M5I", ref("chr1", 900, x) + five)
for i in range(5):
    bam.add("chr1", 910, "190M", ref("chr1", 910, 1100))
bam.write()
expect["span_site"] = "%d %s %s" % (x, ref("chr1", x - 1, x), ref("chr1", x - 1, x) + five)

# Pileup rows at one position (700): two overlapping mates of one fragment
# showing the same base at q30, a lone read with the base at q40 but mapping
# quality 20, and a read showing N there.
p = 700
refb = ref("chr1", p, p + 1)
alt = other(refb)
bam = Bam("pile")
s1 = list(ref("chr1", 650, 750)); s1[p - 650] = alt
s2 = list(ref("chr1", 680, 780)); s2[p - 680] = alt
a = bam.add("chr1", 650, "100M", "".join(s1), flag=0x1 | 0x2 | 0x20 | 0x40, mpos=680, tlen=130)
b = bam.add("chr1", 680, "100M", "".join(s2), flag=0x1 | 0x2 | 0x10 | 0x80, mpos=650, tlen=-130)
b.query_name = a.query_name
s3 = list(ref("chr1", 660, 760)); s3[p - 660] = alt
bam.add("chr1", 660, "100M", "".join(s3), qual=40, mapq=20)
s4 = list(ref("chr1", 670, 770)); s4[p - 670] = "N"
bam.add("chr1", 670, "100M", "".join(s4))
# Reads over the N run of the reference.
for i in range(5):
    bam.add("chr1", 1450, "100M", ref("chr1", 1450, 1550).replace("N", "A"))
bam.write()


def log10(v):
    return math.log10(v) if v > 0 else -math.inf


def T(l, k):
    return 1 - 1e-4 if l == k else 1e-4 / 3


def E(q, j, l):
    e = 10 ** (-q / 10)
    return 1 - e if j == l else e / 3


def single(q, j, g):
    return log10(sum(sum(T(l, k) * E(q, j, l) for l in range(4)) for k in g)) - log10(2)


def pair(qa, qb, ba, bb, g):
    return log10(sum(sum(T(l, k) * E(qa, ba, l) * E(qb, bb, l) for l in range(4)) for k in g)) - log10(2)


r, v = "ACGT".index(refb), "ACGT".index(alt)
gts = [(r, r), (r, v), (v, v)]
gl = [pair(30, 30, v, v, g) + single(20, v, g) for g in gts]
best = max(gl)
# Steps of 0.1 log10, half away from zero: the PL values.
rounded = [math.floor(-10 * (x - best) + 0.5) for x in gl]
m = min(rounded)
expect["pile_pos"] = p + 1
expect["pile_pl"] = ",".join(str(x - m) for x in rounded)

# Given alleles over reads covering 240-460 of chr1, with a het SNP at 260.
bam = Bam("givenreads")
for i in range(24):
    start = 240 + (i % 5)
    s = list(ref("chr1", start, start + 215))
    if i % 2:
        s[260 - start] = other(ref("chr1", 260, 261))
    bam.add("chr1", start, "215M", "".join(s))
bam.write()


def R(pos, n=1):  # 1-based position, n bases
    return ref("chr1", pos - 1, pos - 1 + n)


lines = []
lines.append((261, R(261), other(R(261)), "PASS"))                    # the het SNP
lines.append((271, R(271), other(R(271)), "LowQual"))                 # ignored
lines.append((281, R(281, 3), R(281) + other(R(282)) + R(283), "."))  # C->T one base later
lines.append((291, R(291, 2), R(291), "PASS"))                        # deletion at its own position
lines.append((301, R(301), other(R(301)) + "," + R(301) + "T", "PASS"))  # one indel entry
lines.append((311, R(311), "<NON_REF>", "PASS"))                      # no allele
lines.append((321, R(321), other(R(321), 1), "PASS"))                 # two records: the first wins
lines.append((321, R(321), other(R(321), 2), "PASS"))
lines.append((331, R(331), other(R(331)).lower(), "PASS"))            # lower case
lines.append((341, R(341), "N", "PASS"))                              # N: dropped
lines.append((1801, R(1801, 2), R(1801), "PASS"))                     # indel without reads
with open(os.path.join(out, "given.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for n in ORDER:
        f.write("##contig=<ID=%s,length=%d>\n" % (n, len(REF[n])))
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for pos, rf, al, flt in lines:
        f.write("chr1\t%d\t.\t%s\t%s\t50\t%s\t.\n" % (pos, rf, al, flt))
# The same with a wrong length for chr1.
with open(os.path.join(out, "bad.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2001>\n")
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    f.write("chr1\t261\t.\t%s\t%s\t50\tPASS\t.\n" % (R(261), other(R(261))))
# A contig the reference lacks is accepted.
with open(os.path.join(out, "extra.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=100>\n")
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    f.write("chr1\t261\t.\t%s\t%s\t50\tPASS\t.\n" % (R(261), other(R(261))))
for n in ("given", "bad", "extra"):
    pysam.tabix_compress(os.path.join(out, n + ".vcf"), os.path.join(out, n + ".vcf.gz"), force=True)
    pysam.tabix_index(os.path.join(out, n + ".vcf.gz"), preset="vcf", force=True)
expect["g_snp"] = "261 %s %s" % (R(261), other(R(261)))
expect["g_shift"] = "282 %s %s" % (R(282), other(R(282)))
expect["g_del"] = "291 %s %s" % (R(291, 2), R(291))
expect["g_multi"] = "301 %s %s,%s" % (R(301), other(R(301)), R(301) + "T")
expect["g_first"] = "321 %s %s" % (R(321), other(R(321), 1))
expect["g_lower"] = "331 %s %s" % (R(331), other(R(331)))
expect["g_noallele"] = "311 341"
expect["g_noreads"] = "1801 %s %s" % (R(1801, 2), R(1801))
with open(os.path.join(out, "expect.txt"), "w") as f:
    for k, v in expect.items():
        f.write("%s %s\n" % (k, v))
