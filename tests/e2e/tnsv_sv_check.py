#!/usr/bin/python3
"""Checks TNsv evidence of the SV genome against its planted joins.

usage: tnsv_sv_check.py DIR data.vcf.gz mate.vcf.gz [--germline]

Formats and order of both files; a clip cluster of the right side (rct >= 3)
within 5 bp of both ends of every join of junctions.tsv; abnormal pairs around
every deletion of 1.5 kb or more (none around the 300-bp one), the inversions,
the duplications, the translocation and the insertion. With --germline the
evidence comes from tn_tumor.bam/tn_normal.bam: no clip cluster near the
germline joins (the normal reads veto them) and normal as well as tumor pairs
across the germline deletion.
"""
import gzip
import re
import sys

D, DATA, MATE = sys.argv[1:4]
GERMLINE = "--germline" in sys.argv[4:]
errors = []

DATA_RE = re.compile(r"^\S+\t[0-9]+\t\*\t\*\t\*\t\*\t\*\tend=[0-9]+;rct=[0-9]+;type=[LR];"
                     r"ref=[ACGTN]+;alt=[ACGTN]+;tmapq=[0-9]+;rd=[0-9]+$")
MATE_RE = re.compile(r"^\S+\t[0-9]+\t\S+\t\*\t\*\t[0-9]+\t\*\tAR=[012];TN=[01];OR=[01];"
                     r"aprrname=\S+;aprpos=[0-9]+;aprmapq=[0-9]+;aprend=[0-9]+$")


def load(path, rx):
    contigs, rows = [], []
    with gzip.open(path, "rt") as f:
        lines = f.read().split("\n")
    if lines[0] != "##fileformat=VCFv4.2":
        errors.append(f"{path}: first line {lines[0]!r}")
    column = False
    for ln in lines[1:]:
        if not ln:
            continue
        m = re.match(r"##contig=<ID=([^,>]+)", ln)
        if m:
            contigs.append(m.group(1))
        elif ln.startswith("#CHROM"):
            column = True
        elif ln.startswith("#"):
            continue
        else:
            if not rx.match(ln):
                errors.append(f"{path}: bad line {ln}")
                continue
            w = ln.split("\t")
            info = dict(kv.split("=", 1) for kv in w[7].split(";"))
            rows.append((w[0], int(w[1]), info))
    if not column or not contigs:
        errors.append(f"{path}: no contig lines or column line")
    keys = [(contigs.index(c), p) for c, p, _ in rows]
    if keys != sorted(keys):
        errors.append(f"{path}: not sorted by contig order and position")
    return rows


def joins(path):
    out = []
    with open(path) as f:
        for ln in f:
            w = ln.rstrip("\n").split("\t")
            out.append((w[0], w[1], int(w[2]), w[3], w[4], int(w[5]), w[6], w[7] if len(w) > 7 else ""))
    return out


data = load(DATA, DATA_RE)
mate = load(MATE, MATE_RE)
for c, p, i in data:
    if int(i["end"]) != p + 1:
        errors.append(f"data line {c}:{p}: end {i['end']}")

by_contig = {}
for c, p, i in data:
    by_contig.setdefault(c, []).append((p, i))


def clip_near(c, pos, side, tol):
    return [i for p, i in by_contig.get(c, []) if abs(p - pos) <= tol and i["type"] == side and int(i["rct"]) >= 3]


def pairs(pred):
    return [(c, p, i) for c, p, i in mate if pred(c, p, i)]


def normal_holds(c, p, probe):
    # Whether a normal read near c:p holds the probe: the normal reads veto a
    # cluster whose clip shows up in them, by chance included.
    import pysam
    with pysam.AlignmentFile(f"{D}/{NORMAL}") as f:
        return any(probe in (r.query_sequence or "") for r in f.fetch(c, max(p - 300, 0), p + 300))


ref = {}
with open(f"{D}/ref.fa") as f:
    name = None
    for ln in f:
        if ln.startswith(">"):
            name = ln[1:].split()[0]
            ref[name] = []
        else:
            ref[name].append(ln.strip().upper())
ref = {k: "".join(v) for k, v in ref.items()}
NORMAL = "tn_normal.bam" if GERMLINE else "normal.bam"

