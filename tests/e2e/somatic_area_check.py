#!/usr/bin/python3
"""Checks an area-information file of the tumor-normal caller against the
planted truth of a tumor-normal data set.

Usage: somatic_area_check.py DATA AREA [--tumor-only] [--region C:B-E] [--limits]
                              [--no-veto]
DATA holds somatic.vcf.gz, germline.vcf.gz, callable.bed, normal.bam and
ref.fa.fai. --region restricts the truth and the genome to one stretch (the
run's interval). --limits also enforces that the rows cover under 10% of the
genome and that the normal vetoes germline sites: the share of germline
heterozygous SNPs (normal depth >= 10) inside rows farther than 300 bp from
every planted site is at most the far rows' share of the genome plus 2
percentage points (reported otherwise). --no-veto is for a run that ignores
the normal at detection: there the share must be above 40%, and the recall and
cover limit does not apply. Prints the figures and the faults; exits 1 on any
fault."""
import bisect
import sys

import pysam

data, area = sys.argv[1], sys.argv[2]
tumor_only = "--tumor-only" in sys.argv[3:]
limits = "--limits" in sys.argv[3:]
no_veto = "--no-veto" in sys.argv[3:]
region = None
if "--region" in sys.argv:
    c, span = sys.argv[sys.argv.index("--region") + 1].split(":")
    b, e = span.split("-")
    region = (c, int(b), int(e))


def wanted(c, p):
    return region is None or (c == region[0] and region[1] <= p <= region[2])


faults = []
notes = []
HEADER = ("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
          "poor_read_ratio\tentropy\thap_cnt\tphase_span")

lengths = {}
order = []
for line in open(data + "/ref.fa.fai"):
    f = line.split("\t")
    lengths[f[0]] = int(f[1])
    order.append(f[0])

rows = {c: [] for c in order}
lines = open(area).read().split("\n")
if lines[0] != HEADER:
    faults.append("header: %r" % lines[0])
last = None
for text in lines[1:]:
    if not text:
        continue
    f = text.split("\t")
    if len(f) != 11:
        faults.append("fields: %r" % text)
        continue
    c, b, e, tot, dip, poor = f[0], int(f[1]), int(f[2]), int(f[3]), int(f[4]), int(f[5])
    dr, pr, ent, hap = f[6], f[7], float(f[8]), int(f[9])
    for x in (f[6], f[7], f[8]):
        if len(x.split(".")[-1]) != 6:
            faults.append("not %%f: %r" % text)
    if dip > tot or poor > tot or tot <= 0:
        faults.append("counts: %r" % text)
    if dr != "%f" % (dip / tot) or pr != "%f" % (poor / tot):
        faults.append("ratios: %r" % text)
    if ent < 0:
        faults.append("entropy: %r" % text)
    key = (order.index(c), b)
    if last is not None and (key[0] < last[0] or (key[0] == last[0] and b <= last[2])):
        faults.append("order or overlap: %r" % text)
    last = (key[0], b, e)
    rows[c].append((b, e, hap))


def covering(c, p):
    """The row holding 1-based position p, or None."""
    rs = rows.get(c, [])
    i = bisect.bisect_right([r[0] for r in rs], p) - 1
    if i >= 0 and rs[i][0] <= p <= rs[i][1]:
        return rs[i]
    return None


callable_ = {}
for line in open(data + "/callable.bed"):
    c, b, e = line.split()[:3]
    callable_.setdefault(c, []).append((int(b), int(e)))


def in_callable(c, p):
    return any(b < p <= e for b, e in callable_.get(c, []))


somatic = []
for rec in pysam.VariantFile(data + "/somatic.vcf.gz"):
    if wanted(rec.chrom, rec.pos):
        somatic.append((rec.chrom, rec.pos, len(rec.ref) == 1 and len(rec.alts[0]) == 1, "SPECIAL" in rec.info))

