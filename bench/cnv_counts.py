"""Synthetic read counts for the copy-number benchmarks (seeded).

usage: cnv_counts.py OUTDIR TARGETS NORMALS [REF.fai]

Writes targets.bed (TARGETS targets of 200 bp, 2 kb apart, over the contigs
of REF.fai or one chr1), normals.tsv (a read-count table of NORMALS normals,
as `--create_coverage` writes it, over the targets padded by 250), case.tsv
(one case with a deletion and a gain), and for cnvkit one
<name>.targetcoverage.cnn per sample with an empty <name>.antitargetcoverage.cnn.
"""
import math
import os
import random
import sys

out, n, normals = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fai = sys.argv[4] if len(sys.argv) > 4 else None
rng = random.Random(64)
os.makedirs(out, exist_ok=True)
contigs = [("chr1", 10 ** 9)]
if fai:
    contigs = [(l.split()[0], int(l.split()[1])) for l in open(fai)]
# 2 kb apart where the reference allows, never closer than padding allows.
total = sum(l for _, l in contigs)
step = min(2000, total // n)
if step < 760:
    n = total // 760
    step = 760
    print("reference holds %d targets" % n, file=sys.stderr)
targets = []
ci, pos = 0, 1000
while len(targets) < n:
    name, length = contigs[ci]
    if pos + 200 + 1000 > length:
        ci = (ci + 1) % len(contigs)
        pos = 1000
        if ci == 0:
            break
        continue
    targets.append((name, pos, pos + 200, "T%06d" % (len(targets) + 1)))
    pos += step
n = len(targets)
eff = [math.exp(rng.gauss(0, 0.3)) for _ in targets]
with open(os.path.join(out, "targets.bed"), "w") as f:
    for t in targets:
        f.write("%s\t%d\t%d\t%s\n" % t)
copy = [2.0] * n
for i in range(n // 5, n // 5 + n // 20):
    copy[i] = 1.0
for i in range(n // 2, n // 2 + n // 25):
    copy[i] = 3.0


def counts(depth, cn):
    return [max(0, int(round(rng.gauss(120 * depth * e * c / 2, math.sqrt(120 * depth * e * c / 2)))))
            for e, c in zip(eff, cn)]


title = "##fileFormat  = tsv\n##title= Read counts per target and sample\n"


def table(path, names, columns):
    with open(path, "w") as f:
        f.write(title + "contig\tstart\tstop\tname\t" + "\t".join(names) + "\n")
        for i, (c, b, e, name) in enumerate(targets):
            f.write("%s\t%d\t%d\t%s\t%s\n" % (c, b - 250, e + 250, name, "\t".join(str(col[i]) for col in columns)))


def cnn(name, col):
    with open(os.path.join(out, name + ".targetcoverage.cnn"), "w") as f:
        f.write("chromosome\tstart\tend\tgene\tdepth\tlog2\n")
        for i, (c, b, e, t) in enumerate(targets):
            depth = col[i] * 100.0 / 700
            f.write("%s\t%d\t%d\t%s\t%g\t%g\n" % (c, b - 250, e + 250, t, depth, math.log2(depth) if depth > 0 else -20))
    with open(os.path.join(out, name + ".antitargetcoverage.cnn"), "w") as f:
        f.write("chromosome\tstart\tend\tgene\tdepth\tlog2\n")


names = ["N%03d" % (k + 1) for k in range(normals)]
cols = [counts(rng.uniform(0.7, 1.3), [2.0] * n) for _ in names]
table(os.path.join(out, "normals.tsv"), names, cols)
for name, col in zip(names, cols):
    cnn(name, col)
case = counts(1.0, copy)
table(os.path.join(out, "case.tsv"), ["CASE"], [case])
cnn("CASE", case)
