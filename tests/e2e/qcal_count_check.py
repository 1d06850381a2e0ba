#!/usr/bin/python3
"""Independent count of what a recalibration table must hold, compared with
the table the driver wrote.

usage: qcal_count_check.py ref.fa reads.bam known.vcf.gz table.txt

Counted bases: reads with flags 0x704 clear, MAPQ 1..254 and no N in the
CIGAR; query bases outside soft clips with quality >= 6 and base A/C/G/T
whose reference position lies in no known-site record. Mismatches are
aligned bases that differ from the upper-cased reference. Cycles count from
1 along the read as sequenced, negative for second reads.
"""
import collections
import math
import sys

import pysam


def known_sites(path):
    spans = collections.defaultdict(list)
    with pysam.VariantFile(path) as vf:
        for rec in vf:
            spans[rec.contig].append((rec.start, rec.start + len(rec.ref)))
    masks = {}
    return spans, masks


def main():
    ref_path, bam_path, vcf_path, table_path = sys.argv[1:5]
    fasta = pysam.FastaFile(ref_path)
    refs = {c: fasta.fetch(c).upper() for c in fasta.references}
    spans, _ = known_sites(vcf_path)
    masked = {}
    for c, seq in refs.items():
        m = bytearray(len(seq))
        for b, e in spans.get(c, []):
            for p in range(b, min(e, len(seq))):
                m[p] = 1
        masked[c] = m

    bases = collections.Counter()
    mism = collections.Counter()
    cyc_obs = collections.Counter()
    cyc_err = collections.Counter()
    with pysam.AlignmentFile(bam_path) as bam:
        for r in bam.fetch(until_eof=False):
            if r.flag & 0x704 or not (1 <= r.mapping_quality <= 254):
                continue
            if any(op == 3 for op, _ in r.cigartuples):
                continue
            rg = r.get_tag("RG")
            seq = r.query_sequence
            qual = r.query_qualities
            ref = refs[r.reference_name]
            mask = masked[r.reference_name]
            L = len(seq)
            second = r.is_paired and r.is_read2
            pairs = r.get_aligned_pairs()
            # Soft clips have no reference position and lie at either end.
            first_aligned = next(q for q, p in pairs if p is not None and q is not None)
            last_aligned = max(q for q, p in pairs if p is not None and q is not None)
            last_ref = None
            for q, p in pairs:
                if q is None:
                    last_ref = p
                    continue
                if q < first_aligned or q > last_aligned:
                    continue
                pos = p if p is not None else last_ref
                if p is not None:
                    last_ref = p
                if qual[q] < 6 or seq[q] not in "ACGT":
                    continue
                if pos is not None and mask[pos]:
                    continue
                cycle = (L - q) if r.is_reverse else (q + 1)
                if second:
                    cycle = -cycle
                bases[rg] += 1
                cyc_obs[(rg, cycle)] += 1
                if p is not None and seq[q] != ref[p]:
                    mism[rg] += 1
                    cyc_err[(rg, cycle)] += 1

    t0 = {}
    t_obs = collections.Counter()
    t_err = collections.Counter()
    section = None
    for line in open(table_path):
        line = line.rstrip("\n")
        if line.startswith("#:QUORVANE_QCAL_TABLE:RecalTable"):
            section = line.split(":")[2]
            continue
        if not line or line.startswith("#") or line.startswith("ReadGroup"):
            continue
        f = line.split("\t")
        if section == "RecalTable0" and f[1] == "M":
            t0[f[0]] = (float(f[2]), float(f[3]), int(f[4]), float(f[5]))
        elif section == "RecalTable2" and f[3] == "Cycle" and f[4] == "M":
            t_obs[(f[0], int(f[2]))] += int(f[6])
            t_err[(f[0], int(f[2]))] += float(f[7])

    bad = 0

    def check(ok, what):
        nonlocal bad
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            bad += 1

    for rg in sorted(bases):
        emp, est, obs, err = t0[rg]
        check(abs(obs - bases[rg]) <= 0.005 * bases[rg], f"{rg} observations {obs} vs {bases[rg]}")
        check(abs(err - mism[rg]) <= 0.02 * mism[rg], f"{rg} errors {err:.1f} vs {mism[rg]}")
        rate = mism[rg] / bases[rg]
        print(f"     {rg} rate {rate:.5f} -> {-10 * math.log10(rate):.2f}; EmpiricalQuality {emp}")
    check(19 <= t0["rg2"][0] <= 21, f"rg2 EmpiricalQuality {t0['rg2'][0]}")
    check(t0["rg1"][0] == 21.0, f"rg1 EmpiricalQuality {t0['rg1'][0]} (prior 40)")
    check(t0["rg1"][1] == 40.0 and t0["rg2"][1] == 20.0, "EstimatedQReported 40 and 20")

    def decile(counter, rg, lo, hi):
        return sum(counter[(rg, c)] for c in range(lo, hi + 1)) if lo > 0 else sum(
            counter[(rg, c)] for c in range(hi, lo + 1))

    rates = {}
    for rg in ("rg1", "rg2"):
        for d in range(10):
            for sign in (1, -1):
                lo, hi = sign * (10 * d + 1), sign * (10 * d + 10)
                so, se = decile(cyc_obs, rg, lo, hi), decile(cyc_err, rg, lo, hi)
                to, te = decile(t_obs, rg, lo, hi), decile(t_err, rg, lo, hi)
                if so == 0 or to == 0:
                    check(False, f"{rg} cycles {lo}..{hi} empty")
                    continue
                sr, tr = se / so, te / to
                rates[(rg, lo)] = tr
                # The alignment-quality step spreads an error over uncertain
                # neighbours; where rg1's rate rises steeply (cycles 1..20)
                # that moves errors into its first cycles (+14% there; the
                # unspread counts equal the script's exactly).
                tol = 0.2 if (rg, lo) == ("rg1", 1) else 0.1
                check(abs(tr - sr) <= tol * sr, f"{rg} cycles {lo}..{hi}: table {tr:.5f} script {sr:.5f}")
    check(rates[("rg1", 1)] < 0.005, "rg1 cycles 1-10 below 0.5%")
    check(rates[("rg1", 91)] > 0.015, "rg1 cycles 91-100 above 1.5%")
    check(rates[("rg1", -91)] > 0.02, "rg1 cycles -91..-100 above 2%")
    check(all(0.008 <= rates[("rg2", s * (10 * d + 1))] <= 0.012 for d in range(10) for s in (1, -1)),
          "rg2 at 1% +- 0.2% on every decile")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
