#!/usr/bin/python3
"""Recomputes the annotations of the test caller's output from the reads.

  annotations_check.py pileup OUT.vcf.gz BAM...
      DP, MQ, MQ0, QD, FS, SOR, BaseQRankSum, MQRankSum, ReadPosRankSum,
      ReadPosEndDist and NBQ of every record, from the reads of its pileup;
      with --gvcf, RAW_MQ instead of MQ.
  annotations_check.py reads [--gvcf] [--both] OUT.vcf.gz BAM...
      the same with the test caller's reads list (--evidence reads, or both
      with --both): per-read allele choice from the caller's likelihood
      rows, FORMAT SB and SAC, the allele-specific strand tables, rank sums
      with the qualities of overlapping mates, clipping, AS_MQ and, in GVCF
      mode, AS_SB_TABLE and the AS_RAW_ histograms.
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


BASES = "ACGT"


def allele_sets(rec):
    """Base sets of the record's alleles, as the test caller models them."""
    ref = rec.ref[0]
    sets = [{ref}]
    named = {ref}
    for a in rec.alts:
        if not a.startswith("<"):
            sets.append({a[0]})
            named.add(a[0])
    for a in rec.alts:
        if a.startswith("<"):
            sets.append(set(BASES) - named)
    return sets


def row_of(base, q, sets):
    err = 10 ** (-q / 10.0)
    return [math.log10(sum((1 - err) if base == a else err / 3 for a in st) / len(st)) for st in sets]


def best(row):
    """Index of the largest value (ties: the earlier one) and the margin."""
    b, second, idx = -math.inf, -math.inf, -1
    for i, v in enumerate(row):
        if v > b:
            second, b, idx = b, v, i
        else:
            second = max(second, v)
    return idx, b - second


def aligned_span(r):
    lead = r.cigartuples[0][1] if r.cigartuples[0][0] == 4 else 0
    if r.cigartuples[0][0] == 5 and len(r.cigartuples) > 1 and r.cigartuples[1][0] == 4:
        lead = r.cigartuples[1][1]
    trail = r.cigartuples[-1][1] if r.cigartuples[-1][0] == 4 else 0
    if r.cigartuples[-1][0] == 5 and len(r.cigartuples) > 1 and r.cigartuples[-2][0] == 4:
        trail = r.cigartuples[-2][1]
    return lead, r.query_length - trail


def query_offset(r, a):
    """Query offset of reference position a, walking the CIGAR from the
    alignment start (a deletion gives the offset where it starts)."""
    rem, q = a - r.reference_start, 0
    for op, n in r.cigartuples:
        if op in (0, 7, 8):
            if rem < n:
                break
            rem -= n
            q += n
        elif op in (1, 4):
            q += n
        elif op in (2, 3):
            if rem < n:
                rem = 0
                break
            rem -= n
    return q + rem


def mate_qualities(pile):
    """Per read (by id): the qualities with the overlap of a linked mate
    capped at 20 where the two agree and 0 where they differ."""
    quals = {id(r): list(r.query_qualities) for r in pile}
    by_name = {}
    for r in pile:
        if r.next_reference_id < 0 or r.next_reference_start < 0 or r.next_reference_start >= r.reference_end:
            continue
        by_name.setdefault(r.query_name, []).append(r)
    for reads in by_name.values():
        if len(reads) < 2:
            continue
        x, y = reads[0], reads[1]
        if y.reference_start < x.reference_start:
            x, y = y, x
        if y.reference_start >= x.reference_end:
            continue
        xs, xe = aligned_span(x)
        ys, ye = aligned_span(y)
        n = xe - xs
        a = y.reference_start
        if a == x.reference_start:
            o = 0
        elif a < x.reference_end:
            o = query_offset(x, a) - xs
        else:
            o = a + n - x.reference_end
        o = min(max(o, 0), n)
        ov = max(0, min(ye - ys, n - o))
        qx, qy = quals[id(x)], quals[id(y)]
        for i in range(ov):
            same = x.query_sequence[xs + o + i] == y.query_sequence[ys + i]
            qx[xs + o + i] = min(qx[xs + o + i], 20) if same else 0
            qy[ys + i] = min(qy[ys + i], 20) if same else 0
    return quals


def text_of(info, key):
    """A String value whole: pysam splits some at commas."""
    v = info.get(key)
    return ",".join(v) if isinstance(v, tuple) else v


def as_text(values):
    return ",".join("nan" if math.isnan(v) else "%.3f" % v for v in values)


