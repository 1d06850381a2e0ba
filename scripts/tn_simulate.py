#!/usr/bin/env python3
"""Seeded helpers of scripts/gen-tn-data.sh (standard library only).

  tn_simulate.py ctm REF.fa OUTDIR SEED NSITES
      The contamination set's sites and genomes, written into OUTDIR:
        pop.vcf      population sites (REF the major allele, ALT the minor one,
                     INFO "CEU={..};YRI={..}") plus decoy lines that are no site
        geno.vcf     sample S1: "1/1" at every real site but 20 "0/1" and
                     10 "1|1" sites, and "1/1" at the decoys
        sample.fa    the sample's genome: homozygous minor at every real site
        contam1.fa, contam2.fa  the contaminant's two haplotypes, each allele
                     drawn with the site's minor frequency (Hardy-Weinberg)
        sites.bed    the real sites
"""
import random
import sys


def read_fasta(path):
    names, seqs, cur = [], {}, None
    with open(path) as fh:
        for line in fh:
            line = line.rstrip("\n")
            if line.startswith(">"):
                cur = line[1:].split()[0]
                names.append(cur)
                seqs[cur] = []
            elif cur is not None:
                seqs[cur].append(line)
    return names, {n: "".join(s) for n, s in seqs.items()}


def write_fasta(path, names, seqs):
    with open(path, "w") as fh:
        for n in names:
            fh.write(">%s\n" % n)
            s = seqs[n]
            for i in range(0, len(s), 60):
                fh.write(s[i:i + 60] + "\n")


def ctm(ref_path, out, seed, nsites):
    rng = random.Random(seed)
    names, seqs = read_fasta(ref_path)
    total = sum(len(seqs[n]) for n in names)
    sites = []  # (contig, pos0, major, minor, f)
    decoys = []  # (contig, pos0, ref, alt, info)
    for n in names:
        length = len(seqs[n])
        count = max(1, round(nsites * length / total))
        step = (length - 400) / count
        for i in range(count):
            # At least 300 bp between sites: the jitter stays inside the step.
            pos = 200 + int(i * step) + rng.randint(0, max(0, int(step) - 301))
            base = seqs[n][pos].upper()
            if base not in "ACGT":
                continue
            minor = rng.choice([b for b in "ACGT" if b != base])
            f = round(rng.uniform(0.05, 0.49), 3)
            sites.append((n, pos, base, minor, f))
            # A decoy half-way to the next site on a third of the steps.
            if i % 3 == 0 and pos + int(step) // 2 + 2 < length:
                decoys.append((n, pos + int(step) // 2))
    kinds = ["tworef", "nopop", "nocomma"]
    decoy_lines = []
    for j, (n, pos) in enumerate(decoys):
        kind = kinds[j % 3]
        base = seqs[n][pos].upper()
        if base not in "ACGT":
            continue
        alt = rng.choice([b for b in "ACGT" if b != base])
        if kind == "tworef":
            ref = seqs[n][pos:pos + 2].upper()
            info = "CEU={%s=0.300,%s=0.700};YRI={%s=0.100,%s=0.900}" % (alt, base, alt, base)
        elif kind == "nopop":
            ref = base
            info = "YRI={%s=0.200,%s=0.800}" % (alt, base)
        else:
            ref = base
            info = "CEU={%s=0.300};YRI={%s=0.100,%s=0.900}" % (alt, alt, base)
        decoy_lines.append((n, pos, ref, alt, info))

    contig_order = {n: i for i, n in enumerate(names)}
    pop = []
    for k, (n, pos, major, minor, f) in enumerate(sites):
        g = round(rng.uniform(0.01, 0.49), 3)
        if k % 2 == 0:
            info = "CEU={%s=%.3f,%s=%.3f};YRI={%s=%.3f,%s=%.3f}" % (minor, f, major, 1 - f, minor, g, major, 1 - g)
        else:
            info = "CEU={%s=%.3f,%s=%.3f};YRI={%s=%.3f,%s=%.3f}" % (major, 1 - f, minor, f, major, 1 - g, minor, g)
        pop.append((n, pos, major, minor, info))
    pop.extend(decoy_lines)
    pop.sort(key=lambda r: (contig_order[r[0]], r[1]))

    header = "##fileformat=VCFv4.2\n" + "".join(
        "##contig=<ID=%s,length=%d>\n" % (n, len(seqs[n])) for n in names)
    with open(out + "/pop.vcf", "w") as fh:
        fh.write(header)
        fh.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for n, pos, ref, alt, info in pop:
            fh.write("%s\t%d\t.\t%s\t%s\t.\t.\t%s\n" % (n, pos + 1, ref, alt, info))

    # Which real sites the genotype file misreports.
    idx = list(range(len(sites)))
    rng.shuffle(idx)
    het = set(idx[:20])
    phased = set(idx[20:30])
    geno = []
    for k, (n, pos, major, minor, f) in enumerate(sites):
        gt = "0/1" if k in het else ("1|1" if k in phased else "1/1")
        geno.append((n, pos, major, minor, gt))
    for n, pos, ref, alt, info in decoy_lines:
        geno.append((n, pos, ref, alt, "1/1"))
    geno.sort(key=lambda r: (contig_order[r[0]], r[1]))
    with open(out + "/geno.vcf", "w") as fh:
        fh.write(header)
        fh.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        fh.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
        fh.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
        for n, pos, ref, alt, gt in geno:
            fh.write("%s\t%d\t.\t%s\t%s\t50\tPASS\t.\tGT:AD\t%s:0,30\n" % (n, pos + 1, ref, alt, gt))

    sample = {n: list(seqs[n]) for n in names}
    hap1 = {n: list(seqs[n]) for n in names}
    hap2 = {n: list(seqs[n]) for n in names}
    for n, pos, major, minor, f in sites:
        sample[n][pos] = minor
        hap1[n][pos] = minor if rng.random() < f else major
        hap2[n][pos] = minor if rng.random() < f else major
    write_fasta(out + "/sample.fa", names, {n: "".join(s) for n, s in sample.items()})
    write_fasta(out + "/contam1.fa", names, {n: "".join(s) for n, s in hap1.items()})
    write_fasta(out + "/contam2.fa", names, {n: "".join(s) for n, s in hap2.items()})
    with open(out + "/sites.bed", "w") as fh:
        for n, pos, major, minor, f in sorted(sites, key=lambda r: (contig_order[r[0]], r[1])):
            fh.write("%s\t%d\t%d\n" % (n, pos, pos + 1))


def main(argv):
    if len(argv) == 6 and argv[1] == "ctm":
        ctm(argv[2], argv[3], int(argv[4]), int(argv[5]))
        return 0
    sys.stderr.write(__doc__)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
