#!/usr/bin/python3
"""Small Realigner fixtures made from pairs of a real BAM or a reference.

  realign_fixture.py pairs IN.bam REGION OUT.bam
      the pairs of REGION, with one pair's second read turned unmapped and
      stored 50 bases after its mapped mate (name written to OUT.bam.txt)
  realign_fixture.py twice IN.bam REGION OUT.bam
      the pairs of REGION, where one name occurs twice: one pair's first
      read has a duplicate copy (flag 0x400 added), and one pair's name is
      taken by a pair of a second read group (SM OTHER) that starts between
      its ends; the two names go to OUT.bam.txt
  realign_fixture.py bigtarget REF.fa N OUT.bam
      N unpaired 100-base reads over chr1:100001; half carry a 3-base
      deletion there, and those ending within 10 bases past it are aligned
      without it (all M, mismatching), as aligners leave them
  realign_fixture.py insertion REF.fa OUT.bam OUT.vcf
      20 reference reads over chr1:100001, a known 200-base insertion there,
      and one read from inside the inserted bases aligned (all M) 50 bases
      before it; its name and position go to OUT.bam.txt
"""
import random
import subprocess
import sys

import pysam


def load_pairs(inp, region):
    """The header and the primary mapped pairs of REGION with both ends on one
    contig, each pair in position order, the pairs by their first end."""
    with pysam.AlignmentFile(inp) as f:
        header = f.header.to_dict()
        reads = [r for r in f.fetch(region=region) if not r.flag & 0x904 and r.is_paired]
    byname = {}
    for r in reads:
        byname.setdefault(r.query_name, []).append(r)
    full = [sorted(v, key=lambda r: r.reference_start) for v in byname.values()
            if len(v) == 2 and v[0].reference_id == v[1].reference_id]
    full.sort(key=lambda v: (v[0].reference_start, v[0].query_name))
    return header, full