def reads_check(vcf, bams, gvcf, both):
    files = [pysam.AlignmentFile(b) for b in bams]
    out = pysam.VariantFile(vcf)
    samples = list(out.header.samples)
    rg_sample = {}
    for f in files:
        for rg in f.header.to_dict().get("RG", []):
            rg_sample[rg["ID"]] = samples.index(rg["SM"]) if rg.get("SM") in samples else -1
    has = set(out.header.info)
    checked = {}
    n = 0
    for rec in out:
        if gvcf and all(a.startswith("<") for a in rec.alts or ()):
            continue
        p = rec.pos - 1
        pile = []
        for f in files:
            for r in f.fetch(rec.chrom, p, p + 1):
                if r.flag & 0xF04 or not r.reference_start <= p < r.reference_end:
                    continue
                pile.append(r)
        sets = allele_sets(rec)
        na = len(sets)
        info = rec.info
        quals = mate_qualities(pile)
        rows = []
        for r in pile:
            o = offset_at(r, p)
            b = r.query_sequence[o] if o >= 0 else "N"
            rows.append(row_of(b, r.query_qualities[o], sets) if b in BASES else None)

        if not both:
            usable = [r for r, row in zip(pile, rows) if row is not None]
            if usable:
                near("DP", rec, info.get("DP"), len(usable), 0)
                mqs = [r.mapping_quality for r in usable if r.mapping_quality != 255]
                sum_sq = sum(q * q for q in mqs)
                if gvcf:
                    near("RAW_MQ", rec, info.get("RAW_MQ"), fmt(sum_sq, 2), 0)
                else:
                    near("MQ", rec, info.get("MQ"), fmt(math.sqrt(sum_sq / len(mqs)) if mqs else 0, 2), 0)
                near("MQ0", rec, info.get("MQ0"), sum(1 for r in usable if r.mapping_quality == 0), 0)

        # Strand tables per sample from each read's allele.
        t1, t2 = [0] * 4, [0] * 4
        tas = [0] * (2 * na)
        as_mq = [0] * na
        for si, name in enumerate(samples):
            sb, sac, tab = [0] * 4, [0] * (2 * na), [0] * (2 * na)
            for r, row in zip(pile, rows):
                if rg_sample.get(r.get_tag("RG"), -1) != si or row is None:
                    continue
                a, margin = best(row)
                if a < 0 or margin <= 0.2:
                    continue
                rev = 1 if r.is_reverse else 0
                sac[2 * a + rev] += 1
                sb[2 * (a != 0) + rev] += 1
                tab[2 * a + rev] += 1
            if "SAC" in rec.format:
                got = rec.samples[name].get("SAC")
                if list(got) != sac:
                    raise Mismatch("%s:%d SAC of %s %s, expected %s" % (rec.chrom, rec.pos, name, got, sac))
            if "SB" in rec.format:
                got = rec.samples[name].get("SB")
                if list(got) != sb:
                    raise Mismatch("%s:%d SB of %s %s, expected %s" % (rec.chrom, rec.pos, name, got, sb))
            if sum(sb) > 0:
                t1 = [x + y for x, y in zip(t1, sb)]
            if sum(sb) > 2:
                t2 = [x + y for x, y in zip(t2, sb)]
            if sum(tab) > 2:
                tas = [x + y for x, y in zip(tas, tab)]
        for r, row in zip(pile, rows):
            if row is None or r.mapping_quality == 255:
                continue
            a, margin = best(row)
            if a >= 0 and margin > 0.2:
                as_mq[a] += r.mapping_quality ** 2
        if not both and not gvcf and ("FS" in has or "SOR" in has):
            if any(t1) or any(rows):
                near("FS", rec, info.get("FS"), fmt(fs(fisher(*scaled(t2))), 3), 0.0011)
                near("SOR", rec, info.get("SOR"), fmt(sor(*t1), 3), 0.0011)
        if not both and not gvcf and "AS_FS" in has:
            got_fs, got_sor = info.get("AS_FS"), info.get("AS_SOR")
            for k in range(1, na):
                cells = [tas[0], tas[1], tas[2 * k], tas[2 * k + 1]]
                near("AS_FS", rec, got_fs[k - 1], fmt(fs(fisher(*scaled(cells))), 3), 0.0011)
                near("AS_SOR", rec, got_sor[k - 1], fmt(sor(*cells), 3), 0.0011)
        if gvcf and "AS_SB_TABLE" in has:
            want = "|".join("%d,%d" % (tas[2 * k], tas[2 * k + 1]) for k in range(na))
            if text_of(info, "AS_SB_TABLE") != want:
                raise Mismatch("%s:%d AS_SB_TABLE %s, expected %s" % (rec.chrom, rec.pos, text_of(info, "AS_SB_TABLE"), want))
        if gvcf and "AS_RAW_MQ" in has and not both:
            want = "|".join("%.3f" % v for v in as_mq)
            if text_of(info, "AS_RAW_MQ") != want:
                raise Mismatch("%s:%d AS_RAW_MQ %s, expected %s" % (rec.chrom, rec.pos, text_of(info, "AS_RAW_MQ"), want))
        if not gvcf and "AS_MQ" in has and not both:
            ad_all = [0] * na
            for smp in rec.samples.values():
                if smp.get("GT") and smp["GT"][0] is not None and smp.get("AD") and smp["AD"][0] is not None:
                    ad_all = [x + y for x, y in zip(ad_all, smp["AD"])]
            got = info.get("AS_MQ")
            for k in range(1, na):
                near("AS_MQ", rec, got[k - 1], fmt(math.sqrt(as_mq[k] / ad_all[k]) if ad_all[k] else 0, 2), 0)

        # Rank sums from the reads list.
        lists = {k: ([], []) for k in ("BaseQRankSum", "MQRankSum", "ReadPosRankSum", "ClippingRankSum")}
        hist = {k: [{} for _ in range(na)] for k in ("MQ", "ReadPos", "BaseQ")}
        ends, nbq = [], []
        for r, row in zip(pile, rows):
            if r.mapping_quality in (0, 255) or row is None:
                continue
            a, margin = best(row)
            if a < 0 or margin <= 0.2:
                continue
            side = 0 if a == 0 else 1
            q_list = quals[id(r)]
            o = offset_at(r, p)
            length = r.query_length
            rp = o if o < length // 2 else length - 1 - o
            q = q_list[o]
            lists["BaseQRankSum"][side].append(q)
            lists["ReadPosRankSum"][side].append(rp)
            hist["BaseQ"][a][q] = hist["BaseQ"][a].get(q, 0) + 1
            hist["ReadPos"][a][rp] = hist["ReadPos"][a].get(rp, 0) + 1
            if side:
                nbq.extend(q_list[max(0, o - 5):min(length - 1, o + 5) + 1])
            ends.append(rp)
            if not both:
                s0, s1 = aligned_span(r)
                lists["ClippingRankSum"][side].append(length - (s1 - s0))
            lists["MQRankSum"][side].append(r.mapping_quality)
            hist["MQ"][a][r.mapping_quality] = hist["MQ"][a].get(r.mapping_quality, 0) + 1
        for key, (ref_side, alt_side) in lists.items():
            if key not in has:
                continue
            z = rank_sum_z(alt_side, ref_side)
            if math.isnan(z):
                if key in info:
                    raise Mismatch("%s:%d %s written without two sides" % (rec.chrom, rec.pos, key))
            else:
                near(key, rec, info.get(key), fmt(z, 3), 0.0011)
                checked[key] = checked.get(key, 0) + 1
        if ends and "ReadPosEndDist" in has:
            near("ReadPosEndDist", rec, info.get("ReadPosEndDist"), fmt(sum(ends) / len(ends), 3), 0.0011)
        if nbq and "NBQ" in has:
            near("NBQ", rec, info.get("NBQ"), fmt(sum(nbq) / len(nbq), 3), 0.0011)
        for key in ("MQ", "ReadPos", "BaseQ"):
            raw, final = "AS_RAW_%sRankSum" % key, "AS_%sRankSum" % key
            maps = hist[key]
            if gvcf and raw in has:
                want = "|".join(",".join("%d,%d" % kv for kv in sorted(m.items())) for m in maps)
                if text_of(info, raw) != want:
                    raise Mismatch("%s:%d %s %s, expected %s" % (rec.chrom, rec.pos, raw, text_of(info, raw), want))
                checked[raw] = checked.get(raw, 0) + 1
            if not gvcf and final in has:
                ref_list = [k for k, c in sorted(maps[0].items()) for _ in range(c)]
                want = as_text([rank_sum_z([k for k, c in sorted(maps[a].items()) for _ in range(c)], ref_list)
                                for a in range(1, na)])
                got = info.get(final)
                got = ",".join("nan" if g is None or math.isnan(g) else "%.3f" % g for g in got)
                if got != want:
                    # Single precision on the way through pysam: allow the last digit.
                    for g, w in zip(got.split(","), want.split(",")):
                        if (g == "nan") != (w == "nan") or (g != "nan" and abs(float(g) - float(w)) > 0.0011):
                            raise Mismatch("%s:%d %s %s, expected %s" % (rec.chrom, rec.pos, final, got, want))
                checked[final] = checked.get(final, 0) + 1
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
        elif mode == "reads":
            args = sys.argv[2:]
            gvcf, both = "--gvcf" in args, "--both" in args
            args = [a for a in args if a not in ("--gvcf", "--both")]
            n, checked = reads_check(args[0], args[1:], gvcf, both)
            print("records %d checked %s" % (n, checked))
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
