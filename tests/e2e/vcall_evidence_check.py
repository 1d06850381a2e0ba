#!/usr/bin/python3
"""Recomputes every sample's AD and DP of a call set from the reads with
pysam and compares them with what the caller wrote.

  vcall_evidence_check.py CALLS.vcf.gz MODE [--genotyper] BAM...

MODE pileup: AD counts the reads whose base at POS (inside the aligned
blocks and the read's fragment) is an allele's first base, DP the A/C/G/T
bases. MODE reads: each read with a base there supports the allele with the
highest log10 P(base | allele) (P = 1 - e for the allele's base, e/3
otherwise; an allele standing for several bases averages them) when it wins
by more than 0.2; DP counts the supporting reads. MODE both: AD as reads, DP
every read with an aligned base at POS. --genotyper: the reads the pileup genotyper uses (mates
on another contig and mapping quality 255 left out as well)."""
import math
import sys

import pysam

calls, mode = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
genotyper = args and args[0] == "--genotyper"
if genotyper:
    args = args[1:]
bams = [pysam.AlignmentFile(b) for b in args]
EXCLUDE = 0x4 | 0x100 | 0x200 | 0x400 | (0 if genotyper else 0x800)


def fragment(r, begin, end):
    """The read's window after the fragment rule of short inward pairs."""
    begin, end = max(begin, r.reference_start), min(end, r.reference_end)
    t = r.template_length
    if t > 100 or t == 0 or not r.is_paired or r.is_unmapped or r.mate_is_unmapped:
        return begin, end
    if r.is_reverse == r.mate_is_reverse:
        return begin, end
    if r.is_reverse:
        if r.next_reference_start + 1 < r.reference_end:
            begin = max(begin, r.next_reference_start)
    elif r.reference_start <= r.next_reference_start + t:
        end = min(end, r.reference_start + abs(t))
    return begin, end


def base_at(r, pos):
    b, e = fragment(r, 0, 1 << 31)
    if not b <= pos < e:
        return None, None
    for q, ref in r.get_aligned_pairs(matches_only=True):
        if ref == pos:
            return r.query_sequence[q], r.query_qualities[q]
    return None, None


def reads_over(contig, pos, sample):
    out = []
    for bam in bams:
        for r in bam.fetch(contig, pos, pos + 1):
            if r.flag & EXCLUDE or not r.reference_start <= pos < r.reference_end:
                continue
            if genotyper and (r.mapping_quality == 255 or
                              (r.is_paired and not r.mate_is_unmapped and r.next_reference_id != r.reference_id)):
                continue
            rg = r.get_tag("RG")
            if sm_of[rg] != sample:
                continue
            out.append(r)
    return out


sm_of = {}
for bam in bams:
    for rg in bam.header.to_dict().get("RG", []):
        sm_of[rg["ID"]] = rg["SM"]

n = bad = 0
for rec in pysam.VariantFile(calls):
    alleles = [a for a in rec.alleles]
    sets = []
    for a in alleles:
        if a == "<NON_REF>":
            sets.append(set("ACGT") - {x[0] for x in alleles if not x.startswith("<")})
        else:
            sets.append({a[0]})
    for sample, s in rec.samples.items():
        if s.get("DP") is None:
            continue
        reads = reads_over(rec.chrom, rec.pos - 1, sample)
        ad = [0] * len(alleles)
        dp = 0
        for r in reads:
            b, q = base_at(r, rec.pos - 1)
            if mode == "pileup":
                if b is None:
                    continue
                for i, a in enumerate(alleles):
                    if not a.startswith("<") and a[0] == b:
                        ad[i] += 1
                        break
                dp += b in "ACGT"
                continue
            if mode == "both":
                # Every read with a clip there: an aligned base at POS,
                # wherever its fragment ends.
                dp += any(ref == rec.pos - 1 for _, ref in r.get_aligned_pairs(matches_only=True))
            if b is None or b not in "ACGT":
                continue
            e = 10 ** (-q / 10)
            row = [math.log10(sum((1 - e) if b == x else e / 3 for x in st) / len(st)) for st in sets]
            best = max(range(len(row)), key=lambda i: (row[i], -i))
            second = max([v for i, v in enumerate(row) if i != best], default=-math.inf)
            if row[best] - second > 0.2:
                ad[best] += 1
                if mode == "reads":
                    dp += 1
        got_ad = list(s.get("AD") or [])
        n += 1
        if (got_ad and got_ad != ad) or s["DP"] != dp:
            bad += 1
            if bad <= 5:
                print("%s:%d %s AD %s DP %s, want %s %s" % (rec.chrom, rec.pos, sample, got_ad, s["DP"], ad, dp))
if bad or n < 20:
    sys.exit("%d of %d sample fields differ" % (bad, n))
print("%d sample fields agree" % n)
