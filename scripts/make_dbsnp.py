#!/usr/bin/python3
"""A seeded dbSNP-like sites file made from truth VCFs, to test ID marking.

usage: make_dbsnp.py [options] REF.fa OUT.vcf.gz TRUTH.vcf.gz [TRUTH.vcf.gz ...]

The truth records (all files, duplicates once, in reference order) are
numbered from 0; the chosen ones get an rs ID:
  --every N        every Nth record (0, N, 2N, ...)
  --omit-every N   all but every Nth (N-1, 2N-1, ... are left out), so call
                   sets also have novel sites
Decoys test that only a line with the same REF and a shared ALT marks a call.
Each kind in --decoy-kinds (comma-separated, default alt) is planted at
--decoys N chosen positions (default 0), before or after the real line:
  alt       the same REF with another ALT
  ref       the REF extended by the next reference base, with the ALT alike
  multi     two other ALTs on one line
  nonref    the ALT <NON_REF>
  deletion  a deletion starting 2-4 bases before a truth indel and covering it
--badlen FILE also writes the same records with one wrong ##contig length.
--seed S (default 1) fixes every choice; the output depends on nothing else.
"""
import argparse
import random

from simdata import contig_lines, read_fai, read_fasta, read_vcf, write_vcf, sort_key

KINDS = ("alt", "ref", "multi", "nonref", "deletion")


def other_bases(rng, exclude, n):
    pool = [b for b in "ACGT" if b not in exclude]
    rng.shuffle(pool)
    return pool[:n]


def decoy(kind, rng, rec, seq):
    chrom, pos, ref, alt = rec[0], int(rec[1]), rec[3], rec[4]
    # Single-base ALTs other than the truth's first REF base and its own ALT.
    taken = ref[0] + (alt if len(alt) == 1 else "")
    if kind == "alt":
        return (chrom, pos, ref[0], other_bases(rng, taken, 1)[0])
    if kind == "ref":
        nxt = seq[pos - 1 + len(ref)] if pos - 1 + len(ref) < len(seq) else None
        if nxt is None or nxt not in "ACGT":
            return None
        return (chrom, pos, ref + nxt, alt + nxt)
    if kind == "multi":
        return (chrom, pos, ref[0], ",".join(other_bases(rng, taken, 2)))
    if kind == "nonref":
        return (chrom, pos, ref, "<NON_REF>")
    # deletion: covers the indel's REF bases and starts a few bases before it
    start = pos - rng.randint(2, 4)
    end = pos + len(ref)  # 1-based, inclusive: one base past the REF
    if start < 1 or end > len(seq):
        return None
    span = seq[start - 1:end]
    if any(b not in "ACGT" for b in span):
        return None
    return (chrom, start, span, span[0])


def main():
    ap = argparse.ArgumentParser(usage=__doc__.strip().splitlines()[2][7:])
    ap.add_argument("ref")
    ap.add_argument("out")
    ap.add_argument("truths", nargs="+")
    pick = ap.add_mutually_exclusive_group(required=True)
    pick.add_argument("--every", type=int)
    pick.add_argument("--omit-every", type=int)
    ap.add_argument("--decoys", type=int, default=0)
    ap.add_argument("--decoy-kinds", default="alt")
    ap.add_argument("--badlen")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    kinds = [k for k in a.decoy_kinds.split(",") if k]
    for k in kinds:
        if k not in KINDS:
            ap.error("unknown decoy kind '%s' (known: %s)" % (k, ",".join(KINDS)))
    if (a.every or a.omit_every or 0) < 1:
        ap.error("--every/--omit-every need a positive N")

    rng = random.Random(a.seed)
    contigs = read_fai(a.ref + ".fai")
    order = {name: i for i, (name, _) in enumerate(contigs)}
    seqs = read_fasta(a.ref)
    truth = {}
    for path in a.truths:
        for rec in read_vcf(path)[1]:
            for alt in rec[4].split(","):
                truth.setdefault((rec[0], int(rec[1]), rec[3], alt), [rec[0], rec[1], ".", rec[3], alt])
    truth = sorted(truth.values(), key=sort_key(order))
    if a.every:
        chosen = [r for i, r in enumerate(truth) if i % a.every == 0]
    else:
        chosen = [r for i, r in enumerate(truth) if i % a.omit_every != a.omit_every - 1]

    # (chrom, pos, tie-break, REF, ALT): the tie-break puts a decoy before or
    # after the real line at its position.
    lines = []
    rs = rng.randrange(10000, 20000)
    for rec in chosen:
        rs += rng.randint(1, 50)
        lines.append((rec[0], int(rec[1]), 1, "rs%d" % rs, rec[3], rec[4]))
    for kind in kinds:
        pool = [r for r in chosen if kind != "deletion" or len(r[3]) != len(r[4])]
        for rec in rng.sample(pool, min(a.decoys, len(pool))):
            d = decoy(kind, rng, rec, seqs[rec[0]])
            if d is None:
                continue
            rs += rng.randint(1, 50)
            lines.append((d[0], d[1], rng.choice((0, 2)), "rs%d" % rs, d[2], d[3]))
    lines.sort(key=lambda l: (order[l[0]], l[1], l[2]))

    records = [(c, p, rsid, ref, alt, ".", ".", ".") for c, p, _, rsid, ref, alt in lines]
    head = ["##fileformat=VCFv4.2"]
    tail = ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"]
    write_vcf(a.out, head + contig_lines(contigs) + tail, records)
    if a.badlen:
        wrong = list(contigs)
        wrong[-1] = (wrong[-1][0], wrong[-1][1] + 1)
        write_vcf(a.badlen, head + contig_lines(wrong) + tail, records)


if __name__ == "__main__":
    main()
