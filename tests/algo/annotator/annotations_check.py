#!/usr/bin/python3
"""Recomputes the annotations of the test caller's output from the reads.

  annotations_check.py pileup OUT.vcf.gz BAM...
      DP, MQ, MQ0, QD, FS, SOR, BaseQRankSum, MQRankSum, ReadPosRankSum,
      ReadPosEndDist and NBQ of every record, from the reads of its pileup;
      with --gvcf, RAW_MQ instead of MQ.
  annotations_check.py sites TABLE
      writes a sites table of 12 diploid samples with seeded likelihoods.
  annotations_check.py inbreeding TABLE OUT.vcf.gz
      InbreedingCoeff, AS_InbreedingCoeff and ExcessHet of every record.
"""
import math
import os
import random
import sys

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from strand_stats_oracle import fisher, fs, rank_sum_z, scaled, sor  # noqa: E402


def window(r):
    """The read's span, narrowed to the fragment for short opposite-strand pairs."""
    begin, end = r.reference_start, r.reference_end
    t = r.template_length
    flag = r.flag
    if t <= 100 and t != 0 and flag & 1 and not flag & 0xC and bool(flag & 0x10) != bool(flag & 0x20):
        if flag & 0x10:
            if r.next_reference_start + 1 < r.reference_end:
                begin = max(begin, r.next_reference_start)
        elif r.reference_start <= r.next_reference_start + t:
            end = min(end, r.reference_start + abs(t))
    return begin, end


def offset_at(r, p):
    b, e = window(r)
    if not b <= p < e:
        return -1
    for qp, rp in r.get_aligned_pairs(matches_only=True):
        if rp == p:
            return qp
    return -1


def fmt(v, digits):
    return "%.*f" % (digits, v)


class Mismatch(Exception):
    pass


def near(name, rec, got, want, tol):
    if got is None:
        raise Mismatch("%s:%d %s missing, expected %s" % (rec.chrom, rec.pos, name, want))
    # pysam hands Float values over in single precision.
    if abs(float(got) - float(want)) > tol + 1e-6 * max(1.0, abs(float(want))):
        raise Mismatch("%s:%d %s=%s, expected %s" % (rec.chrom, rec.pos, name, got, want))


