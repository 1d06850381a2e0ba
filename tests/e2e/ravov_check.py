#!/usr/bin/python3
"""Checks of the pileup somatic caller's outputs.

layout W1 .. W5: each wiggle file is a track line and fixedStep blocks that
  are sorted, never overlap, and every new block starts at a position its
  predecessor does not continue to; all files share one layout.
depth BAM REF TUMOR T.WIG N.WIG: the tumor and normal depth tracks equal an
  independent count: A/C/G/T bases of mapping quality 1..254 and base quality
  of at least 5, inside the fragment, overlapping mates counted once.
"""
import sys

import pysam


def read_wig(path):
    """{(contig, pos1): value} and the list of block starts."""
    values, blocks = {}, []
    contig, pos = None, None
    with open(path) as f:
        first = f.readline()
        if first != "track type=wiggle_0 name=SomaticCoverage\n":
            sys.exit(f"{path}: bad track line {first!r}")
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fixedStep"):
                kv = dict(w.split("=") for w in line.split()[1:])
                if kv.get("step") != "1":
                    sys.exit(f"{path}: bad step in {line}")
                contig, pos = kv["chrom"], int(kv["start"])
                blocks.append([contig, pos, 0])
                continue
            if contig is None:
                sys.exit(f"{path}: value before any fixedStep line")
            values[(contig, pos)] = line
            blocks[-1][2] += 1
            pos += 1
    return values, blocks


def layout(paths):
    ref = None
    for p in paths:
        values, blocks = read_wig(p)
        seen_contigs, last = [], None
        prev_end = None
        for contig, start, n in blocks:
            if n == 0:
                sys.exit(f"{p}: empty block {contig}:{start}")
            if contig != last:
                if contig in seen_contigs:
                    sys.exit(f"{p}: contig {contig} comes back")
                seen_contigs.append(contig)
                last, prev_end = contig, None
            if prev_end is not None and start <= prev_end:
                sys.exit(f"{p}: block {contig}:{start} overlaps or continues the one before")
            prev_end = start + n
        keys = (sorted(values), blocks)
        if ref is None:
            ref = keys
        elif keys != ref:
            sys.exit(f"{p}: layout differs from {paths[0]}")
    print("layout ok")


def fragment_span(r):
    """[begin, end) of the read after the adapter rule."""
    b, e = r.reference_start, r.reference_end
    t = r.template_length
    if (r.flag & 0xD) == 1 and r.is_reverse != r.mate_is_reverse and t != 0 and t <= 100:
        if r.is_reverse:
            if r.next_reference_start > b:
                b = max(b, r.next_reference_start)
        elif r.next_reference_start + t >= b:
            e = min(e, b + abs(t))
    return b, e


def cells(r):
    """{pos: (base, qual) or 'D'} inside the fragment."""
    b, e = fragment_span(r)
    out = {}
    seq, qual = r.query_sequence, r.query_qualities
    for q, p in r.get_aligned_pairs():
        if p is None or p < b or p >= e:
            continue
        if q is None:
            out[p] = "D"
        else:
            out[p] = (seq[q], qual[q])
    return out


def depth(bam_path, ref_path, tumor, twig, nwig):
    fa = pysam.FastaFile(ref_path)
    bam = pysam.AlignmentFile(bam_path)
    rg_sample = {rg["ID"]: rg.get("SM", "") for rg in bam.header.to_dict().get("RG", [])}
    want = {}
    for contig in bam.references:
        seq = fa.fetch(contig)
        counts = {}
        seen = set()
        by_name = {}
        reads = [r for r in bam.fetch(contig) if not (r.flag & 0x704) and r.mapping_quality != 255]
        singles, pairs = [], []
        for r in reads:
            # Mates whose later read starts before the earlier one ends.
            key = r.query_name
            if (r.flag & 1) and key in by_name and r.reference_start < by_name[key].reference_end:
                singles.remove(by_name[key])
                pairs.append((by_name.pop(key), r))
                continue
            if r.flag & 1:
                by_name[key] = r
            singles.append(r)

        def add(r, p, base, q):
            is_t = rg_sample.get(r.get_tag("RG"), "") == tumor
            if r.mapping_quality == 0 or base not in "ACGT" or q < 5:
                return
            counts.setdefault(p, [0, 0])[0 if is_t else 1] += 1

        for r in singles:
            for p, c in cells(r).items():
                seen.add(p)
                if c != "D":
                    add(r, p, *c)
        for a, b in pairs:
            is_t = rg_sample.get(a.get_tag("RG"), "") == tumor
            ca, cb = cells(a), cells(b)
            for p in set(ca) | set(cb):
                seen.add(p)
                x, y = ca.get(p), cb.get(p)
                xa = x not in (None, "D") and x[0] in "ACGT"
                ya = y not in (None, "D") and y[0] in "ACGT"
                pick = None
                if xa and ya:
                    if x[0] == y[0]:
                        pick = (b, y) if y[1] > x[1] else (a, x)
                    elif not is_t:
                        pick = (b, y) if y[0] != seq[p] else (a, x)
                elif xa:
                    if y != "D":
                        pick = (a, x)
                elif ya:
                    if x != "D" or (not is_t and y[0] != seq[p]):
                        pick = (b, y)
                if pick:
                    add(pick[0], p, *pick[1])
        for p in seen:
            if p < len(seq) and seq[p] in "ACGT":
                t, n = counts.get(p, [0, 0])
                want[(contig, p + 1)] = (str(t), str(n))
    tv, _ = read_wig(twig)
    nv, _ = read_wig(nwig)
    if set(tv) != set(want):
        extra, missing = set(tv) - set(want), set(want) - set(tv)
        sys.exit(f"positions differ: {len(extra)} extra e.g. {sorted(extra)[:3]}, "
                 f"{len(missing)} missing e.g. {sorted(missing)[:3]}")
    bad = [k for k in want if (tv[k], nv[k]) != want[k]]
    if bad:
        k = sorted(bad)[0]
        sys.exit(f"{len(bad)} depths differ, e.g. {k}: got {(tv[k], nv[k])} want {want[k]}")
    print(f"depth ok {len(want)}")


if __name__ == "__main__":
    if sys.argv[1] == "layout":
        layout(sys.argv[2:])
    elif sys.argv[1] == "depth":
        depth(*sys.argv[2:7])
    else:
        sys.exit("usage: layout W... | depth BAM REF TUMOR T.WIG N.WIG")
