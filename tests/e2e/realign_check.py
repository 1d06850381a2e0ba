#!/usr/bin/python3
"""Checks a Realigner output against its input.

  realign_check.py IN.bam OUT.bam [--no-matefix] [--no-move] [--max-isize N]

Always: every read is written exactly once (the multiset of QNAME and FLAG),
the output is coordinate-sorted. Mate repair: every primary pair with both
ends mapped on one contig and |input TLEN| <= N has PNEXT, MC, MQ and TLEN
from its mate; pairs beyond N or across contigs keep their input mate fields
and gain no MC or MQ. --no-matefix: no record gains MC or MQ and RNEXT,
PNEXT, TLEN equal the input's. --no-move: no record carries OC and POS,
CIGAR, MAPQ, SEQ and QUAL equal the input's. Realigned records (OC) are
checked against their input (OC, MAPQ, OP, MD, NM, SEQ, QUAL, shift).
"""
import collections
import sys

import pysam


def key(r):
    return (r.query_name, r.flag)


def five(r):
    return r.reference_end - 1 if r.is_reverse else r.reference_start


def main():
    args = sys.argv[1:]
    nomatefix = "--no-matefix" in args
    nomove = "--no-move" in args
    maxis = 3000
    if "--max-isize" in args:
        maxis = int(args[args.index("--max-isize") + 1])
    inp, out = [a for a in args if not a.startswith("--") and not a.isdigit()][:2]
    fails = []

    def fail(msg):
        if len(fails) < 20:
            fails.append(msg)

    src = {}
    dup_in = collections.Counter()
    with pysam.AlignmentFile(inp) as f:
        for r in f.fetch(until_eof=True):
            src[key(r)] = r
            dup_in[key(r)] += 1
    res = {}
    cnt = collections.Counter()
    last = (-1, -1)
    with pysam.AlignmentFile(out) as f:
        for r in f.fetch(until_eof=True):
            cnt[key(r)] += 1
            res[key(r)] = r
            tid = r.reference_id if r.reference_id >= 0 else 1 << 30
            here = (tid, r.reference_start)
            if here < last:
                fail("unsorted at %s %s" % (r.query_name, here))
            last = here
    if cnt != dup_in:
        diff = (cnt - dup_in) + (dup_in - cnt)
        fail("read multiset differs: %d keys, e.g. %s" % (len(diff), list(diff)[:3]))

    moved = 0
    for k, o in res.items():
        i = src.get(k)
        if i is None:
            continue
        if o.has_tag("OC"):
            moved += 1
            if nomove:
                fail("OC on %s" % (k,))
            if o.get_tag("OC") != i.cigarstring:
                fail("OC %s != input CIGAR %s for %s" % (o.get_tag("OC"), i.cigarstring, k))
            want = i.mapping_quality if i.mapping_quality == 255 else min(i.mapping_quality + 10, 254)
            if o.mapping_quality != want:
                fail("MAPQ %d != %d for %s" % (o.mapping_quality, want, k))
            if o.reference_start != i.reference_start:
                if not o.has_tag("OP") or o.get_tag("OP") != i.reference_start + 1:
                    fail("OP missing or wrong for %s" % (k,))
            elif o.has_tag("OP"):
                fail("OP without a move for %s" % (k,))
            if o.has_tag("MD"):
                fail("MD kept on %s" % (k,))
            if o.has_tag("NM") != i.has_tag("NM"):
                fail("NM presence changed for %s" % (k,))
            if o.query_sequence != i.query_sequence or list(o.query_qualities or []) != list(i.query_qualities or []):
                fail("SEQ/QUAL changed for %s" % (k,))
            if abs(o.reference_start - i.reference_start) > 200:
                fail("moved too far: %s" % (k,))
        else:
            if (o.reference_start, o.cigarstring, o.mapping_quality, o.query_sequence) != (
                    i.reference_start, i.cigarstring, i.mapping_quality, i.query_sequence) and not (
                    o.is_unmapped and i.is_unmapped and o.cigarstring == i.cigarstring):
                fail("record changed without OC: %s" % (k,))

    # Mate fields.
    byname = collections.defaultdict(list)
    for k, o in res.items():
        if not (o.flag & 0x900) and o.is_paired:
            byname[o.query_name].append(o)
    for name, ends in byname.items():
        if len(ends) != 2:
            continue
        a, b = ends
        ia, ib = src[key(a)], src[key(b)]
        if nomatefix:
            for o, i in ((a, ia), (b, ib)):
                if (o.has_tag("MC") and not i.has_tag("MC")) or (o.has_tag("MQ") and not i.has_tag("MQ")):
                    fail("MC/MQ gained with mate fixing off: %s" % name)
                if (o.next_reference_id, o.next_reference_start, o.template_length) != (
                        i.next_reference_id, i.next_reference_start, i.template_length):
                    fail("mate fields changed with mate fixing off: %s" % name)
            continue
        if a.is_unmapped or b.is_unmapped:
            continue
        same = a.reference_id == b.reference_id
        if same and abs(ia.template_length) <= maxis:
            for o, m in ((a, b), (b, a)):
                if o.next_reference_start != m.reference_start:
                    fail("PNEXT %d != mate POS %d: %s" % (o.next_reference_start, m.reference_start, name))
                if not o.has_tag("MC") or o.get_tag("MC") != m.cigarstring:
                    fail("MC wrong: %s" % name)
                if not o.has_tag("MQ") or o.get_tag("MQ") != m.mapping_quality:
                    fail("MQ wrong: %s" % name)
            a5, b5 = five(a), five(b)
            t = b5 - a5 + 1 if b5 >= a5 else b5 - a5 - 1
            if a.template_length != t or b.template_length != -t:
                fail("TLEN %d/%d, want %d: %s" % (a.template_length, b.template_length, t, name))
        else:
            for o, i in ((a, ia), (b, ib)):
                if (o.next_reference_id, o.next_reference_start, o.template_length) != (
                        i.next_reference_id, i.next_reference_start, i.template_length):
                    fail("unmatched pair changed mate fields: %s" % name)
                if (o.has_tag("MC") and not i.has_tag("MC")) or (o.has_tag("MQ") and not i.has_tag("MQ")):
                    fail("unmatched pair gained MC/MQ: %s" % name)
    for m in fails:
        print("FAIL:", m)
    print("records %d, realigned %d" % (sum(cnt.values()), moved))
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
