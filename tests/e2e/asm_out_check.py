#!/usr/bin/python3
"""Checks the assembly probe's OUT.txt, region by region.

usage: asm_out_check.py OUT.txt

For every region with events: trimmed within the active region, trimmed
within padded within the reference span, every event overlapping the active
region inside the trimmed span (its part inside the active region); every cut
haplotype's CIGAR spans the cut span and reads its bases' length; the events
of the cut haplotypes equal the events of the uncut ones inside the cut span
(except those of a haplotype with an indel ending on the span's end, which
the trimmer drops).
Regions marked "no events" list no events. Prints "regions N with events M"
and one line per fault; exits 1 on any fault.
"""
import re
import sys

LOC = re.compile(r"^(.*):(-?\d+)-(-?\d+)$")
CIGAR = re.compile(r"(-?\d+)([MIDNSHP=XB])")


def loc(text):
    m = LOC.match(text)
    if not m:
        raise ValueError("bad location %r" % text)
    return m.group(1), int(m.group(2)), int(m.group(3))


def listing(text):
    """(bases, len, loc, cigar, [event texts]) of one haplotype listing."""
    head, _, rest = text.partition(",events=EventMap{")
    if not rest.endswith("}"):
        raise ValueError("no event map in %r" % text[:80])
    fields = dict(f.split("=", 1) for f in head.split(","))
    events = [e for e in rest[:-1].split(",") if e]
    return fields["bases"], int(fields["len"]), loc(fields["GenomeLoc"]), fields["cigar"], events


def cigar_lengths(c):
    ref = query = 0
    for n, op in CIGAR.findall(c):
        n = int(n)
        if op in "MDN=X":
            ref += n
        if op in "MIS=X":
            query += n
    return ref, query


def check(path):
    faults = []
    blocks = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("region "):
                w = line.split()
                blocks.append({"active": loc(w[1]), "ref": loc(w[3]), "haps": [], "cuts": [], "trim": None})
            elif line.startswith("refHaplotype : "):
                pass
            elif line.startswith("cut "):
                blocks[-1]["cuts"].append(listing(line.split(" : ", 1)[1]))
            elif line.startswith("trimmed "):
                w = line.split()
                blocks[-1]["trim"] = (loc(w[1]), loc(w[3]))
            elif line == "no events":
                blocks[-1]["trim"] = "none"
            else:
                blocks[-1]["haps"].append(listing(line.split(" : ", 1)[1]))
    with_events = 0
    for b in blocks:
        _, a0, a1 = b["active"]
        _, r0, r1 = b["ref"]
        name = "region %s:%d-%d" % (b["active"][0], a0, a1)
        events = {e for h in b["haps"] for e in h[4]}
        if b["trim"] == "none" or b["trim"] is None:
            if events:
                faults.append("%s: events but no trimming" % name)
            continue
        with_events += 1
        (_, c0, c1), (_, f0, f1) = b["trim"]
        if not (a0 <= c0 <= c1 <= a1):
            faults.append("%s: trimmed %d-%d outside the active region" % (name, c0, c1))
        if not (r0 <= f0 <= c0 and c1 <= f1 <= r1):
            faults.append("%s: trimmed %d-%d / padded %d-%d / reference %d-%d" % (name, c0, c1, f0, f1, r0, r1))
        for e in events:
            _, s, t = loc(e.split("/")[0])
            if s < a1 and t > a0 and not (c0 <= max(s, a0) and min(t, a1) <= c1):
                faults.append("%s: event %s outside the trimmed span %d-%d" % (name, e, c0, c1))
        if not b["cuts"]:
            continue
        k0 = min(h[2][1] for h in b["cuts"])
        k1 = max(h[2][2] for h in b["cuts"])
        for bases, n, (_, s, t), cig, _ in b["cuts"]:
            rl, ql = cigar_lengths(cig)
            if (s, t) != (k0, k1) or rl != t - s:
                faults.append("%s: cut %s at %d-%d does not span the cut span %d-%d" % (name, cig, s, t, k0, k1))
            if ql != n or len(bases) != n:
                faults.append("%s: cut %s reads %d bases, haplotype has %d" % (name, cig, ql, n))
        # An indel ending on the cut span's end cannot be cut (the cut would
        # end with it), so the trimmer drops its haplotype: such haplotypes
        # may lose their events, the others may not.
        cut_events = {e for h in b["cuts"] for e in h[4]}
        required, allowed = set(), set()
        for h in b["haps"]:
            own = set()
            border = False
            for e in h[4]:
                where, allele = e.split("/")
                _, s, t = loc(where)
                if k0 <= s and t <= k1:
                    own.add(e)
                    if t == k1 and (t - s != 1 or len(allele) != 1):
                        border = True
            allowed |= own
            if not border:
                required |= own
        if not (required <= cut_events <= allowed):
            faults.append("%s: cut events %s, required %s, allowed %s" %
                          (name, sorted(cut_events), sorted(required), sorted(allowed)))
    print("regions %d with events %d" % (len(blocks), with_events))
    for f in faults[:50]:
        print(f)
    return not faults


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: asm_out_check.py OUT.txt")
    sys.exit(0 if check(sys.argv[1]) else 1)
