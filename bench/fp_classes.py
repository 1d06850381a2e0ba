#!/usr/bin/python3
"""Classes of false-positive calls on a realistic germline set.

Usage: fp_classes.py BAM TRUTH.vcf.gz REPEATS.bed FP.snps FP.indels [--list]

FP.snps and FP.indels are the false-positive lists that
scripts/calling-accuracy.sh leaves in its work folder with KEEP=1 (one record
a line: "contig:pos:ref:alt", genotype class, indel length; normalised, 1-based).
Each false positive is put in every class that fits it:

  near_indel      a truth indel starts or ends within 10 bp (alignment
                  artefacts around real indels)
  repeat          the record's span, widened by 1 bp, overlaps a planted repeat
  truth_site      a truth record starts at the same position with another allele
  low_mapq        the mean MAPQ of the non-duplicate reads over the site is
                  below 40, or more than 20% of them have MAPQ below 20
  duplicates      at least half of the reads carrying the allele are flagged
                  duplicates or are unmarked copies (same start, mate start and
                  strand as another carrier)
  allele_balance  under 25% of the non-duplicate reads carry the allele
  other           none of the above

Prints one line per type: "type count near_indel repeat truth_site low_mapq
duplicates allele_balance other" (tab-separated); with --list also one line per
false positive with its classes.
"""
import bisect
import sys
from collections import defaultdict

import pysam

CLASSES = ['near_indel', 'repeat', 'truth_site', 'low_mapq', 'duplicates', 'allele_balance', 'other']


def read_bed(path):
    spans = defaultdict(list)
    with open(path) as f:
        for line in f:
            p = line.split('\t')
            if len(p) >= 3 and not line.startswith(('#', 'track')):
                spans[p[0]].append((int(p[1]), int(p[2])))
    for v in spans.values():
        v.sort()
    return spans


def overlaps(spans, contig, b, e):
    v = spans.get(contig, [])
    i = bisect.bisect_right(v, (e, e))
    # Planted repeats are short and never nested deeply: look back a few entries.
    for j in range(i - 1, max(-1, i - 50), -1):
        if v[j][1] > b and v[j][0] < e:
            return True
    return False


def read_truth(path):
    indels = defaultdict(list)  # contig -> sorted (start, end) 0-based spans of indels
    sites = defaultdict(set)    # (contig, pos) -> alleles "ref:alt"
    with pysam.VariantFile(path) as vf:
        for r in vf:
            for a in r.alts or ():
                sites[(r.contig, r.pos)].add(f'{r.ref}:{a}')
                if len(a) != len(r.ref):
                    indels[r.contig].append((r.start, r.start + len(r.ref)))
    for v in indels.values():
        v.sort()
    return indels, sites


def near(spans, contig, pos0, dist):
    v = spans.get(contig, [])
    i = bisect.bisect_left(v, (pos0 - dist - 1000, 0))
    for b, e in v[i:]:
        if b > pos0 + dist:
            break
        if b - dist <= pos0 <= e + dist:
            return True
    return False


def carries(read, contig, pos0, ref, alt):
    """True when the read carries the allele, False when it covers the site
    without it, None when it does not cover the site."""
    if read.reference_start > pos0 or read.reference_end is None or read.reference_end <= pos0:
        return None
    if len(ref) == len(alt):
        qs = read.query_sequence
        if qs is None:
            return None
        got = []
        for qp, rp in read.get_aligned_pairs(matches_only=True):
            if pos0 <= rp < pos0 + len(ref):
                got.append(qs[qp])
        if len(got) != len(ref):
            return False
        return ''.join(got).upper() == alt.upper()
    # Indel: the read has an insertion or deletion of the same kind and length
    # within 5 bp of the anchor (representations shift in repeats).
    want_ins = len(alt) > len(ref)
    n = abs(len(alt) - len(ref))
    rp = read.reference_start
    for op, ln in read.cigartuples or ():
        if op in (0, 7, 8):
            rp += ln
        elif op == 1:
            if want_ins and ln == n and abs(rp - 1 - pos0) <= 5:
                return True
        elif op in (2, 3):
            if op == 2 and not want_ins and ln == n and abs(rp - 1 - pos0) <= 5:
                return True
            rp += ln
    return False


def classify(bam, truth_indels, truth_sites, repeats, key):
    contig, pos, ref, alt = key.split(':')
    pos0 = int(pos) - 1
    out = set()
    if near(truth_indels, contig, pos0, 10):
        out.add('near_indel')
    if overlaps(repeats, contig, pos0 - 1, pos0 + len(ref) + 1):
        out.add('repeat')
    if any(a != f'{ref}:{alt}' for a in truth_sites.get((contig, int(pos)), ())):
        out.add('truth_site')
    mq, alt_all, alt_dup, covered = [], 0, 0, 0
    copies = defaultdict(int)
    for r in bam.fetch(contig, max(0, pos0 - 1), pos0 + len(ref) + 1):
        if r.is_unmapped or r.is_secondary or r.is_supplementary:
            continue
        c = carries(r, contig, pos0, ref, alt)
        if c is None:
            continue
        if not r.is_duplicate:
            mq.append(r.mapping_quality)
            covered += 1
        if c:
            alt_all += 1
            if r.is_duplicate:
                alt_dup += 1
            else:
                copies[(r.reference_start, r.next_reference_start, r.is_reverse)] += 1
    if mq and (sum(mq) / len(mq) < 40 or sum(q < 20 for q in mq) > 0.2 * len(mq)):
        out.add('low_mapq')
    unmarked = sum(n for n in copies.values() if n > 1) - sum(1 for n in copies.values() if n > 1)
    if alt_all and alt_dup + unmarked >= 0.5 * alt_all:
        out.add('duplicates')
    alt_nodup = alt_all - alt_dup
    if covered and alt_nodup < 0.25 * covered:
        out.add('allele_balance')
    if not out:
        out.add('other')
    return out


def main():
    args = [a for a in sys.argv[1:] if a != '--list']
    if len(args) != 5:
        sys.exit('usage: fp_classes.py BAM TRUTH.vcf.gz REPEATS.bed FP.snps FP.indels [--list]')
    bam_path, truth_path, bed_path, fp_snps, fp_indels = args
    bam = pysam.AlignmentFile(bam_path)
    truth_indels, truth_sites = read_truth(truth_path)
    repeats = read_bed(bed_path)
    for name, path in (('SNP', fp_snps), ('INDEL', fp_indels)):
        counts = dict.fromkeys(CLASSES, 0)
        n = 0
        with open(path) as f:
            for line in f:
                key = line.split('\t')[0].strip()
                if not key:
                    continue
                n += 1
                cls = classify(bam, truth_indels, truth_sites, repeats, key)
                for c in cls:
                    counts[c] += 1
                if '--list' in sys.argv:
                    print(f'#\t{name}\t{key}\t{",".join(sorted(cls))}')
        print('\t'.join([name, str(n)] + [str(counts[c]) for c in CLASSES]))


if __name__ == '__main__':
    main()
