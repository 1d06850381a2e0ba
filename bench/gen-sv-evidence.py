#!/usr/bin/python3
"""Synthetic SV evidence for the scale benchmark of the SV pipeline.

usage: gen-sv-evidence.py DIR MEGABASES LINES [SEED]

Writes DIR/ref.fa (+ .fai; contigs of 10 Mb, seeded random bases),
DIR/clip.vcf.gz and DIR/pair.vcf.gz (+ .tbi; the pair file has no lines) and
DIR/junctions.tsv. The clip file holds LINES lines in the TNsv format: one in
ten belongs to a planted deletion (a right clip at its start, a left clip at
its end, with the bases of the other side as clip), the rest are clips of
random sequence at random positions. No reads are needed in syn mode.
"""
import os
import random
import subprocess
import sys

out, mb, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 7
rng = random.Random(seed)
os.makedirs(out, exist_ok=True)
size = 10_000_000
contigs = []
left = mb * 1_000_000
while left > 0:
    contigs.append(("sim%d" % (len(contigs) + 1), min(size, left)))
    left -= size
seqs = {}
with open(f"{out}/ref.fa", "w") as f:
    for name, n in contigs:
        s = "".join(rng.choices("ACGT", k=n))
        seqs[name] = s
        f.write(f">{name}\n")
        for i in range(0, n, 60):
            f.write(s[i:i + 60] + "\n")
subprocess.run(["samtools", "faidx", f"{out}/ref.fa"], check=True)

rows = []
junctions = []
planted = lines // 20  # two lines each: a tenth of the lines
for k in range(planted):
    name, n = rng.choice(contigs)
    s = seqs[name]
    a = rng.randrange(1000, n - 30000)
    b = a + rng.randrange(300, 20000)
    # Right clip: kept up to a (1-based), clipped bases from b + 1 on.
    rows.append((name, a + 1, "R", s[a - 100:a], s[b:b + 50]))
    rows.append((name, b + 1, "L", s[b:b + 100], s[a - 50:a]))
    junctions.append((f"j{k + 1}", name, a, "R", name, b + 1, "L"))
for _ in range(lines - 2 * planted):
    name, n = rng.choice(contigs)
    s = seqs[name]
    p = rng.randrange(200, n - 200)
    side = rng.choice("LR")
    anchor = s[p:p + 100] if side == "L" else s[p - 100:p]
    rows.append((name, p + 1, side, anchor, "".join(rng.choices("ACGT", k=50))))
order = {name: i for i, (name, _) in enumerate(contigs)}
rows.sort(key=lambda r: (order[r[0]], r[1]))
header = "##fileformat=VCFv4.2\n" + "".join(f"##contig=<ID={c},length={n}>\n" for c, n in contigs)
header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
with open(f"{out}/clip.vcf", "w") as f:
    f.write(header)
    for c, p, side, ref, alt in rows:
        rct = rng.randrange(3, 15)
        f.write(f"{c}\t{p}\t*\t*\t*\t*\t*\tend={p + 1};rct={rct};type={side};ref={ref};alt={alt};"
                f"tmapq={rct * 60};rd={rct * 3}\n")
with open(f"{out}/pair.vcf", "w") as f:
    f.write(header)
for v in ("clip", "pair"):
    subprocess.run(["bgzip", "-f", f"{out}/{v}.vcf"], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", f"{out}/{v}.vcf.gz"], check=True)
with open(f"{out}/junctions.tsv", "w") as f:
    for j in junctions:
        f.write("\t".join(map(str, j)) + "\t\n")
