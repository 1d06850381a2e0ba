#!/usr/bin/python3
"""QUAL of every biallelic record of a sites-mode output against the exact
allele-count model (tests/algo/allele_count_oracle.py).

usage: vcalgo_qual_check.py TABLE OUT.vcf.gz [--given]

A record with its ALT kept (or any record with --given) must have
QUAL = -10 log10 P(AC = 0 | data); a record whose ALT was dropped (ALT ".")
QUAL = -10 log10 P(AC > 0 | data). Priors: heterozygosity 0.001 at SNP
sites, 0.000125 otherwise, over the total ploidy of the samples with
likelihoods. Prints the number of records checked.
"""
import gzip
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "algo"))
import allele_count_oracle as oracle  # noqa: E402


def priors(n, h):
    rest = math.fsum(h / i for i in range(1, n + 1))
    return [math.log10(1.0 - rest)] + [math.log10(h / i) for i in range(1, n + 1)]


def main():
    table, vcf = sys.argv[1], sys.argv[2]
    given = "--given" in sys.argv[3:]
    rows = {}
    for line in open(table):
        w = line.split()
        if not w or w[0] != "site":
            continue
        samples = []
        for f in w[5:]:
            if f.startswith("info=") or f.startswith("fmt="):
                continue
            if f == ".":
                samples.append((2, []))
            else:
                p, gl = f.split(":")
                samples.append((int(p), [float(x) for x in gl.split(",")]))
        rows[(w[1], int(w[2]))] = (w[3], w[4].split(","), samples)
    checked = 0
    for line in gzip.open(vcf, "rt"):
        if line.startswith("#"):
            continue
        f = line.split("\t")
        ref, alts, samples = rows[(f[0], int(f[1]))]
        if len(alts) != 1 or f[5] == ".":
            continue
        snp = len(ref) == 1 and len(alts[0]) == 1
        n = sum(p for p, gl in samples if gl)
        try:
            res = oracle.biallelic(samples, priors(n, 0.001 if snp else 0.000125))
        except oracle.NearTie:
            sys.exit("%s:%s: a near tie of the model; choose other likelihoods" % (f[0], f[1]))
        kept = f[4] != "."
        want = -10 * (res["post"][0] if kept or given else res["post"][1])
        if "%.2f" % want != f[5]:
            sys.exit("%s:%s QUAL %s, expected %.2f" % (f[0], f[1], f[5], want))
        checked += 1
    print(checked)


if __name__ == "__main__":
    main()
