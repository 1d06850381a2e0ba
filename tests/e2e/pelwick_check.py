#!/usr/bin/python3
"""Checks the combined caller's SNV/indel records, from the raw text (value
formats matter here, and bcftools reprints numbers).

  pelwick_check.py VCF MODE [DBSNP COSMIC]

MODE: syn0 (the default calling), syn4 (--syn_mode), dbg3, dbg2 and dbg1
(syndbgmode=3, 2, 1 with --syn_mode). With DBSNP and COSMIC (syn0), QUAL is
recomputed from the printed LODs. Prints FAULT lines and exits 1 on a fault.
"""
import gzip
import math
import re
import sys

TWO = re.compile(r"-?[0-9]+\.[0-9]{2}$")
THREE = re.compile(r"-?[0-9]+\.[0-9]{3}$")
FOUR = re.compile(r"[0-9]+\.[0-9]{4}$")
INT = re.compile(r"-?[0-9]+$")
LOWMQ_INFO = ("TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ")
PV_KEYS = ("PV", "PV2", "PVLOWMQ", "PVLOWMQ2")
LOWMQ_FORMAT = ("AFLOWMQ", "AFDPLOWMQ", "ALTHCLOWMQ", "DPHCLOWMQ")
SYN4_FILTERS = {"PASS", "t_lod_fstar", "germline_risk", "alt_allele_in_normal", "clustered_events",
                "homologous_mapping_event", "multi_event_alt_allele_in_normal"}

faults = []


def fault(rec, text):
    faults.append("FAULT %s:%s %s" % (rec[0], rec[1], text))


def positions(path):
    out = set()
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                c = line.split("\t", 2)
                out.add((c[0], int(c[1])))
    return out


def qual(tlod, nlod, atrisk):
    tm = tlod - 6.3
    nm = nlod - (5.5 if atrisk else 2.2)
    if -tm > 300 or -nm > 300:
        return 0.0
    p = 10.0 ** -tm
    q = 10.0 ** -nm
    p = (p + q) / (p + 1 + q)
    return 10 * tm if p == 0 else -10 * math.log10(p)


def main():
    path, mode = sys.argv[1], sys.argv[2]
    dbsnp = positions(sys.argv[3]) if len(sys.argv) > 3 else None
    cosmic = positions(sys.argv[4]) if len(sys.argv) > 4 else None
    declared = set()
    samples = []
    records = 0
    filters_seen = set()
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("##INFO=<ID="):
                declared.add(line[11:].split(",", 1)[0])
                continue
            if line.startswith("#CHROM"):
                samples = line.rstrip("\n").split("\t")[9:]
                continue
            if line.startswith("#"):
                continue
            rec = line.rstrip("\n").split("\t")
            records += 1
            info = {}
            for item in rec[7].split(";"):
                k, _, v = item.partition("=")
                info[k] = v
            keys = rec[8].split(":")
            fmt = [dict(zip(keys, s.split(":"))) for s in rec[9:]]
            filters = rec[6].split(";")
            filters_seen.update(filters)
            for k in ("NLOD", "NLODF", "TLOD"):
                if not TWO.match(info.get(k, "")):
                    fault(rec, "INFO %s=%s" % (k, info.get(k)))
            for k in ("FS", "SOR"):
                if k not in info:
                    fault(rec, "no " + k)
            for s, name in zip(fmt, samples):
                if not THREE.match(s.get("AF", "")):
                    fault(rec, "%s AF %s" % (name, s.get("AF")))
                for k in ("AFDP", "ALTHC", "DPHC"):
                    if not INT.match(s.get(k, "")):
                        fault(rec, "%s %s %s" % (name, k, s.get(k)))
                if "," in s.get("PID", "") or "," in s.get("PGT", ""):
                    fault(rec, "two phase values")
            if mode == "syn0":
                for k in ("PV", "PV2"):
                    if not FOUR.match(info.get(k, "")):
                        fault(rec, "INFO %s=%s" % (k, info.get(k)))
                for k in LOWMQ_INFO + PV_KEYS[2:]:
                    if k in info:
                        fault(rec, k + " outside the syn modes")
                if dbsnp is not None:
                    at = (rec[0], int(rec[1]))
                    want = qual(float(info["TLOD"]), float(info["NLOD"]), at in dbsnp and at not in cosmic)
                    if abs(float(rec[5]) - want) > 0.1:
                        fault(rec, "QUAL %s, recomputed %.2f" % (rec[5], want))
                continue
            for k in LOWMQ_INFO:
                if not TWO.match(info.get(k, "")):
                    fault(rec, "INFO %s=%s" % (k, info.get(k)))
            for s, name in zip(fmt, samples):
                for k in LOWMQ_FORMAT:
                    if k not in s:
                        fault(rec, "%s lacks %s" % (name, k))
            if mode in ("syn4", "dbg3"):
                for k in PV_KEYS:
                    if not TWO.match(info.get(k, "")):
                        fault(rec, "INFO %s=%s" % (k, info.get(k)))
                if float(info.get("PV", 0)) > 0.2 or float(info.get("PV2", 0)) > 0.2:
                    fault(rec, "PV above 0.2 kept")
            if mode == "syn4" and not set(filters) <= SYN4_FILTERS:
                fault(rec, "FILTER " + rec[6])
            if mode in ("dbg3", "dbg2") and filters != ["PASS"]:
                fault(rec, "FILTER " + rec[6] + " after the screening")
            if mode == "dbg2":
                for k in PV_KEYS:
                    if k in info:
                        fault(rec, k + " in syn mode 2")
                t, n = fmt[0], fmt[1]
                weak = (float(info["TLOD"]) < 4.0 and float(info["TLODLOWMQ"]) < 4.0) or \
                    (float(t["AF"]) < 0.04 and float(t["AFLOWMQ"]) < 0.04) or \
                    float(info["NLODF"]) < 0.5 or float(info["NLODFLOWMQ"]) < 0.5 or \
                    int(n["ALTHC"]) >= 3 or float(n["AF"]) > 0.05
                if weak:
                    fault(rec, "weak record kept")
            if mode == "dbg1":
                for k in ("PV", "PV2"):
                    if not FOUR.match(info.get(k, "")):
                        fault(rec, "INFO %s=%s" % (k, info.get(k)))
            for k in info:
                if k not in declared:
                    fault(rec, "undeclared INFO " + k)
    if records == 0:
        faults.append("FAULT no records")
    if mode == "dbg1" and filters_seen <= {"PASS"}:
        faults.append("FAULT syn mode 1 lost the gathered FILTER names")
    for line in faults[:20]:
        print(line)
    print("%d records, %d faults" % (records, len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
