#!/usr/bin/python3
"""Checks a split BAM against its input, read by read.

usage: rnasplit_check.py IN.bam OUT.bam REF.fa [--no-overhang]

- no output CIGAR holds N; output positions are sorted;
- the record count equals the input records without N (or without any
  aligned segment) plus the aligned segments of the others;
- for every input read whose pieces lost no overhang: the pieces' SEQ and
  QUAL, in order, join to the input's, and their aligned blocks equal the
  input's;
- every clipped overhang is at most 40 bases and differs from the
  reference in more than one base or in at least half of its bases
  (--no-overhang: no piece is clipped);
- NM and MD of every piece that carries them are what the reference gives;
  every record's OQ (when present) is as long as its SEQ.
Prints "reads R pieces P clipped C" and one line per fault; exits 1 on any.
"""
import sys
from collections import defaultdict

import pysam

ALIGNED = (0, 7, 8)  # M, =, X
NSKIP = 3


def segments(cig):
    """Operations of each segment between N operations."""
    out, cur = [], []
    for op, n in cig:
        if op == NSKIP:
            out.append(cur)
            cur = []
        else:
            cur.append((op, n))
    out.append(cur)
    return out


def expected_pieces(rec):
    cig = rec.cigartuples or []
    if not any(op == NSKIP for op, _ in cig):
        return 1
    segs = [s for s in segments(cig) if any(op in ALIGNED for op, _ in s)]
    return len(segs) if segs else 1


def nm_md(rec, ref):
    """NM and MD of a record against the reference, as the usual tools count."""
    seq = rec.query_sequence or ""
    nm, md, run = 0, [], 0
    x, y = rec.reference_start, 0
    for op, n in rec.cigartuples:
        if op in ALIGNED:
            for k in range(n):
                r = ref[x + k]
                if seq[y + k] == r and r != "N":
                    run += 1
                else:
                    md.append("%d%s" % (run, r))
                    run = 0
                    nm += 1
            x += n
            y += n
        elif op == 2:
            md.append("%d^%s" % (run, ref[x:x + n]))
            run = 0
            nm += n
            x += n
        elif op == 1:
            nm += n
            y += n
        elif op == 4:
            y += n
        elif op == NSKIP:
            x += n
    md.append(str(run))
    return nm, "".join(md)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    no_overhang = "--no-overhang" in sys.argv
    inp, out, ref_path = args
    fa = pysam.FastaFile(ref_path)
    refs = {c: fa.fetch(c).upper() for c in fa.references}
    faults = []

    def fault(msg):
        if len(faults) < 20:
            print(msg)
        faults.append(msg)

    ins = defaultdict(list)
    want = 0
    with pysam.AlignmentFile(inp) as f:
        for r in f.fetch(until_eof=True):
            want += expected_pieces(r) if not r.is_unmapped else 1
            if not r.is_unmapped and not r.is_secondary:
                ins[(r.query_name, r.flag)].append(r)
    pieces = defaultdict(list)
    got = 0
    last = (-1, -1)
    with pysam.AlignmentFile(out) as f:
        for r in f.fetch(until_eof=True):
            got += 1
            if r.cigarstring and "N" in r.cigarstring:
                fault("N in output: %s %s" % (r.query_name, r.cigarstring))
            if not r.is_unmapped or r.reference_id >= 0:
                key = (r.reference_id, r.reference_start)
                if key < last:
                    fault("unsorted at %s:%d" % (r.reference_name, r.reference_start + 1))
                last = key
            if r.has_tag("OQ") and len(r.get_tag("OQ")) != len(r.query_sequence or ""):
                fault("OQ length differs from SEQ: %s" % r.query_name)
            if not r.is_unmapped and r.cigarstring and "H" in r.cigarstring and r.query_sequence:
                ref = refs[r.reference_name]
                nm, md = nm_md(r, ref)
                if r.has_tag("NM") and r.get_tag("NM") != nm:
                    fault("NM %s != %d: %s %s" % (r.get_tag("NM"), nm, r.query_name, r.cigarstring))
                if r.has_tag("MD") and r.get_tag("MD").upper() != md:
                    fault("MD %s != %s: %s %s" % (r.get_tag("MD"), md, r.query_name, r.cigarstring))
            if not r.is_unmapped and not r.is_secondary:
                pieces[(r.query_name, r.flag)].append(r)
    if got != want:
        fault("%d records written, %d expected" % (got, want))

    clipped = 0
    nreads = 0
    for key, recs in ins.items():
        if len(recs) != 1:
            continue  # two records of one name and flag: not told apart
        src = recs[0]
        if not src.cigarstring or "N" not in src.cigarstring or not src.query_sequence:
            continue
        nreads += 1
        out_recs = sorted(pieces.get(key, []), key=lambda r: r.reference_start)
        out_recs = [r for r in out_recs if r.reference_start >= src.reference_start
                    and r.reference_end <= src.reference_end]
        seq = "".join(r.query_sequence for r in out_recs)
        if seq == src.query_sequence:
            qual = [q for r in out_recs for q in r.query_qualities]
            if qual != list(src.query_qualities):
                fault("QUAL of the pieces of %s differ" % key[0])
            blocks = [b for r in out_recs for b in r.get_blocks()]
            if blocks != src.get_blocks():
                fault("blocks of the pieces of %s differ: %s vs %s" % (key[0], blocks, src.get_blocks()))
            continue
        # Lost bases: each piece is its segment's bases less a clipped
        # overhang at either end, which must differ from the reference
        # (compared as the clipping compared it: as if aligned from the
        # segment's unclipped ends).
        if no_overhang:
            fault("a piece of %s lost bases with overhangs ignored" % key[0])
            continue
        ref = refs[src.reference_name]
        segs = []  # (query begin, query end, unclipped start, unclipped end)
        q, x = 0, src.reference_start
        cur = None
        for op, n in src.cigartuples:
            if op == NSKIP:
                if cur and cur[4]:
                    segs.append(cur)
                cur = None
                x += n
                continue
            if cur is None:
                cur = [q, q, x, x, False]
            if op == 4:
                if cur[1] == cur[0] and not cur[4]:
                    cur[2] -= n  # leading soft clip: unclipped start
                else:
                    cur[3] += n
                cur[1] += n
                q += n
                continue
            if op in ALIGNED:
                cur[4] = True
            if op in (0, 1, 7, 8):
                cur[1] += n
                q += n
            if op in (0, 2, 7, 8):
                cur[3] += n
                x += n
        if cur and cur[4]:
            segs.append(cur)
        qs = src.query_sequence
        if len(segs) != len(out_recs):
            fault("%s: %d segments, %d pieces" % (key[0], len(segs), len(out_recs)))
            continue
        for (qa, qb, us, ue, _), r in zip(segs, out_recs):
            ps = r.query_sequence or ""
            seg = qs[qa:qb]
            front = seg.find(ps) if ps else -1
            if front < 0:
                fault("a piece of %s is not part of its segment" % key[0])
                continue
            back = len(seg) - front - len(ps)
            for lo, hi, r0 in ((qa, qa + front, us), (qb - back, qb, ue - back)):
                if hi <= lo:
                    continue
                clipped += 1
                diff = sum(1 for k in range(hi - lo) if qs[lo + k] != ref[r0 + k])
                # Clipped once more than the allowed mismatches (1) differ, or
                # at least half of the overhang.
                if (diff <= 1 and diff * 2 < hi - lo) or hi - lo > 40:
                    fault("overhang of %s (%d bases) differs in %d only" % (key[0], hi - lo, diff))
    print("reads %d pieces %d clipped %d" % (nreads, got, clipped))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
