#!/usr/bin/python3
"""Seeded truth of the realistic data sets (standard library only).

usage:
  realistic_data.py plant REF.fa REPEATS.bed SEED SAMPLES OUTDIR [AFS SNVS INDELS]
      SAMPLES: comma-separated sample names. Writes into OUTDIR:
      truth.vcf          germline SNPs and 1-50 bp indels, phased GT of every
                         sample (one sample: every site is carried; several:
                         about 60% of sites shared at population frequencies,
                         the rest private to one sample)
      hap_<S>_1.vcf, hap_<S>_2.vcf   the alleles of each haplotype of S
      lowcov.bed         stretches of 2-8 kb where reads are kept with the
                         probability in the fourth column (one per 200 kb)
      With AFS (comma-separated allele-fraction classes, largest first), SNVS
      and INDELS (per class) the single sample is a tumor's individual and
      OUTDIR also gets
      somatic.vcf        INFO AF, SIDE (the haplotype carrying it); sites at
                         least 500 bp apart, 300 bp from germline variants,
                         outside repeats, N and the low-coverage stretches
      hap_S<side>C<c>.vcf   clone c of haplotype side: the side's germline
                         alleles and its somatic variants of the c largest
                         classes
      clones.tsv         clone, share of the tumor's reads
"""
import os
import random
import sys

from tn_simulate import read_fasta, vcf_header, other, clean


def indel_length(rng):
    r = rng.random()
    if r < 0.7:
        return rng.randint(1, 4)
    if r < 0.9:
        return rng.randint(5, 15)
    return rng.randint(16, 50)


def germline(rng, names, seqs, samples):
    """[(contig, pos1, ref, alt, [gt per sample])]; sites in repeats too."""
    cohort = len(samples) > 1
    mean = 700 if cohort else 1000
    sites = []
    for c in names:
        s = seqs[c]
        p = 200
        while True:
            p += rng.randint(30, 2 * mean - 30)
            if p >= len(s) - 300:
                break
            up = "".join(s[p - 1:p + 51]).upper()
            if rng.random() < 0.85:
                if up[0] not in "ACGT":
                    continue
                rs, alt = up[0], other(rng, up[0])
            else:
                n = indel_length(rng)
                if rng.random() < 0.5:
                    if any(b not in "ACGT" for b in up[:n + 1]):
                        continue
                    rs, alt = up[:n + 1], up[0]
                else:
                    if up[0] not in "ACGT":
                        continue
                    rs, alt = up[0], up[0] + "".join(rng.choice("ACGT") for _ in range(n))
            if not cohort:
                g = rng.random()
                gts = ["1|1" if g >= 0.62 else ("0|1" if g < 0.31 else "1|0")]
            elif rng.random() < 0.4:
                gts = ["0|0"] * len(samples)
                gts[rng.randrange(len(samples))] = rng.choice(("0|1", "1|0"))
            else:
                f = rng.uniform(0.05, 0.95)
                gts = ["%d|%d" % (rng.random() < f, rng.random() < f) for _ in samples]
                if all(gt == "0|0" for gt in gts):
                    gts[rng.randrange(len(samples))] = "0|1"
            sites.append((c, p, rs, alt, gts))
            p += len(rs) + 1
    return sites


def write_haps(outdir, names, lengths, order, name, recs):
    with open(os.path.join(outdir, name), "w") as f:
        vcf_header(f, names, lengths)
        for c, p, rs, alt in sorted(recs, key=lambda r: (order[r[0]], r[1])):
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (c, p, rs, alt))


