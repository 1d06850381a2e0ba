#!/usr/bin/python3
"""Seeded truth for the tumor-normal data sets (standard library only).

usage:
  tn_simulate.py plant REF.fa SEED AFS OUTDIR
      Writes the fixed indel motifs into REF.fa (in place), then plants the
      germline variants of the individual and the somatic variants of the
      tumor, and writes into OUTDIR: germline.vcf (sample NORMAL, phased GT),
      somatic.vcf (INFO AF, SIDE, SPECIAL), hap_N1.vcf and hap_N2.vcf (the
      normal's haplotypes), hap_S<side>C<clone>.vcf (the tumor clones:
      germline alleles of the side plus the somatic variants of the clone),
      dbsnp.vcf, dbsnp_badcontig.vcf, cosmic.vcf, pon.vcf and given.vcf.
      AFS: the comma-separated allele-fraction classes (0.5,0.25 or
      0.5,0.25,0.1).
  tn_simulate.py summary REF.fa.fai somatic.vcf callable.bed MPILEUP
      Prints variant counts, the indel length histogram, the share of indels
      in repeats, the callable fraction and the observed alt fraction per AF
      class (MPILEUP: samtools mpileup of the tumor then the normal at the
      truth SNVs).

"""
import os
import random
import sys

MOTIFS = [
    # (name, contig, 1-based position of the motif, motif, ref allele offset, ref, alt)
    ("STRINS", "chr1", 20001, "TACACACAGT", 1, "A", "ACA"),
    ("STRC", "chr1", 40001, "TGATATATCT", 1, "GAT", "G"),
    ("NOSTR", "chr1", 60001, "CATGC", 1, "A", "AT"),
]


def read_fasta(path):
    names, seqs = [], {}
    cur = None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                cur = line[1:].split()[0]
                names.append(cur)
                seqs[cur] = []
            else:
                seqs[cur].append(line)
    return names, {n: list("".join(s)) for n, s in seqs.items()}


def write_fasta(path, names, seqs):
    with open(path, "w") as f:
        for n in names:
            s = "".join(seqs[n])
            f.write(">%s\n" % n)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


def other(rng, b, exclude=()):
    return rng.choice([x for x in "ACGT" if x != b.upper() and x not in exclude])


def clean(seq, b, e):
    """Upper-case ACGT only in [b, e)."""
    return b >= 0 and e <= len(seq) and all(c in "ACGT" for c in seq[b:e])


