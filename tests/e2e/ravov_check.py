#!/usr/bin/python3
"""Checks of the pileup somatic caller's outputs.

layout W1 .. W5: each wiggle file is a track line and fixedStep blocks that
  are sorted, never overlap, and every new block starts at a position its
  predecessor does not continue to; all files share one layout.
depth BAM REF TUMOR T.WIG N.WIG: the tumor and normal depth tracks equal an
  independent count: A/C/G/T bases of mapping quality 1..254 and base quality
  of at least 5, inside the fragment, overlapping mates counted once.
ad BAM REF VCF TUMOR NORMAL: the AD values of every record equal an
  independent count of the read observations at its position: inside the
  fragment, one per read pair (agreeing mates keep the better quality; in
  the tumor disagreeing mates both drop out, in the normal a later
  non-reference base wins), base quality at least 5; the tumor also needs
  mapping quality above 0 and a read that is not noisy (XT:A:M, a soft-clip
  share of at least 0.3, or mismatch qualities summing to more than 100).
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


def noisy(r, seq):
    if r.has_tag("XT") and r.get_tag("XT") == "M":
        return True
    if r.query_length == 0:
        return True
    total = sum(n for _, n in r.cigartuples)
    soft = sum(n for op, n in r.cigartuples if op == 4)
    import struct
    f32 = lambda v: struct.unpack("f", struct.pack("f", v))[0]
    if total and f32(f32(soft) / f32(total)) >= f32(0.3):
        return True
    mism = sum(r.query_qualities[q] for q, p in r.get_aligned_pairs(matches_only=True)
               if r.query_sequence[q] != seq[p])
    return mism > 100


def dedupe(obs, ref, prefer_alt):
    """obs: [name, value, qual, extra]; returns the counted ones."""
    counted = [True] * len(obs)
    seen = {}
    for i, (name, val, q, _) in enumerate(obs):
        if name not in seen:
            seen[name] = i
            continue
        j = seen[name]
        if obs[j][1] == val:
            if q > obs[j][2]:
                counted[j] = False
                seen[name] = i
            else:
                counted[i] = False
        elif not prefer_alt:
            counted[i] = counted[j] = False
            del seen[name]
        elif val == ref:
            counted[i] = False
        else:
            counted[j] = False
            seen[name] = i
    return [o for o, c in zip(obs, counted) if c]


def allele_depths(bam_path, ref_path, vcf_path, tumor, normal):
    fa = pysam.FastaFile(ref_path)
    bam = pysam.AlignmentFile(bam_path)
    rg_sample = {rg["ID"]: rg.get("SM", "") for rg in bam.header.to_dict().get("RG", [])}
    seqs = {}
    n = 0
    for rec in pysam.VariantFile(vcf_path):
        seq = seqs.setdefault(rec.contig, fa.fetch(rec.contig))
        p = rec.pos - 1
        obs = {tumor: [], normal: []}
        for r in bam.fetch(rec.contig, p, p + 1):
            if r.flag & 0x704 or r.mapping_quality == 255:
                continue
            b, e = fragment_span(r)
            if not b <= p < e:
                continue
            c = cells(r).get(p)
            if c is None:
                continue
            sample = rg_sample.get(r.get_tag("RG"), "")
            if c == "D":
                obs[sample].append([r.query_name, "D", 60, r])
            elif c[0] in "ACGT":
                obs[sample].append([r.query_name, c[0], c[1], r])
        want = {}
        for sample, prefer_alt in ((tumor, False), (normal, True)):
            kept = dedupe(obs[sample], seq[p], prefer_alt)
            ok = [o for o in kept if o[1] != "D" and o[2] >= 5]
            if sample == tumor:
                ok = [o for o in ok if o[3].mapping_quality > 0 and not noisy(o[3], seq)]
            want[sample] = (sum(o[1] == rec.ref for o in ok), sum(o[1] == rec.alts[0] for o in ok))
        for sample in (tumor, normal):
            got = tuple(rec.samples[sample]["AD"])
            if got != want[sample]:
                sys.exit(f"{rec.contig}:{rec.pos} {sample} AD {got}, independent count {want[sample]}")
        n += 1
    print(f"ad ok {n}")


def pairs_fixture(out):
    """A tiny tumor-normal BAM for the mate rules: a tumor pair and a normal
    pair whose mates disagree at 0-based 40, a tumor pair whose first mate
    has a base where the second has a deletion (130), and a forward read of
    a 40-base fragment starting at 200."""
    import random
    rnd = random.Random(7)
    seq = "".join(rnd.choice("ACGT") for _ in range(400))
    with open(f"{out}/pref.fa", "w") as f:
        f.write(">chr1\n" + seq + "\n")
    pysam.faidx(f"{out}/pref.fa")
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "chr1", "LN": 400}],
              "RG": [{"ID": "t", "SM": "TUMOR"}, {"ID": "n", "SM": "NORMAL"}]}
    alt = {"A": "C", "C": "G", "G": "T", "T": "A"}
    reads = []

    def read(name, rg, flag, pos, cigar, mpos, isize, bases=None):
        a = pysam.AlignedSegment()
        a.query_name, a.flag, a.reference_id, a.reference_start = name, flag, 0, pos
        a.mapping_quality, a.cigarstring = 60, cigar
        a.next_reference_id, a.next_reference_start, a.template_length = 0, mpos, isize
        length = sum(int(n) for n, op in __import__("re").findall(r"(\d+)([MIS=X])", cigar))
        if bases is None:
            bases = seq[pos:pos + length]
        a.query_sequence = bases
        a.query_qualities = pysam.qualitystring_to_array("I" * len(bases))
        a.set_tag("RG", rg)
        reads.append(a)

    for name, rg in (("tp", "t"), ("np", "n")):
        read(name, rg, 0x1 | 0x20 | 0x40, 10, "50M", 30, 300)
        b = seq[30:80]
        read(name, rg, 0x1 | 0x10 | 0x80, 30, "50M", 10, -300, b[:10] + alt[b[10]] + b[11:])
    read("td", "t", 0x1 | 0x20 | 0x40, 100, "50M", 120, 300)
    read("td", "t", 0x1 | 0x10 | 0x80, 120, "10M1D39M", 100, -300, seq[120:130] + seq[131:170])
    read("ad", "t", 0x1 | 0x20 | 0x40, 200, "60M", 220, 40)
    reads.sort(key=lambda a: a.reference_start)
    with pysam.AlignmentFile(f"{out}/pairs.bam", "wb", header=header) as f:
        for a in reads:
            f.write(a)
    pysam.index(f"{out}/pairs.bam")


if __name__ == "__main__":
    if sys.argv[1] == "layout":
        layout(sys.argv[2:])
    elif sys.argv[1] == "pairs":
        pairs_fixture(sys.argv[2])
    elif sys.argv[1] == "value":
        # value WIG CONTIG POS1: the track's value there, "-" without one.
        print(read_wig(sys.argv[2])[0].get((sys.argv[3], int(sys.argv[4])), "-"))
    elif sys.argv[1] == "ad":
        allele_depths(*sys.argv[2:7])
    elif sys.argv[1] == "depth":
        depth(*sys.argv[2:7])
    else:
        sys.exit("usage: layout W... | depth BAM REF TUMOR T.WIG N.WIG")