def plant(ref, repeats, seed, samples, outdir, afs=None, nsnv=0, nindel=0):
    rng = random.Random("realistic %d" % seed)
    samples = samples.split(",")
    names, seqs = read_fasta(ref)
    lengths = {n: len(seqs[n]) for n in names}
    order = {n: i for i, n in enumerate(names)}
    sites = germline(rng, names, seqs, samples)

    # Low-coverage stretches, away from contig ends.
    lowcov = []
    for c in names:
        for _ in range(max(1, lengths[c] // 200000)):
            n = rng.randint(2000, 8000)
            b = rng.randrange(5000, max(5001, lengths[c] - n - 5000))
            lowcov.append((c, b, b + n, round(rng.uniform(0.15, 0.4), 2)))
    lowcov.sort(key=lambda z: (order[z[0]], z[1]))
    with open(os.path.join(outdir, "lowcov.bed"), "w") as f:
        for z in lowcov:
            f.write("%s\t%d\t%d\t%.2f\n" % z)

    with open(os.path.join(outdir, "truth.vcf"), "w") as f:
        vcf_header(f, names, lengths, samples, ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'])
        for c, p, rs, alt, gts in sites:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (c, p, rs, alt, "\t".join(gts)))
    for i, sm in enumerate(samples):
        for h in (0, 1):
            write_haps(outdir, names, lengths, order, "hap_%s_%d.vcf" % (sm, h + 1),
                       [(c, p, rs, alt) for c, p, rs, alt, gts in sites if gts[i][2 * h] == "1"])
    if not afs:
        return

    # Somatic sites: a mask per contig of what they must stay clear of.
    classes = sorted((float(a) for a in afs.split(",")), reverse=True)
    mask = {c: bytearray(lengths[c]) for c in names}

    def block(c, b, e):
        b, e = max(0, b), min(lengths[c], e)
        mask[c][b:e] = b"\1" * (e - b)

    for line in open(repeats):
        c, b, e = line.split("\t")[:3]
        block(c, int(b), int(e))
    for c, b, e, _ in lowcov:
        block(c, b, e)
    for c, p, rs, alt, gts in sites:
        block(c, p - 1 - 300, p - 1 + len(rs) + 300)
    for c in names:
        block(c, 0, 1000)
        block(c, lengths[c] - 1000, lengths[c])
    som = []
    weights = [lengths[c] for c in names]
    todo = [(af, kind) for af in classes for kind in ["snv"] * nsnv + ["indel"] * nindel]
    for k, (af, kind) in enumerate(todo):
        for _ in range(100000):
            c = rng.choices(names, weights)[0]
            s = seqs[c]
            p = rng.randrange(1000, lengths[c] - 1000)
            if kind == "snv":
                rs, alt = s[p - 1], other(rng, s[p - 1])
            else:
                n = rng.randint(1, 15)
                if rng.random() < 0.5:
                    rs, alt = "".join(s[p - 1:p + n]), s[p - 1]
                else:
                    ins = "".join(rng.choice("ACGT") for _ in range(n))
                    if ins[0] == s[p - 1] or ins[-1] == s[p]:
                        continue  # keeps the insertion's position unambiguous
                    rs, alt = s[p - 1], s[p - 1] + ins
            e = p - 1 + len(rs)
            # Upper case: outside soft-masked repeats and N.
            if not clean(s, p - 21, e + 20) or mask[c].find(1, p - 21, e + 20) != -1:
                continue
            som.append((c, p, rs, alt, af, 1 + k % 2))
            block(c, p - 1 - 500, e + 500)
            break
        else:
            sys.exit("realistic_data.py: no room for %d somatic variants; use a larger genome" % len(todo))
    som.sort(key=lambda v: (order[v[0]], v[1]))
    with open(os.path.join(outdir, "somatic.vcf"), "w") as f:
        vcf_header(f, names, lengths, None, [
            '##INFO=<ID=AF,Number=1,Type=Float,Description="Planted allele fraction">',
            '##INFO=<ID=SIDE,Number=1,Type=Integer,Description="Haplotype carrying the variant">'])
        for c, p, rs, alt, af, side in som:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%g;SIDE=%d\n" % (c, p, rs, alt, af, side))
    # Clone c of a side carries the classes down to classes[c - 1]: its share
    # of the side's reads is twice the step to the next class.
    with open(os.path.join(outdir, "clones.tsv"), "w") as f:
        for side in (1, 2):
            germ = [(c, p, rs, alt) for c, p, rs, alt, gts in sites if gts[0][2 * (side - 1)] == "1"]
            for ci, af in enumerate(classes):
                keep = set(classes[:ci + 1])
                name = "S%dC%d" % (side, ci + 1)
                write_haps(outdir, names, lengths, order, "hap_%s.vcf" % name,
                           germ + [v[:4] for v in som if v[5] == side and v[4] in keep])
                nxt = classes[ci + 1] if ci + 1 < len(classes) else 0.0
                f.write("%s\t%.4f\n" % (name, af - nxt))


if __name__ == "__main__":
    a = sys.argv[1:]
    if len(a) in (6, 9) and a[0] == "plant":
        extra = (a[6], int(a[7]), int(a[8])) if len(a) == 9 else ()
        plant(a[1], a[2], int(a[3]), a[4], a[5], *extra)
    else:
        sys.exit(__doc__)
