#!/usr/bin/python3
"""Site lists and the summary of the variant-calling data set.

usage:
  calling_data.py known TRUTH.vcf.gz OUT.vcf.gz
      every second truth indel (0th, 2nd, ...): the realigner's known sites
  calling_data.py given REF.fa TRUTH.vcf.gz OUT.vcf.gz SEED
      every fourth truth variant with FILTER PASS, 20 decoy positions that
      carry no variant with an invented ALT, and 5 other truth sites with
      FILTER LowQual (sites only)
  calling_data.py summary REF.fa SAMPLE:TRUTH.vcf.gz:CALLABLE.bed ...
      variant counts per type, the indel length histogram, the share of
      indels in homopolymers or tandem repeats, and the callable fraction
"""
import bisect
import random
import re
import sys

from simdata import (contig_lines, fail, indel_length, is_snp, read_fai, read_fasta, read_vcf,
                     write_vcf)

PROG = "calling_data.py"
SITES_HEADER = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"


def known(truth, out):
    header, recs = read_vcf(truth)
    indels = [r for r in recs if not is_snp(r)]
    sites = [r[:5] + [".", "PASS", "."] for i, r in enumerate(indels) if i % 2 == 0]
    keep = [h for h in header[:-1] if h.startswith(("##fileformat", "##contig", "##FILTER"))]
    write_vcf(out, keep + [SITES_HEADER], sites)


def given(ref, truth, out, seed):
    rng = random.Random(int(seed))
    seqs = read_fasta(ref)
    contigs = read_fai(ref + ".fai")
    order = {name: i for i, (name, _) in enumerate(contigs)}
    _, recs = read_vcf(truth)
    sites = [r[:5] + [".", "PASS", "."] for i, r in enumerate(recs) if i % 4 == 0]
    others = [r for i, r in enumerate(recs) if i % 4 != 0]
    for r in rng.sample(others, 5):
        sites.append(r[:5] + [".", "LowQual", "."])
    # Decoys: plain reference bases at least 50 bases from any truth record.
    near = {}
    for r in recs:
        near.setdefault(r[0], []).append(int(r[1]))
    decoys = set()
    while len(decoys) < 20:
        name, length = rng.choice(contigs)
        pos = rng.randrange(100, length - 100)
        base = seqs[name][pos - 1]
        taken = near.get(name, [])
        i = bisect.bisect_left(taken, pos - 50)
        if base not in "ACGT" or (i < len(taken) and taken[i] <= pos + 50) or (name, pos) in decoys:
            continue
        decoys.add((name, pos))
        alt = rng.choice([b for b in "ACGT" if b != base])
        sites.append([name, str(pos), ".", base, alt, ".", "PASS", "."])
    sites.sort(key=lambda r: (order[r[0]], int(r[1])))
    header = ["##fileformat=VCFv4.2", '##FILTER=<ID=PASS,Description="All filters passed">',
              '##FILTER=<ID=LowQual,Description="Low quality">']
    write_vcf(out, header + contig_lines(contigs) + [SITES_HEADER], sites)


def repeat_intervals(seq):
    """Sorted, merged 1-based inclusive intervals of homopolymers of 6+ bases
    and tandem repeats of a 2-6-base unit in 3+ copies."""
    found = [(m.start() + 1, m.end()) for m in re.finditer(r"A{6,}|C{6,}|G{6,}|T{6,}", seq)]
    for k in range(2, 7):
        found += [(m.start() + 1, m.end()) for m in re.finditer(r"([ACGT]{%d})\1{2,}" % k, seq)]
    found.sort()
    merged = []
    for s, e in found:
        if merged and s <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], e)
        else:
            merged.append([s, e])
    return merged


def in_repeat(intervals, starts, rec):
    # The event's span: the anchor base through the last deleted base, or the
    # anchor and the next base for an insertion.
    pos = int(rec[1])
    end = pos + max(len(rec[3]) - 1, 1)
    i = bisect.bisect_right(starts, end) - 1
    return i >= 0 and intervals[i][1] >= pos


def summary(ref, sets):
    seqs = read_fasta(ref)
    repeats = {name: repeat_intervals(s) for name, s in seqs.items()}
    starts = {name: [s for s, _ in iv] for name, iv in repeats.items()}
    non_n = sum(len(s) - s.count("N") for s in seqs.values())
    rep_bases = sum(e - s + 1 for iv in repeats.values() for s, e in iv)
    print("reference: %d bases (%d not N), %.1f%% in homopolymers or tandem repeats"
          % (sum(len(s) for s in seqs.values()), non_n, 100.0 * rep_bases / non_n))
    bins = [(1, 1), (2, 2), (3, 5), (6, 10), (11, 19), (20, 50)]
    print("sample\tSNP\tinsertion\tdeletion\tindel_share\tindel_20+\tindel_in_repeat\tcallable")
    hist_rows = []
    for item in sets:
        sample, truth, bed = item.split(":")
        _, recs = read_vcf(truth)
        snps = [r for r in recs if is_snp(r)]
        indels = [r for r in recs if not is_snp(r)]
        ins = [r for r in indels if len(r[4]) > len(r[3])]
        lens = [indel_length(r) for r in indels]
        rep = sum(in_repeat(repeats[r[0]], starts[r[0]], r) for r in indels)
        callable_bases = 0
        with open(bed) as f:
            for line in f:
                c = line.split("\t")
                callable_bases += int(c[2]) - int(c[1])
        n = max(len(indels), 1)
        print("%s\t%d\t%d\t%d\t%.1f%%\t%.1f%%\t%.1f%%\t%.1f%%" % (
            sample, len(snps), len(ins), len(indels) - len(ins), 100.0 * len(indels) / max(len(recs), 1),
            100.0 * sum(l >= 20 for l in lens) / n, 100.0 * rep / n, 100.0 * callable_bases / non_n))
        hist_rows.append((sample, [sum(lo <= l <= hi for l in lens) for lo, hi in bins]))
    print("indel length\t" + "\t".join("%d-%d" % b if b[0] != b[1] else str(b[0]) for b in bins))
    for sample, counts in hist_rows:
        print(sample + "\t" + "\t".join(str(c) for c in counts))


def main():
    a = sys.argv[1:]
    if a[:1] == ["known"] and len(a) == 3:
        known(a[1], a[2])
    elif a[:1] == ["given"] and len(a) == 5:
        given(a[1], a[2], a[3], a[4])
    elif a[:1] == ["summary"] and len(a) >= 3:
        summary(a[1], a[2:])
    else:
        fail(PROG, "usage:\n" + __doc__.split("usage:\n", 1)[1])


if __name__ == "__main__":
    main()
