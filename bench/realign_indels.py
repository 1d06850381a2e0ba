#!/usr/bin/python3
"""How reads show the planted indels, before and after realignment.

  realign_indels.py REF.fa TRUTH.vcf.gz CALLABLE.bed IN.bam [OUT.bam ...]

For every truth indel inside the callable mask, the reads spanning it with at
least 10 aligned bases on each side: how many show that indel in their CIGAR
(the read's indel left-normalised against the reference) and how many show
an indel absent from the truth within 20 bp. One line per BAM.
"""
import sys

import pysam


def left_norm(ref, pos, refa, alta):
    # Trim the shared padding, then shift left while the last bases agree.
    while len(refa) > 1 and len(alta) > 1 and refa[-1] == alta[-1]:
        refa, alta = refa[:-1], alta[:-1]
    while len(refa) > 0 and len(alta) > 0 and refa[0] == alta[0] and min(len(refa), len(alta)) > 1:
        refa, alta, pos = refa[1:], alta[1:], pos + 1
    # Now one-base padded; shift left through repeats.
    while pos > 0:
        prev = ref[pos - 1]
        if refa[-1] != alta[-1]:
            break
        refa = prev + refa[:-1]
        alta = prev + alta[:-1]
        pos -= 1
    return pos, refa, alta


def read_indels(r, ref):
    out = []
    rp, qp = r.reference_start, 0
    seq = r.query_sequence
    for op, n in r.cigartuples:
        if op in (0, 7, 8):
            rp += n
            qp += n
        elif op == 1:
            p = rp - 1
            out.append(left_norm(ref, p, ref[p], ref[p] + seq[qp:qp + n]))
            qp += n
        elif op == 2:
            p = rp - 1
            out.append(left_norm(ref, p, ref[p:p + n + 1], ref[p]))
            rp += n
        elif op == 4:
            qp += n
        elif op == 3:
            rp += n
    return out


def main():
    fa, truth, bed, bams = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    ref = {c: pysam.FastaFile(fa).fetch(c).upper() for c in pysam.FastaFile(fa).references}
    mask = {}
    for line in open(bed):
        c, b, e = line.split()[:3]
        mask.setdefault(c, []).append((int(b), int(e)))
    inmask = lambda c, p: any(b <= p < e for b, e in mask.get(c, []))
    sites = []
    truthset = set()
    for v in pysam.VariantFile(truth):
        for a in v.alts:
            if len(a) != len(v.ref) and not a.startswith("<"):
                n = left_norm(ref[v.chrom], v.pos - 1, v.ref.upper(), a.upper())
                truthset.add((v.chrom,) + n)
                if inmask(v.chrom, v.pos - 1):
                    sites.append((v.chrom, v.pos - 1, len(v.ref), (v.chrom,) + n))
    for path in bams:
        shown = other = spanning = 0
        with pysam.AlignmentFile(path) as f:
            for c, p, rl, key in sites:
                for r in f.fetch(c, max(0, p - 10), p + rl + 10):
                    if r.flag & 0xF04 or r.cigartuples is None:
                        continue
                    pairs = [rp for qp, rp in r.get_aligned_pairs(matches_only=True)]
                    if sum(1 for x in pairs if x < p) < 10 or sum(1 for x in pairs if x > p + rl) < 10:
                        continue
                    spanning += 1
                    ind = read_indels(r, ref[c])
                    if any((c,) + i == key for i in ind):
                        shown += 1
                    if any(abs(i[0] - p) <= 20 and (c,) + i not in truthset for i in ind):
                        other += 1
        print("%s\tspanning=%d\tshow_truth_indel=%d\tshow_other_indel=%d" % (path, spanning, shown, other))


if __name__ == "__main__":
    main()
