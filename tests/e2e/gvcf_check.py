#!/usr/bin/python3
"""GVCF checks shared by the callers' end-to-end tests.

tile GVCF SPANS...         every base of each span (CHROM:BEGIN-END, 1-based,
                           inclusive) is stated once: blocks cover [POS, END],
                           variant records [POS, POS + len(REF) - 1]; no base is
                           in two blocks or in a block and a variant record;
                           variant records overlap only where a later one starts
                           inside an earlier one's REF; POS never decreases;
                           every record's last ALT is <NON_REF> (with --nonref).
confidence GVCF TRUTH CALLABLE [NORM_GVCF NORM_VARIANTS]
                           confident reference where the truth has nothing, no
                           confident reference over truth variants, and the
                           variant-mode PASS calls among the GVCF's records
                           (both split and left-aligned beforehand).
Exit status 1 with the first faults on stderr.
"""
import bisect
import sys

import pysam


def records(path):
    with pysam.VariantFile(path) as f:
        for r in f:
            alts = list(r.alts or ())
            block = alts == ["<NON_REF>"]
            end = r.stop if block else r.pos + len(r.ref) - 1
            yield r, block, end


def parse_span(text):
    c, _, rest = text.rpartition(":")
    b, _, e = rest.partition("-")
    return c, int(b), int(e)


def tile(path, spans, nonref):
    faults = []
    want = {}
    for s in spans:
        c, b, e = parse_span(s)
        want.setdefault(c, []).append((b, e))
    covered = {c: [] for c in want}  # (begin, end, is_block) in file order
    last_pos = {}
    for r, block, end in records(path):
        c = r.chrom
        if nonref and (not r.alts or r.alts[-1] != "<NON_REF>"):
            faults.append("%s:%d: last ALT is not <NON_REF>" % (c, r.pos))
        if r.pos < last_pos.get(c, 0):
            faults.append("%s:%d: POS decreases" % (c, r.pos))
        last_pos[c] = r.pos
        if c in covered:
            covered[c].append((r.pos, end, block))
    for c, items in covered.items():
        # Blocks and variant spans must not share a base, except variant
        # records starting inside an earlier variant's REF.
        reach = 0  # last base stated so far
        var_reach = 0
        for b, e, block in items:
            if b <= reach:
                inside_var = not block and b <= var_reach
                if not inside_var:
                    faults.append("%s:%d-%d: overlaps an earlier record (stated up to %d)" % (c, b, e, reach))
            if not block:
                var_reach = max(var_reach, e)
            reach = max(reach, e)
        merged = []
        for b, e, _ in sorted(items):
            if merged and b <= merged[-1][1] + 1:
                merged[-1][1] = max(merged[-1][1], e)
            else:
                merged.append([b, e])
        for b, e in want[c]:
            i = bisect.bisect_right([m[0] for m in merged], b) - 1
            if i < 0 or merged[i][1] < e or merged[i][0] > b:
                hole = b if i < 0 or merged[i][0] > b else merged[i][1] + 1
                faults.append("%s:%d-%d: not covered from %d" % (c, b, e, hole))
    return faults


def read_bed(path):
    out = {}
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith(("#", "track")):
                continue
            c, b, e = line.split()[:3]
            out.setdefault(c, []).append((int(b) + 1, int(e)))
    return out


def confidence(path, truth, callable_bed, norm_gvcf, variants):
    faults = []
    mask = read_bed(callable_bed)
    tv = {}
    kinds = {}
    with pysam.VariantFile(truth) as f:
        for r in f:
            tv.setdefault(r.chrom, []).append((r.pos, r.pos + len(r.ref) - 1))
            snp = all(len(a) == len(r.ref) == 1 for a in r.alts or ())
            kinds[(r.chrom, r.pos)] = "snp" if snp else "indel"
    for c in tv:
        tv[c].sort()

    def in_mask(c, p):
        for b, e in mask.get(c, ()):
            if b <= p <= e:
                return True
        return False

    def near_truth(c, p, d):
        lst = tv.get(c, [])
        i = bisect.bisect_left(lst, (p - d - 1000, 0))
        for b, e in lst[i:]:
            if b > p + d:
                break
            if b - d <= p <= e + d:
                return True
        return False

    blocks = {}
    calls = set()
    with pysam.VariantFile(path) as f:
        for r in f:
            alts = list(r.alts or ())
            if alts == ["<NON_REF>"]:
                s = r.samples[0]
                blocks.setdefault(r.chrom, []).append((r.pos, r.stop, s["GQ"], s.get("MIN_DP", s.get("DP"))))
    if norm_gvcf:
        with pysam.VariantFile(norm_gvcf) as f:
            for r in f:
                for a in r.alts or ():
                    if a != "<NON_REF>":
                        calls.add((r.chrom, r.pos, r.ref, a))
    conf_total = conf_good = 0
    for c, lst in blocks.items():
        for b, e, gq, dp in lst:
            if dp is None or dp < 20:
                continue
            for p in range(b, e + 1):
                if in_mask(c, p) and not near_truth(c, p, 10):
                    conf_total += 1
                    conf_good += gq >= 20
    # Truth variants stated as confident reference.
    stated = {"snp": [0, 0], "indel": [0, 0]}
    for (c, p), kind in kinds.items():
        if not in_mask(c, p):
            continue
        stated[kind][1] += 1
        lst = blocks.get(c, [])
        i = bisect.bisect_right(lst, (p, 1 << 40, 0, 0)) - 1
        if i >= 0 and lst[i][0] <= p <= lst[i][1] and lst[i][2] >= 20:
            stated[kind][0] += 1
    frac = conf_good / conf_total if conf_total else 0.0
    print("confident reference: %d of %d (%.4f)" % (conf_good, conf_total, frac))
    if frac < 0.95:
        faults.append("confident reference %.4f < 0.95" % frac)
    for kind, limit in (("snp", 0.005), ("indel", 0.01)):
        n, tot = stated[kind]
        f = n / tot if tot else 0.0
        print("truth %s in GQ>=20 blocks: %d of %d (%.4f)" % (kind, n, tot, f))
        if f > limit:
            faults.append("truth %s in confident blocks %.4f > %g" % (kind, f, limit))
    if variants:
        want = set()
        with pysam.VariantFile(variants) as f:
            for r in f:
                if list(r.filter.keys()) in ([], ["PASS"]):
                    for a in r.alts or ():
                        want.add((r.chrom, r.pos, r.ref, a))
        found = len(want & calls)
        f = found / len(want) if want else 1.0
        print("variant-mode PASS calls among GVCF records: %d of %d (%.4f)" % (found, len(want), f))
        if f < 0.99:
            faults.append("variant-mode calls found %.4f < 0.99" % f)
    return faults


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    if argv[1] == "tile":
        nonref = "--nonref" in argv
        faults = tile(argv[2], [a for a in argv[3:] if a != "--nonref"], nonref)
    elif argv[1] == "confidence":
        faults = confidence(argv[2], argv[3], argv[4], argv[5] if len(argv) > 6 else None,
                            argv[6] if len(argv) > 6 else None)
    else:
        sys.exit(__doc__)
    if faults:
        sys.stderr.write("\n".join(faults[:10]) + "\n")
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv)