def pileup_check(vcf, bams, gvcf):
    files = [pysam.AlignmentFile(b) for b in bams]
    out = pysam.VariantFile(vcf)
    samples = list(out.header.samples)
    rg_sample = {}
    for f in files:
        for rg in f.header.to_dict().get("RG", []):
            rg_sample[rg["ID"]] = samples.index(rg["SM"]) if rg.get("SM") in samples else -1
    checked = {}
    n = 0
    for rec in out:
        if gvcf and all(a.startswith("<") for a in rec.alts or ()):
            continue  # a reference block
        p = rec.pos - 1
        pile = []
        for f in files:
            for r in f.fetch(rec.chrom, p, p + 1):
                if r.flag & 0xF04 or not r.reference_start <= p < r.reference_end:
                    continue
                pile.append(r)
        info = rec.info
        covering = [r for r in pile if window(r)[0] <= p < window(r)[1]]
        if not covering:
            if "DP" in info:
                raise Mismatch("%s:%d DP without covering reads" % (rec.chrom, rec.pos))
            continue
        near("DP", rec, info.get("DP"), len(covering), 0)
        mqs = [r.mapping_quality for r in covering if r.mapping_quality != 255]
        sum_sq = sum(q * q for q in mqs)
        if gvcf:
            near("RAW_MQ", rec, info.get("RAW_MQ"), fmt(sum_sq, 2), 0)
        else:
            near("MQ", rec, info.get("MQ"), fmt(math.sqrt(sum_sq / len(mqs)) if mqs else 0, 2), 0)
        near("MQ0", rec, info.get("MQ0"), sum(1 for r in covering if r.mapping_quality == 0), 0)

        # QD from the record's own AD: called, not hom-ref samples; those
        # with two alternate reads or more, else all of them.
        var_depth = fallback = 0
        for s in rec.samples.values():
            gt = s.get("GT")
            if gt is None or gt[0] is None or all(a == 0 for a in gt):
                continue
            ad = s.get("AD")
            if ad is None or ad[0] is None:
                continue
            fallback += sum(ad)
            if ad[0] + 1 < sum(ad):
                var_depth += sum(ad)
        var_depth = var_depth or fallback
        if var_depth > 0 and not gvcf:
            # QUAL is printed rounded to 0.01.
            near("QD", rec, info.get("QD"), rec.qual / var_depth, 0.005 + 0.006 / var_depth)

        # Strand tables and rank sums from the bases at the site.
        ref_base = rec.ref[0]
        alt_bases = {a[0] for a in rec.alts if not a.startswith("<")}
        alt1 = {a for a in rec.alts if len(a) == 1}
        t1, t2, t3 = [0] * 4, [0] * 4, [0] * 4
        for si in range(len(samples)):
            A, B = [0] * 4, [0] * 4
            for r in pile:
                if rg_sample.get(r.get_tag("RG") if r.has_tag("RG") else None, -1) != si:
                    continue
                if r.mapping_quality in (0, 255):
                    continue
                o = offset_at(r, p)
                if o < 0:
                    continue
                q = r.query_qualities[o]
                if q <= 5:
                    continue
                b = r.query_sequence[o]
                row = 0 if b == ref_base else 1 if b in alt_bases else -1
                if row < 0:
                    continue
                k = 2 * row + (1 if r.is_reverse else 0)
                A[k] += 1
                if min(r.mapping_quality, q) > 16:
                    B[k] += 1
            if sum(A) > 0:
                t1 = [x + y for x, y in zip(t1, A)]
            if sum(A) > 2:
                t2 = [x + y for x, y in zip(t2, A)]
            if sum(B) > 2:
                t3 = [x + y for x, y in zip(t3, B)]
        if not gvcf:
            pv = max(fisher(*scaled(t3)), fisher(*scaled(t2)))
            near("FS", rec, info.get("FS"), fmt(fs(pv), 3), 0.0011)
            near("SOR", rec, info.get("SOR"), fmt(sor(*t1), 3), 0.0011)

        lists = {k: ([], []) for k in ("BaseQRankSum", "MQRankSum", "ReadPosRankSum")}
        ends = []
        nbq = []
        for r in pile:
            if r.mapping_quality in (0, 255):
                continue
            o = offset_at(r, p)
            if o < 0:
                continue
            q = r.query_qualities[o]
            if q <= 5:
                continue
            b = r.query_sequence[o]
            side = 0 if b == ref_base else 1 if b in alt1 else -1
            if side < 0:
                continue
            length = r.query_length
            rp = o if o < length // 2 else length - 1 - o
            lists["BaseQRankSum"][side].append(q)
            lists["MQRankSum"][side].append(r.mapping_quality)
            lists["ReadPosRankSum"][side].append(rp)
            ends.append(rp)
            if side == 1:
                nbq.extend(r.query_qualities[max(0, o - 5):min(length - 1, o + 5) + 1])
        for key, (ref_side, alt_side) in lists.items():
            z = rank_sum_z(alt_side, ref_side)
            if math.isnan(z):
                if key in info:
                    raise Mismatch("%s:%d %s written without two sides" % (rec.chrom, rec.pos, key))
            else:
                near(key, rec, info.get(key), fmt(z, 3), 0.0011)
                checked[key] = checked.get(key, 0) + 1
        if ends:
            near("ReadPosEndDist", rec, info.get("ReadPosEndDist"), fmt(sum(ends) / len(ends), 3), 0.0011)
        if nbq:
            near("NBQ", rec, info.get("NBQ"), fmt(sum(nbq) / len(nbq), 3), 0.0011)
        n += 1
    return n, checked


def sites_table(path):
    rng = random.Random(1212)
    with open(path, "w") as f:
        pos = 1000
        for k in range(40):
            pos += 1000
            alts = ["G"] if k % 2 == 0 else ["G", "T"]
            ng = 3 if len(alts) == 1 else 6
            cols = []
            for _ in range(12):
                lik = [-rng.uniform(0, 6) for _ in range(ng)]
                lik[rng.randrange(ng)] = 0.0
                cols.append("2:" + ",".join("%.4f" % x for x in lik))
            f.write("site chr1 %d A %s %s\n" % (pos, ",".join(alts), " ".join(cols)))


