#!/usr/bin/python3
"""Figures of bench/varcal_realistic.sh: per caller, variant type, tranche
and seed the recall and precision of the calls at or above the tranche's
VQSLOD cut-off (what ApplyVarCal passes), scored on the held-out half of the
planted variants (training sites left out; recall/pl against all held-out
planted variants, recall/tr on the training sites the tranches are cut on), beside the best threshold on a
single annotation (or QUAL) that reaches the same recall; then the
agreement of the seeds (Spearman of VQSLOD over all records, spread of the
PASS counts) and the VQSLOD range.

usage: varcal_realistic.py WORK CALLS "SEED..." CALLER:ANN... [...]"""
import gzip
import math
import sys

work, calls_dir, seeds = sys.argv[1], sys.argv[2], sys.argv[3].split()
callers = [(c.split(":")[0], c.split(":")[1].split()) for c in sys.argv[4:]]
TRANCHES = ("99.00", "90.00")


def records(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if line[0] == "#":
                continue
            c = line.rstrip("\n").split("\t")
            yield c


def keys(path):
    return {(c[0], c[1], c[3], c[4]) for c in records(path)}


def vtype(ref, alt):
    return "SNP" if len(ref) == len(alt) else "INDEL"


train, held = keys(work + "/train.vcf.gz"), keys(work + "/held.vcf.gz")


def ranks(v):
    order = sorted(range(len(v)), key=lambda i: v[i])
    r = [0.0] * len(v)
    i = 0
    while i < len(order):
        j = i
        while j < len(order) and v[order[j]] == v[order[i]]:
            j += 1
        for k in range(i, j):
            r[order[k]] = (i + j - 1) / 2.0
        i = j
    return r


def spearman(a, b):
    ra, rb = ranks(a), ranks(b)
    n = len(a)
    ma, mb = sum(ra) / n, sum(rb) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(ra, rb))
    va = math.sqrt(sum((x - ma) ** 2 for x in ra))
    vb = math.sqrt(sum((y - mb) ** 2 for y in rb))
    return cov / (va * vb) if va and vb else float("nan")


def best_single(evals, names, need_tp):
    """Highest precision of one threshold on one annotation (either
    direction; a missing value never passes) with at least need_tp true
    calls passing; ties at the threshold pass together."""
    best = (0.0, "-", 0)
    for name in names:
        vals = [(e["ann"].get(name), e["true"]) for e in evals]
        vals = [(v, t) for v, t in vals if v is not None and math.isfinite(v)]
        for sign in (1, -1):
            s = sorted(vals, key=lambda x: -sign * x[0])
            tp = n = 0
            i = 0
            while i < len(s):
                j = i
                while j < len(s) and s[j][0] == s[i][0]:
                    tp += s[j][1]
                    n += 1
                    j += 1
                i = j
                if tp >= need_tp:
                    if tp / n > best[0]:
                        best = (tp / n, "%s %s %g" % (name, ">=" if sign > 0 else "<=", s[i - 1][0]), n)
                    break
    return best


ok_all = True
for caller, names in callers:
    calls = []
    for c in records("%s/%s.vcf.gz" % (calls_dir, caller)):
        info = {}
        for kv in c[7].split(";"):
            if "=" in kv:
                k, v = kv.split("=", 1)
                try:
                    info[k] = float(v.split(",")[0])
                except ValueError:
                    pass
        try:
            info["QUAL"] = float(c[5])
        except ValueError:
            pass
        key = (c[0], c[1], c[3], c[4])
        calls.append({"key": key, "type": vtype(c[3], c[4]), "end": int(c[1]) + len(c[3]) - 1, "ann": info,
                      "train": key in train, "true": key in held or key in train})
    for t in ("SNP", "INDEL"):
        mine = [e for e in calls if e["type"] == t]
        evals = [e for e in mine if not e["train"]]
        planted = sum(1 for k in held if vtype(k[2], k[3]) == t)
        true_calls = sum(e["true"] for e in evals)
        if not evals or not true_calls:
            continue
        unf = true_calls / len(evals)
        print("\n== %s %s: %d calls, %d scored (training sites left out), %d held-out truth among them of %d planted; "
              "unfiltered precision %.4f" % (caller, t, len(mine), len(evals), true_calls, planted, unf))
        trained = [e for e in mine if e["train"]]
        print("%-9s %-7s %8s %8s %9s %8s %8s | %-30s %9s" % ("seed", "tranche", "PASS", "recall", "recall/pl",
                                                              "recall/tr", "prec", "best single threshold", "prec"))
        lods, counts = {}, {tr: [] for tr in TRANCHES}
        for seed in seeds:
            base = "%s/%s.%s.%s" % (work, caller, t, seed)
            try:
                lod_lines = open(base + ".lod").read().split("\n")[:-1]
                tranches = {l.split(",")[0]: float(l.split(",")[5]) for l in open(base + ".tranches")
                            if l[0].isdigit()}
            except OSError:
                print("%-9s (no output)" % seed)
                ok_all = False
                continue
            at = {}
            for l in lod_lines:
                c, p, end, v = l.split("\t")
                at.setdefault((c, p, int(end)), float(v))
            vq = [at.get((e["key"][0], e["key"][1], e["end"])) for e in mine]
            if any(v is None or not math.isfinite(v) for v in vq):
                print("%-9s VQSLOD missing or not finite for %d records" % (
                    seed, sum(1 for v in vq if v is None or not math.isfinite(v))))
                ok_all = False
                continue
            lods[seed] = vq
            for e, v in zip(mine, vq):
                e["lod"] = v
            for tr in TRANCHES:
                cut = tranches[tr]
                passed = [e for e in evals if e["lod"] >= cut]
                tp = sum(e["true"] for e in passed)
                counts[tr].append(sum(1 for e in mine if e["lod"] >= cut))
                rec, prec = tp / true_calls, (tp / len(passed) if passed else 0.0)
                bp, bname, _ = best_single(evals, names + ["QUAL"], tp)
                target = 0.985 if tr == "99.00" else 0.89
                ratio = 0.7 if tr == "99.00" else 0.9
                good = rec >= target and (prec >= ratio * bp if caller == "freebayes" else prec >= unf)
                ok_all &= good
                rtr = sum(1 for e in trained if e["lod"] >= cut) / max(len(trained), 1)
                print("%-9s %-7s %8d %8.4f %9.4f %9.4f %8.4f | %-30s %9.4f %s" % (
                    seed, tr, len(passed), rec, tp / planted, rtr, prec, bname, bp,
                    "" if good else "  <- below target"))
        if len(lods) >= 2:
            first = lods[seeds[0]] if seeds[0] in lods else next(iter(lods.values()))
            rho = [spearman(first, v) for s, v in lods.items() if v is not first]
            allv = [x for v in lods.values() for x in v]
            print("Spearman of VQSLOD against the first seed: %s (min %.4f)" % (
                " ".join("%.4f" % r for r in rho), min(rho)))
            ok_all &= min(rho) >= 0.98
            for tr in TRANCHES:
                c = counts[tr]
                spread = max(c) - min(c)
                allowed = max(0.02 * sum(c) / len(c), 5)
                ok_all &= spread < allowed
                print("PASS records at %s over seeds: %s (spread %d, allowed < %.1f)" % (
                    tr, " ".join(map(str, c)), spread, allowed))
            print("VQSLOD range over all seeds: [%.3f, %.3f]" % (min(allv), max(allv)))
print("\nall targets met" if ok_all else "\nsome targets missed")
