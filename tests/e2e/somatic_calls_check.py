"""Checks a somatic VCF of the tumor-normal caller on the quick tn set.

  somatic_calls_check.py DATA VCF MODE

MODE "valid": record validity (one ALT, tumor 0/1, normal 0/0, declared
filters, the LOD thresholds of PASS records). MODE "full" adds the special
truth sites and, at every PASS SNV, the tumor's allele depths, orientations
and quality sums against a pysam pileup of the tumor. Prints one FAULT line
per fault.
"""
import sys

import pysam

data, vcf_path, mode = sys.argv[1:4]
faults = []


def fault(msg):
    faults.append(msg)
    print("FAULT " + msg)


vcf = pysam.VariantFile(vcf_path)
declared = set(vcf.header.filters.keys())
samples = list(vcf.header.samples)
tumor = samples[0]
normal = samples[1] if len(samples) > 1 else None
records = list(vcf)


def key(chrom, pos):
    return (chrom, pos)


def sites(path):
    return {key(r.chrom, r.pos): r for r in pysam.VariantFile(path)}


dbsnp = sites(data + "/dbsnp.vcf.gz")
cosmic = sites(data + "/cosmic.vcf.gz")
for r in records:
    where = "%s:%d" % (r.chrom, r.pos)
    if len(r.alts) != 1:
        fault(where + " has %d ALT" % len(r.alts))
    if r.samples[tumor]["GT"] != (0, 1):
        fault(where + " tumor GT")
    if normal and r.samples[normal]["GT"] != (0, 0):
        fault(where + " normal GT")
    for f in r.filter.keys():
        if f not in declared:
            fault(where + " undeclared filter " + f)
    if "PASS" in r.filter.keys():
        if r.info["TLOD"] < 6.3:
            fault(where + " PASS with TLOD %s" % r.info["TLOD"])
        if normal:
            k = key(r.chrom, r.pos)
            need = 5.5 if k in dbsnp and k not in cosmic else 2.2
            if r.info["NLOD"] < need:
                fault(where + " PASS with NLOD %s below %s" % (r.info["NLOD"], need))

if mode == "full":
    truth = [t for t in pysam.VariantFile(data + "/somatic.vcf.gz")]
    by_special = {}
    for t in truth:
        if "SPECIAL" in t.info:
            by_special.setdefault(t.info["SPECIAL"], []).append(t)
    calls = {key(r.chrom, r.pos): r for r in records}

    def call_at(t, slack=2):
        for d in range(-slack, slack + 1):
            c = calls.get(key(t.chrom, t.pos + d))
            if c is not None and len(c.ref) - len(c.alts[0]) == len(t.ref) - len(t.alts[0]):
                return c
        return None

    for t in by_special.get("PON", []):
        c = call_at(t)
        if c is None or "panel_of_normals" not in c.filter.keys():
            fault("PON site %d not filtered panel_of_normals" % t.pos)
    for t in by_special.get("DBSNP", []):
        c = call_at(t)
        if c is None or c.id is None or not c.id.startswith("rs") or "DB" not in c.info:
            fault("DBSNP site %d lacks its ID" % t.pos)
        elif "PASS" not in c.filter.keys():
            fault("DBSNP site %d does not pass" % t.pos)
    for t in by_special.get("DBCOSMIC", []):
        c = call_at(t)
        if c is None or c.id is None or "DB" not in c.info:
            fault("DBCOSMIC site %d lacks its ID" % t.pos)
    for t in by_special.get("STRINS", []):
        c = call_at(t)
        # Left-aligned, the CA insertion after an A reads AC after the base
        # before: the same repeat, rotated.
        if c is None or c.info.get("RU") not in ("CA", "AC") or "STR" not in c.info or \
                tuple(c.info.get("RPA", ())) != (3, 4):
            fault("STRINS site %d: %s" % (t.pos, c and dict(c.info)))
    for t in by_special.get("STRC", []):
        c = call_at(t)
        if c is None or tuple(c.info.get("RPA", ())) != (3, 2) or "str_contraction" not in c.filter.keys():
            fault("STRC site %d: %s" % (t.pos, c and (dict(c.info), list(c.filter.keys()))))
    tri = by_special.get("TRI", [])
    if tri:
        at = [r for r in records if r.chrom == tri[0].chrom and r.pos == tri[0].pos]
        if len(at) != 1 or "triallelic_site" not in at[0].filter.keys():
            fault("TRI site %d: %d records" % (tri[0].pos, len(at)))
    pair = by_special.get("PAIR", [])
    if len(pair) == 2:
        cs = [call_at(t, 0) for t in pair]
        if any(c is None for c in cs):
            fault("PAIR not both called")
        else:
            for c in cs:
                if c.info["ECNT"] != 2 or c.info["MIN_ED"] != 40 or c.info["MAX_ED"] != 40 or \
                        "clustered_events" not in c.filter.keys():
                    fault("PAIR site %d: %s" % (c.pos, dict(c.info)))

    # The tumor's evidence at PASS SNVs against a pileup of the tumor.
    bam = pysam.AlignmentFile(data + "/tumor.bam")
    checked = 0
    for r in records:
        if "PASS" not in r.filter.keys() or len(r.ref) != 1 or len(r.alts[0]) != 1:
            continue
        depth = alt = 0
        altq = 0
        for col in bam.pileup(r.chrom, r.pos - 1, r.pos, truncate=True, min_base_quality=10,
                              min_mapping_quality=1, stepper="nofilter", ignore_overlaps=False,
                              max_depth=100000):
            for pr in col.pileups:
                if pr.is_del or pr.is_refskip or pr.alignment.is_duplicate or pr.alignment.is_secondary:
                    continue
                if pr.alignment.is_unmapped or pr.alignment.is_qcfail:
                    continue
                depth += 1
                if pr.alignment.query_sequence[pr.query_position] == r.alts[0]:
                    alt += 1
                    altq += pr.alignment.query_qualities[pr.query_position]
        s = r.samples[tumor]
        ad = s["AD"]
        where = "%s:%d" % (r.chrom, r.pos)
        if depth == 0:
            continue
        checked += 1
        if sum(ad) < 0.8 * depth:
            fault(where + " tumor AD %s covers under 80%% of depth %d" % (ad, depth))
        if sum(ad) and abs(ad[1] / sum(ad) - alt / depth) > 0.1:
            fault(where + " tumor alt fraction %s vs pileup %d/%d" % (ad, alt, depth))
        if s["ALT_F1R2"] + s["ALT_F2R1"] > ad[1]:
            fault(where + " orientation counts above the alt depth")
        qss = s["QSS"]
        # Reads whose variant base sits within a few bases of their end are
        # not informative after realignment: allow 20%.
        if altq and abs(qss[1] - altq) > 0.2 * altq:
            fault(where + " QSS alt %d vs pileup %d" % (qss[1], altq))
        fox = s["FOXOG"]
        n = s["ALT_F1R2"] + s["ALT_F2R1"]
        if n:
            want = (s["ALT_F2R1"] if r.ref in "AC" else s["ALT_F1R2"]) / n
            if fox is None or abs(fox - want) > 0.0006:
                fault(where + " FOXOG %s, want %.3f" % (fox, want))
    if checked < 20:
        fault("only %d PASS SNVs checked against the pileup" % checked)
    print("checked %d SNVs against the pileup" % checked)
sys.exit(1 if faults else 0)