covered = sum(e - b + 1 for rs in rows.values() for b, e, _ in rs)
genome = sum(lengths.values()) if region is None else region[2] - region[1] + 1
nrows = sum(len(rs) for rs in rows.values())
print("rows %d, cover %.2f%% of the genome" % (nrows, 100.0 * covered / genome))

if not tumor_only:
    snv = [s for s in somatic if s[2] and not s[3] and in_callable(s[0], s[1])]
    ind = [s for s in somatic if not s[2] and not s[3] and in_callable(s[0], s[1])]
    hit_snv = [covering(s[0], s[1]) for s in snv]
    hit_ind = [covering(s[0], s[1]) for s in ind]
    r_snv = sum(h is not None for h in hit_snv) / max(1, len(snv))
    r_ind = sum(h is not None for h in hit_ind) / max(1, len(ind))
    hits = [h for h in hit_snv + hit_ind if h is not None]
    multi = sum(h[2] >= 2 for h in hits) / max(1, len(hits))
    print("recall SNV %.3f (%d), indel %.3f (%d); rows with 2+ haplotypes %.3f" %
          (r_snv, len(snv), r_ind, len(ind), multi))
    if r_snv < 0.98:
        faults.append("SNV recall %.3f" % r_snv)
    if r_ind < 0.90:
        faults.append("indel recall %.3f" % r_ind)
    if multi < 0.95:
        faults.append("rows with 2+ haplotypes %.3f" % multi)
    if covered >= 0.10 * genome and not no_veto:
        (faults if limits else notes).append("rows cover %.2f%%" % (100.0 * covered / genome))
    planted = {}
    for c, p, _, _ in somatic:
        planted.setdefault(c, []).append(p)
    for c in planted:
        planted[c].sort()

    def far(c, b, e):
        ps = planted.get(c, [])
        i = bisect.bisect_left(ps, b - 300)
        return not (i < len(ps) and ps[i] <= e + 300)

    far_rows = {c: [(b, e) for b, e, _ in rs if far(c, b, e)] for c, rs in rows.items()}
    nfar = sum(len(v) for v in far_rows.values())
    far_share = sum(e - b + 1 for v in far_rows.values() for b, e in v) / genome
    print("rows farther than 300 bp from a planted site: %d (%.3f of the rows), %.2f%% of the genome" %
          (nfar, nfar / max(1, nrows), 100.0 * far_share))

# Germline heterozygous SNPs with normal depth 10 or more.
normal = pysam.AlignmentFile(data + "/normal.bam")
het = []
for rec in pysam.VariantFile(data + "/germline.vcf.gz"):
    gt = rec.samples[0]["GT"]
    if len(rec.ref) != 1 or len(rec.alts[0]) != 1 or gt[0] == gt[1]:
        continue
    depth = normal.count(rec.chrom, rec.pos - 1, rec.pos)
    if depth >= 10 and wanted(rec.chrom, rec.pos):
        het.append((rec.chrom, rec.pos))
if tumor_only:
    inside = sum(covering(c, p) is not None for c, p in het) / max(1, len(het))
    print("tumor-only: germline het sites inside a row %.3f (%d)" % (inside, len(het)))
    if inside < 0.5:
        faults.append("tumor-only het sites inside %.3f" % inside)
else:
    def in_far(c, p):
        return any(b <= p <= e for b, e in far_rows.get(c, []))
    in_rows = sum(in_far(c, p) for c, p in het) / max(1, len(het))
    print("germline het sites in far rows %.4f (%d)" % (in_rows, len(het)))
    if no_veto:
        if in_rows <= 0.40:
            (faults if limits else notes).append("without the veto, germline het sites in far rows %.4f" % in_rows)
    elif in_rows > far_share + 0.02:
        (faults if limits else notes).append("germline het sites in far rows %.4f, far rows' share %.4f + 0.02" %
                                             (in_rows, far_share))

for f in notes:
    print("NOTE", f)
for f in faults[:20]:
    print("FAULT", f)
sys.exit(1 if faults else 0)