somatic = joins(f"{D}/junctions.tsv")
vetoed = 0
for jid, ca, pa, sa, cb, pb, sb, ins in somatic:
    for c, p, s in ((ca, pa, sa), (cb, pb, sb)):
        if clip_near(c, p, s, 5):
            continue
        # A join from a kept end (R) to a kept start (L): the clip at the L end
        # ends with A's last bases (and the inserted ones), the clip at the R
        # end starts with the inserted bases and B's first ones.
        probe = None
        if sa == "R" and sb == "L":
            probe = (ref[ca][:pa] + ins)[-10:] if s == "L" else (ins + ref[cb][pb - 1:])[:10]
        if probe and normal_holds(c, p, probe):
            vetoed += 1
            print(f"{jid}: {c}:{p} side {s} vetoed by normal reads holding its clip's {probe}")
            continue
        errors.append(f"{jid}: no clip cluster of side {s} within 5 bp of {c}:{p}")
if vetoed > 1:
    errors.append(f"{vetoed} join ends vetoed by chance matches in the normal reads")

# Events from the joins: deletions and insertions (R then L forwards),
# duplications (R then L backwards), inversions (R,R + L,L), translocations.
for jid, ca, pa, sa, cb, pb, sb, ins in somatic:
    if ca != cb:
        if ca == "chr1":
            n = pairs(lambda c, p, i: c == ca and abs(p - pa) <= 1000 and i["AR"] == "0" and i["aprrname"] == cb)
            m = pairs(lambda c, p, i: c == cb and abs(p - pb) <= 1000 and i["AR"] == "0" and i["aprrname"] == ca)
            if len(n) < 5 or len(m) < 5:
                errors.append(f"{jid}: translocation pairs {len(n)} on {ca}, {len(m)} on {cb}")
        continue
    if sa == "R" and sb == "L" and pb == pa + 1:
        n = pairs(lambda c, p, i: c == ca and abs(p - pa) <= 1000 and i["AR"] == "2")
        if not n:
            errors.append(f"{jid}: insertion without mate-unmapped pairs")
    elif sa == "R" and sb == "L" and pb > pa:
        size = pb - pa - 1
        n = pairs(lambda c, p, i: c == ca and i["AR"] == "0" and i["TN"] == "1"
                  and pa - 600 <= int(i["aprpos"]) <= pa and pb <= p <= pb + 600)
        if size >= 1500 and len(n) < 5:
            errors.append(f"{jid}: deletion of {size} with {len(n)} tumor pairs")
        if size < 1000 and n:
            errors.append(f"{jid}: deletion of {size} with {len(n)} abnormal pairs")
    elif sa == "R" and sb == "L":
        n = pairs(lambda c, p, i: c == ca and pb - 600 <= p <= pa + 600 and i["AR"] == "0")
        if len(n) < 3:
            errors.append(f"{jid}: duplication with {len(n)} pairs")
    elif sa == sb == "R":
        n = pairs(lambda c, p, i: c == ca and pa - 600 <= p <= pb + 600 and i["AR"] == "1")
        if len(n) < 3:
            errors.append(f"{jid}: inversion with {len(n)} same-strand pairs")

if GERMLINE:
    for jid, ca, pa, sa, cb, pb, sb, ins in joins(f"{D}/junctions_germline.tsv"):
        for c, p in ((ca, pa), (cb, pb)):
            near = [i for q, i in by_contig.get(c, []) if abs(q - p) <= 20 and int(i["rct"]) >= 3]
            if near:
                errors.append(f"{jid}: germline join {c}:{p} keeps {len(near)} clip clusters")
        if sa == "R" and sb == "L":
            tn = {i["TN"] for c, p, i in pairs(lambda c, p, i: c == ca and i["AR"] == "0"
                                                and pa - 600 <= int(i["aprpos"]) <= pa and pb <= p <= pb + 600)}
            if tn != {"0", "1"}:
                errors.append(f"{jid}: germline deletion pairs from samples {sorted(tn)}")

for e in errors[:30]:
    print(e, file=sys.stderr)
if errors:
    print(f"{len(errors)} problems", file=sys.stderr)
    sys.exit(1)
print(f"{len(data)} clip lines, {len(mate)} pair lines: all checks pass")