def excess_het(hom_ref, het, hom_var):
    """Exact (Levene) mid-p by enumerating every het count."""
    hom_r, hom_c = min(hom_ref, hom_var), max(hom_ref, hom_var)
    rare = het + 2 * hom_r
    n = het + hom_r + hom_c
    if rare <= 1:
        return 0.5
    probs = {}
    for h in range(rare % 2, rare + 1, 2):
        hr = (rare - h) // 2
        hc = n - h - hr
        if hc < 0:
            continue
        # n! / (hr! h! hc!) * 2^h / C(2n, rare)-style weight, exact in integers.
        probs[h] = math.factorial(n) // (math.factorial(hr) * math.factorial(h) * math.factorial(hc)) * 2 ** h
    total = sum(probs.values())
    tail = sum(v for h, v in probs.items() if h > het) + probs[het] / 2
    return tail / total


def inbreeding_check(table, vcf):
    rows = {}
    with open(table) as f:
        for line in f:
            w = line.split()
            alts = w[4].split(",")
            rows[int(w[2])] = (alts, [[float(x) for x in c.split(":")[1].split(",")] for c in w[5:]])
    n = 0
    for rec in pysam.VariantFile(vcf):
        alts, liks = rows[rec.pos]
        kept = [0] + [i + 1 for i, a in enumerate(alts) if a in rec.alts]
        nk = len(kept)
        ref = het = hom = 0.0
        counts = [0, 0, 0]
        hom_as = [0.0] * nk
        het_as = [0.0] * nk
        called = 0
        for s, lik in zip(rec.samples.values(), liks):
            gt = s["GT"]
            if gt[0] is None:
                continue
            called += 1
            g = {}
            for y in range(nk):
                for x in range(y + 1):
                    g[(x, y)] = lik[kept[y] * (kept[y] + 1) // 2 + kept[x]]
            m = max(g.values())
            tot = sum(10 ** (v - m) for v in g.values())
            pr = {k: 10 ** (v - m) / tot for k, v in g.items()}
            a1, a2 = sorted(gt)
            if a1 != 0 and a1 != a2:
                hom += 1
                counts[2] += 1
            else:
                o = 1 if a2 == 0 else a2
                ref += pr[(0, 0)]
                het += pr[(0, o)]
                hom += pr[(o, o)]
                counts[0] += round(pr[(0, 0)])
                counts[1] += round(pr[(0, o)])
                counts[2] += round(pr[(o, o)])
            for x in range(nk):
                hom_as[x] += 2 * pr[(x, x)]
                for y in range(x):
                    het_as[x] += pr[(y, x)]
                    het_as[y] += pr[(y, x)]
        if called >= 10:
            pfreq = (0.5 * het + ref) / (ref + het + hom)
            want = 1 - het / (2 * called * pfreq * (1 - pfreq))
            near("InbreedingCoeff", rec, rec.info.get("InbreedingCoeff"), fmt(want, 4), 0.00011)
            total = sum(hom_as) + sum(het_as) if nk == 2 else 2 * called
            got = rec.info.get("AS_InbreedingCoeff")
            for x in range(1, nk):
                f = (hom_as[x] + het_as[x]) / total
                near("AS_InbreedingCoeff", rec, got[x - 1], fmt(1 - het_as[x] / (2 * called * f * (1 - f)), 4),
                     0.00011)
        if called >= 1:
            pv = excess_het(*counts)
            near("ExcessHet", rec, rec.info.get("ExcessHet"), fmt(-10 * math.log10(pv), 4), 0.00011)
        n += 1
    return n


def main():
    mode = sys.argv[1]
    try:
        if mode == "pileup":
            args = sys.argv[2:]
            gvcf = "--gvcf" in args
            args = [a for a in args if a != "--gvcf"]
            n, checked = pileup_check(args[0], args[1:], gvcf)
            print("records %d rank sums %s" % (n, checked))
            if n < 20:
                sys.exit("only %d records checked" % n)
        elif mode == "sites":
            sites_table(sys.argv[2])
        elif mode == "inbreeding":
            n = inbreeding_check(sys.argv[2], sys.argv[3])
            print("records %d" % n)
            if n < 20:
                sys.exit("only %d records checked" % n)
    except Mismatch as e:
        sys.exit(str(e))


if __name__ == "__main__":
    main()