def repeat_sites(seq):
    """0-based starts of homopolymers (>= 6) and tandem repeats (unit 2-6,
    >= 3 copies), with their unit."""
    out = []
    s = "".join(seq)
    i = 0
    while i < len(s):
        j = i
        while j < len(s) and s[j] == s[i]:
            j += 1
        if j - i >= 6 and s[i] in "ACGT":
            out.append((i, s[i], j - i))
        i = j
    for u in range(2, 7):
        i = 0
        while i + 3 * u <= len(s):
            unit = s[i:i + u]
            if len(set(unit)) > 1 and all(c in "ACGT" for c in unit):
                j = i + u
                while s[j:j + u] == unit:
                    j += u
                if j - i >= 3 * u:
                    out.append((i, unit, (j - i) // u))
                    i = j
                    continue
            i += 1
    return out


def vcf_header(f, names, lengths, samples=None, extra=()):
    f.write("##fileformat=VCFv4.2\n")
    for line in extra:
        f.write(line + "\n")
    for n in names:
        f.write("##contig=<ID=%s,length=%d>\n" % (n, lengths[n]))
    cols = ["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"]
    if samples:
        cols += ["FORMAT"] + samples
    f.write("\t".join(cols) + "\n")


def plant(ref, seed, afs, outdir):
    rng = random.Random("tn %d" % seed)
    afs = [float(a) for a in afs.split(",")]
    names, seqs = read_fasta(ref)
    for _, contig, pos, motif, _, _, _ in MOTIFS:
        seqs[contig][pos - 1:pos - 1 + len(motif)] = list(motif)
    write_fasta(ref, names, seqs)
    lengths = {n: len(seqs[n]) for n in names}
    order = {n: i for i, n in enumerate(names)}
    motif_zones = [(c, p - 100, p + 100) for _, c, p, _, _, _, _ in MOTIFS]

    def in_motif_zone(c, p):
        return any(c == mc and b <= p <= e for mc, b, e in motif_zones)

    # Germline: about 1 per kb, >= 20 bp apart.
    germ = []  # (contig, pos1, ref, alt, gt)
    for c in names:
        s = seqs[c]
        p = 200
        while True:
            p += rng.randint(20, 1980)
            if p >= len(s) - 200:
                break
            if in_motif_zone(c, p):
                continue
            r = rng.random()
            if r < 0.85:
                if not clean(s, p - 1, p):
                    continue
                rs, alt = s[p - 1], other(rng, s[p - 1])
            else:
                n = rng.randint(1, 10)
                if rng.random() < 0.5:
                    if not clean(s, p - 1, p + n):
                        continue
                    rs, alt = "".join(s[p - 1:p + n]), s[p - 1]
                else:
                    if not clean(s, p - 1, p):
                        continue
                    rs, alt = s[p - 1], s[p - 1] + "".join(rng.choice("ACGT") for _ in range(n))
            g = rng.random()
            gt = "1|1" if g >= 0.6 else ("0|1" if g < 0.3 else "1|0")
            germ.append((c, p, rs, alt, gt))
            p += len(rs)
    germ_pos = {}
    for c, p, rs, alt, gt in germ:
        germ_pos.setdefault(c, []).append((p, p + len(rs)))

    def near_germ(c, b, e, d):
        return any(gb - d < e and b < ge + d for gb, ge in germ_pos.get(c, []))

    reps = {c: repeat_sites(seqs[c]) for c in names}
    som = []  # dicts
    taken = {c: [] for c in names}

    def free(c, b, e, gap=600):
        return (not near_germ(c, b, e, 30) and not in_motif_zone(c, b) and
                all(e + gap <= tb or te + gap <= b for tb, te in taken[c]))

    def add(c, p, rs, alt, af, side, special=None, repeat=False, reserve=None):
        som.append({"c": c, "p": p, "ref": rs, "alt": alt, "af": af, "side": side,
                    "special": special, "repeat": repeat})
        b, e = reserve if reserve else (p, p + len(rs))
        taken[c].append((b, e))

    # Motif indels, AF 0.5.
    for name, c, pos, motif, off, rs, alt in MOTIFS:
        add(c, pos + off, rs, alt, 0.5, 1, special=name, repeat=name != "NOSTR")
    # Random somatic variants: about 1 per 5 kb.
    for c in names:
        s = seqs[c]
        target = len(s) // 5000
        tries = 0
        made = 0
        while made < target and tries < target * 50:
            tries += 1
            af = rng.choice(afs)
            side = rng.randint(1, 2)
            kind = rng.random()
            if kind < 0.7:
                p = rng.randrange(300, len(s) - 300)
                if not clean(s, p - 1, p) or not free(c, p, p + 1):
                    continue
                add(c, p, s[p - 1], other(rng, s[p - 1]), af, side)
            elif kind < 0.7 + 0.3 * 0.2 and reps[c]:
                b, unit, copies = rng.choice(reps[c])
                p = b  # the base before the repeat is the anchor
                if p < 300 or p > len(s) - 300 or not clean(s, p - 1, b + len(unit) * copies) or \
                        not free(c, p, b + len(unit) * copies):
                    continue
                if len(unit) == 1:
                    k = rng.randint(1, 3)
                    if rng.random() < 0.5:
                        rs, alt = s[p - 1] + unit * k, s[p - 1]
                    else:
                        rs, alt = s[p - 1], s[p - 1] + unit * k
                else:
                    # Units longer than a base expand, never lose one copy.
                    k = rng.randint(1, 2)
                    rs, alt = s[p - 1], s[p - 1] + unit * k
                add(c, p, rs, alt, af, side, repeat=True)
            else:
                p = rng.randrange(300, len(s) - 300)
                n = rng.randint(1, 15)
                if rng.random() < 0.5:
                    if not clean(s, p - 1, p + n) or not free(c, p, p + n + 1):
                        continue
                    rs, alt = "".join(s[p - 1:p + n]), s[p - 1]
                else:
                    if not clean(s, p - 1, p) or not free(c, p, p + 1):
                        continue
                    ins = "".join(rng.choice("ACGT") for _ in range(n))
                    if ins[0] == s[p - 1] or ins[-1] == s[p]:
                        continue  # keeps the insertion's position unambiguous
                    rs, alt = s[p - 1], s[p - 1] + ins
                add(c, p, rs, alt, af, side)
            made += 1

    def snv_site(c="chr1"):
        s = seqs[c]
        while True:
            p = rng.randrange(300, len(s) - 300)
            if clean(s, p - 1, p + 41) and free(c, p, p + 41):
                return p

    # PAIR: two SNVs 40 bp apart on one haplotype and clone.
    p = snv_site()
    s = seqs["chr1"]
    som.append({"c": "chr1", "p": p, "ref": s[p - 1], "alt": other(rng, s[p - 1]), "af": 0.5, "side": 1,
                "special": "PAIR", "repeat": False})
    add("chr1", p + 40, s[p + 39], other(rng, s[p + 39]), 0.5, 1, special="PAIR", reserve=(p, p + 41))
    for special in ("DBSNP", "DBCOSMIC", "PON"):
        c = rng.choice(names)
        p = snv_site(c)
        add(c, p, seqs[c][p - 1], other(rng, seqs[c][p - 1]), 0.5, rng.randint(1, 2), special=special)
    # TRI: two different SNVs at one position, one on each haplotype.
    p = snv_site()
    b = s[p - 1]
    a1 = other(rng, b)
    a2 = other(rng, b, exclude=(a1,))
    som.append({"c": "chr1", "p": p, "ref": b, "alt": a1, "af": 0.25, "side": 1, "special": "TRI", "repeat": False})
    add("chr1", p, b, a2, 0.25, 2, special="TRI")

    key = lambda v: (order[v["c"]], v["p"], v["alt"])
    som.sort(key=key)
    germ.sort(key=lambda g: (order[g[0]], g[1]))

    def out(name):
        return open(os.path.join(outdir, name), "w")

    with out("germline.vcf") as f:
        vcf_header(f, names, lengths, ["NORMAL"], ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'])
        for c, p, rs, alt, gt in germ:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (c, p, rs, alt, gt))
    with out("somatic.vcf") as f:
        vcf_header(f, names, lengths, None, [
            '##INFO=<ID=AF,Number=1,Type=Float,Description="Planted allele fraction">',
            '##INFO=<ID=SIDE,Number=1,Type=Integer,Description="Haplotype carrying the variant">',
            '##INFO=<ID=SPECIAL,Number=1,Type=String,Description="Special site, left out of accuracy figures">',
            '##INFO=<ID=REPEAT,Number=0,Type=Flag,Description="Indel inside a homopolymer or tandem repeat">'])
        for v in som:
            info = "AF=%g;SIDE=%d" % (v["af"], v["side"])
            if v["special"]:
                info += ";SPECIAL=" + v["special"]
            if v["repeat"]:
                info += ";REPEAT"
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t%s\n" % (v["c"], v["p"], v["ref"], v["alt"], info))

    def hap(name, gside, svars):
        recs = [(order[c], p, rs, alt, c) for c, p, rs, alt, gt in germ if gt.split("|")[gside - 1] == "1"]
        recs += [(order[v["c"]], v["p"], v["ref"], v["alt"], v["c"]) for v in svars]
        recs.sort()
        with out(name) as f:
            vcf_header(f, names, lengths)
            for _, p, rs, alt, c in recs:
                f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (c, p, rs, alt))

    hap("hap_N1.vcf", 1, [])
    hap("hap_N2.vcf", 2, [])
    classes = sorted(afs, reverse=True)
    for side in (1, 2):
        for ci in range(len(classes)):
            keep = set(classes[:ci + 1])
            hap("hap_S%dC%d.vcf" % (side, ci + 1), side,
                [v for v in som if v["side"] == side and v["af"] in keep])

    plain = [v for v in som if not v["special"]]
    # dbSNP: every third germline variant, the DBSNP and DBCOSMIC sites, and
    # decoys of another ALT at three somatic SNV sites.
    db = [(order[c], p, "rs%d" % (1000 + i), rs, alt) for i, (c, p, rs, alt, gt) in enumerate(germ) if i % 3 == 0]
    for v in som:
        if v["special"] in ("DBSNP", "DBCOSMIC"):
            db.append((order[v["c"]], v["p"], "rs%d" % (900000 + v["p"]), v["ref"], v["alt"]))
    decoys = [v for v in plain if len(v["ref"]) == 1 and len(v["alt"]) == 1][:3]
    for v in decoys:
        db.append((order[v["c"]], v["p"], "rs%d" % (800000 + v["p"]), v["ref"],
                   other(rng, v["ref"], exclude=(v["alt"],))))
    db.sort()
    for name, bad in (("dbsnp.vcf", False), ("dbsnp_badcontig.vcf", True)):
        lens = dict(lengths)
        if bad:
            lens[names[1]] += 1000
        with out(name) as f:
            vcf_header(f, names, lens)
            for o, p, rid, rs, alt in db:
                f.write("%s\t%d\t%s\t%s\t%s\t.\t.\t.\n" % (names[o], p, rid, rs, alt))
    # COSMIC: five somatic sites, one of them the DBCOSMIC site.
    cos = [v for v in som if v["special"] == "DBCOSMIC"] + plain[1::max(1, len(plain) // 4)][:4]
    cos.sort(key=key)
    with out("cosmic.vcf") as f:
        vcf_header(f, names, lengths)
        for i, v in enumerate(cos):
            f.write("%s\t%d\tCOSM%d\t%s\t%s\t.\t.\t.\n" % (v["c"], v["p"], 100 + i, v["ref"], v["alt"]))
    # Panel of normals: the PON site and ten germline SNP sites.
    pon = []
    for v in som:
        if v["special"] == "PON":
            pon.append((order[v["c"]], v["p"], v["ref"], v["alt"] + "," + other(rng, v["ref"], exclude=(v["alt"],)),
                        "AC=2,3"))
    snps = [g for g in germ if len(g[2]) == 1 and len(g[3]) == 1]
    for c, p, rs, alt, gt in snps[::max(1, len(snps) // 10)][:10]:
        rest = [x for x in "ACGT" if x not in (rs, alt)]
        pon.append((order[c], p, rs, ",".join([alt] + rest), "DP=7;AC=1,1,1;AF=0.1"))
    pon.sort()
    with out("pon.vcf") as f:
        vcf_header(f, names, lengths, None, [
            '##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count">',
            '##INFO=<ID=AF,Number=1,Type=Float,Description="Allele frequency">',
            '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">'])
        for o, p, rs, alt, info in pon:
            f.write("%s\t%d\t.\t%s\t%s\t.\t.\t%s\n" % (names[o], p, rs, alt, info))
    # Given alleles: every fourth plain site (PASS), ten decoys with an
    # invented ALT, three somatic sites marked LowQual.
    given = [(order[v["c"]], v["p"], v["ref"], v["alt"], "PASS") for v in plain[::4]]
    lowq = [v for v in plain if v not in plain[::4]][:3]
    given += [(order[v["c"]], v["p"], v["ref"], v["alt"], "LowQual") for v in lowq]
    used = {(g[0], g[1]) for g in given}
    while len(given) < len(plain[::4]) + 3 + 10:
        c = rng.choice(names)
        p = rng.randrange(300, lengths[c] - 300)
        if not clean(seqs[c], p - 1, p) or (order[c], p) in used or near_germ(c, p, p + 1, 5):
            continue
        used.add((order[c], p))
        given.append((order[c], p, seqs[c][p - 1], other(rng, seqs[c][p - 1]), "."))
    given.sort()
    with out("given.vcf") as f:
        vcf_header(f, names, lengths, None, ['##FILTER=<ID=LowQual,Description="Low quality">'])
        for o, p, rs, alt, flt in given:
            f.write("%s\t%d\t.\t%s\t%s\t.\t%s\t.\n" % (names[o], p, rs, alt, flt))


def ctm(ref_path, out, seed, nsites):
    rng = random.Random(seed)
    names, seqs = read_fasta(ref_path)
    seqs = {n: "".join(s) for n, s in seqs.items()}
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


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return float("nan") if n == 0 else (xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2)


def summary(fai, somatic, callable_bed, mpileup):
    total = sum(int(l.split("\t")[1]) for l in open(fai))
    vs = []
    for line in open(somatic):
        if line.startswith("#"):
            continue
        t = line.rstrip("\n").split("\t")
        info = dict(x.split("=", 1) if "=" in x else (x, "") for x in t[7].split(";"))
        vs.append((t[0], int(t[1]), t[3], t[4], info))
    plain = [v for v in vs if "SPECIAL" not in v[4]]
    kinds = {}
    hist = {}
    in_rep = 0
    for c, p, r, a, info in plain:
        kind = "SNV" if len(r) == len(a) == 1 else "indel"
        kinds[(kind, info["AF"])] = kinds.get((kind, info["AF"]), 0) + 1
        if kind == "indel":
            n = abs(len(r) - len(a))
            hist[n] = hist.get(n, 0) + 1
            in_rep += "REPEAT" in info
    print("somatic variants: %d (%d special)" % (len(vs), len(vs) - len(plain)))
    for (kind, af), n in sorted(kinds.items()):
        print("  %-5s AF %-4s %d" % (kind, af, n))
    nind = sum(hist.values())
    print("indel lengths: " + " ".join("%d:%d" % kv for kv in sorted(hist.items())))
    print("indels in repeats: %.2f" % (in_rep / nind if nind else 0.0))
    cov = sum(int(l.split("\t")[2]) - int(l.split("\t")[1]) for l in open(callable_bed))
    print("callable fraction: %.3f" % (cov / total))
    truth = {(c, p): (a, info["AF"]) for c, p, r, a, info in plain if len(r) == len(a) == 1}
    fr = {}
    normal_clean = normal_all = 0
    for line in open(mpileup):
        t = line.rstrip("\n").split("\t")
        k = (t[0], int(t[1]))
        if k not in truth:
            continue
        alt, af = truth[k]
        tb, nb = t[4].upper(), t[7].upper()
        depth = sum(tb.count(x) for x in ".,ACGT")
        if depth:
            fr.setdefault(af, []).append(tb.count(alt) / depth)
        normal_all += 1
        normal_clean += nb.count(alt) == 0
    for af in sorted(fr, key=float, reverse=True):
        print("tumor alt fraction at AF %s: median %.3f over %d SNVs" % (af, median(fr[af]), len(fr[af])))
    if normal_all:
        print("truth SNVs without an alt read in the normal: %.3f" % (normal_clean / normal_all))


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "ctm":
        ctm(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 6 and sys.argv[1] == "plant":
        plant(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    elif len(sys.argv) == 6 and sys.argv[1] == "summary":
        summary(*sys.argv[2:])
    else:
        sys.exit(__doc__)