def pairs(inp, region, out):
    header, full = load_pairs(inp, region)
    # A pair in the middle whose mapped end is on the forward strand.
    target = None
    for v in full[len(full) // 2:]:
        a, b = sorted(v, key=lambda r: r.reference_start)
        if not a.is_reverse:
            target = (a, b)
            break
    out_reads = []
    for v in full:
        for r in v:
            out_reads.append(r)
    a, b = target
    b.flag = (b.flag | 0x4) & ~0x2 & ~0x10
    b.cigar = None
    b.reference_id = a.reference_id
    b.reference_start = a.reference_start + 50
    b.mapping_quality = 0
    b.next_reference_id = a.reference_id
    b.next_reference_start = a.reference_start
    b.template_length = 0
    a.flag = (a.flag | 0x8) & ~0x2 & ~0x20
    a.next_reference_start = b.reference_start
    a.template_length = 0
    out_reads.sort(key=lambda r: (r.reference_id, r.reference_start))
    tmp = out + ".tmp.bam"
    with pysam.AlignmentFile(tmp, "wb", header=header) as o:
        for r in out_reads:
            o.write(r)
    pysam.sort("-o", out, tmp)
    pysam.index(out)
    with open(out + ".txt", "w") as t:
        t.write("%s\t%d\n" % (a.query_name, a.reference_start))


def twice(inp, region, out):
    header, full = load_pairs(inp, region)
    full = [v for v in full if not v[0].mate_is_unmapped]
    rg = header["RG"][0]["ID"]
    header["RG"].append({"ID": "other", "SM": "OTHER", "LB": "libO", "PL": "ILLUMINA"})
    # A copy of the first read of a pair in the middle.
    dup = full[len(full) // 3]
    copy = pysam.AlignedSegment.fromstring(dup[0].to_string(), pysam.AlignmentHeader.from_dict(header))
    copy.flag |= 0x400
    # A pair whose start lies inside another pair's span takes its name and
    # the second group.
    first = second = None
    for i in range(2 * len(full) // 3, len(full)):
        a = full[i]
        for b in full[i + 1:]:
            if b[0].reference_start > a[1].reference_start:
                break
            if b[0].reference_start > a[0].reference_start:
                first, second = a, b
                break
        if first:
            break
    for r in second:
        r.query_name = first[0].query_name
        r.set_tag("RG", "other")
    out_reads = [r for v in full for r in v] + [copy]
    for r in out_reads:
        if r.get_tag("RG") != "other":
            r.set_tag("RG", rg)
    write_sorted(out, header, out_reads)
    with open(out + ".txt", "w") as t:
        t.write("%s\t%s\n" % (dup[0].query_name, first[0].query_name))


def write_sorted(out, header, reads):
    tmp = out + ".tmp.bam"
    with pysam.AlignmentFile(tmp, "wb", header=header) as o:
        for r in reads:
            o.write(r)
    pysam.sort("-o", out, tmp)
    pysam.index(out)


def unpaired(header, name, pos, seq, cigar):
    a = pysam.AlignedSegment(pysam.AlignmentHeader.from_dict(header))
    a.query_name = name
    a.flag = 0
    a.reference_id = 0
    a.reference_start = pos
    a.mapping_quality = 60
    a.cigarstring = cigar
    a.query_sequence = seq
    a.query_qualities = pysam.qualitystring_to_array("?" * len(seq))
    a.set_tag("RG", "rg1")
    return a


def ref_header(fa):
    f = pysam.FastaFile(fa)
    return {"HD": {"VN": "1.6", "SO": "coordinate"},
            "SQ": [{"SN": c, "LN": f.get_reference_length(c)} for c in f.references],
            "RG": [{"ID": "rg1", "SM": "s", "PL": "ILLUMINA"}]}


def bigtarget(fa, n, out):
    P, L, D = 100000, 100, 3
    ref = pysam.FastaFile(fa).fetch("chr1", 0, P + 1000).upper()
    hap = ref[:P] + ref[P + D:]
    header = ref_header(fa)
    reads = []
    for i in range(n):
        pos = P - 95 + (i * 7) % 90
        if i % 2 == 0:
            reads.append(unpaired(header, "r%05d" % i, pos, ref[pos:pos + L], "%dM" % L))
            continue
        seq = hap[pos:pos + L]
        if pos + L <= P + 10:
            cigar = "%dM" % L
        else:
            cigar = "%dM%dD%dM" % (P - pos, D, L - (P - pos))
        reads.append(unpaired(header, "r%05d" % i, pos, seq, cigar))
    write_sorted(out, header, reads)


def insertion(fa, out, vcf):
    P, L = 100000, 100
    ref = pysam.FastaFile(fa).fetch("chr1", 0, P + 1000).upper()
    rnd = random.Random(7)
    ins = "".join(rnd.choice("ACGT") for _ in range(200))
    header = ref_header(fa)
    reads = []
    for i in range(20):
        pos = P - 60 + 6 * i
        reads.append(unpaired(header, "ref%02d" % i, pos, ref[pos:pos + L], "%dM" % L))
    inside = unpaired(header, "inside", P - 50, ins[50:50 + L], "%dM" % L)
    reads.append(inside)
    write_sorted(out, header, reads)
    with open(out + ".txt", "w") as t:
        t.write("inside\t%d\n" % (P - 50))
    with open(vcf, "w") as v:
        v.write("##fileformat=VCFv4.2\n")
        for sq in header["SQ"]:
            v.write("##contig=<ID=%s,length=%d>\n" % (sq["SN"], sq["LN"]))
        v.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        v.write("chr1\t%d\tins1\t%s\t%s\t.\tPASS\t.\n" % (P + 1, ref[P], ref[P] + ins))
    subprocess.run(["bgzip", "-f", vcf], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", vcf + ".gz"], check=True)


if __name__ == "__main__":
    if sys.argv[1] == "pairs":
        pairs(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "twice":
        twice(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "bigtarget":
        bigtarget(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "insertion":
        insertion(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown fixture " + sys.argv[1])
