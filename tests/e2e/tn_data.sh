#!/usr/bin/env bash
# The tumor-normal quick data set: valid BAMs with the two samples, the
# planted depths and allele fractions, VCFs that match the reference, and a
# second generation that gives the same reference, truth and haplotypes
# (the reads come from them under fixed seeds).
set -u
Q=${QV_TESTDATA:?}/somatic/tn
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init tn_data
cd "$Q" || { fail "no data set"; finish; }

samtools quickcheck tn.bam tumor.bam normal.bam three.bam deep_tn.bam || fail "quickcheck"
rg=$(samtools view -H tn.bam | grep '^@RG' | grep -o 'ID:[^[:space:]]*\|SM:[^[:space:]]*' | paste -sd' ')
[ "$rg" = "ID:tumor SM:TUMOR ID:normal SM:NORMAL" ] || fail "read groups: $rg"
for b in tumor:55:65 normal:27:33; do
  IFS=: read -r n lo hi <<< "$b"
  d=$(samtools coverage -r chr1 "$n.bam" | awk 'NR == 2 { print $7 }')
  awk -v d="$d" -v lo="$lo" -v hi="$hi" 'BEGIN { exit !(d >= lo && d <= hi) }' || fail "$n depth over chr1: $d"
done
for f in germline somatic dbsnp cosmic pon given; do
  bcftools norm -c e -f ref.fa "$f.vcf.gz" -Ou -o /dev/null 2>"$WORK/norm.err" || fail "$f: $(tail -1 "$WORK/norm.err")"
done
bcftools norm -c e -f ref.fa dbsnp_badcontig.vcf.gz -Ou -o /dev/null 2>/dev/null || fail "bad-contig VCF unreadable"

# Observed tumor alt fraction at the truth SNVs, per planted class, and the
# normal's alt reads there.
$PY - <<'PY' || fail "allele fractions"
import statistics, sys
import pysam
fr, clean, total = {}, 0, 0
tumor, normal = pysam.AlignmentFile("tumor.bam"), pysam.AlignmentFile("normal.bam")
def counts(bam, c, p, alt):
    n = a = 0
    for col in bam.pileup(c, p - 1, p, truncate=True, min_base_quality=0, stepper="nofilter", ignore_orphans=False):
        for r in col.pileups:
            if r.is_del or r.is_refskip:
                continue
            n += 1
            a += r.alignment.query_sequence[r.query_position] == alt
    return n, a
for rec in pysam.VariantFile("somatic.vcf.gz"):
    if "SPECIAL" in rec.info or len(rec.ref) != 1 or len(rec.alts[0]) != 1:
        continue
    n, a = counts(tumor, rec.chrom, rec.pos, rec.alts[0])
    if n:
        fr.setdefault(rec.info["AF"], []).append(a / n)
    n, a = counts(normal, rec.chrom, rec.pos, rec.alts[0])
    total += 1
    clean += a == 0
ok = True
for af, xs in fr.items():
    m = statistics.median(xs)
    print("AF %g: median %.3f over %d" % (af, m, len(xs)))
    ok &= abs(m - af) <= 0.05
print("normal clean: %d of %d" % (clean, total))
ok &= clean >= 0.95 * total and len(fr) == 2
sys.exit(0 if ok else 1)
PY

# A second generation gives the same truth.
bash "$QV_SRC/scripts/gen-tn-data.sh" "$WORK/again" tn --quick --truth >/dev/null 2>&1 || fail "second generation"
A=$WORK/again/tn
cmp -s ref.fa "$A/ref.fa" || fail "ref.fa differs"
for f in germline somatic dbsnp cosmic pon given; do
  cmp -s <(bgzip -dc "$f.vcf.gz") <(bgzip -dc "$A/$f.vcf.gz") || fail "$f.vcf.gz differs"
done
n=0
for h in truth/hap_*.fa; do
  n=$((n + 1))
  cmp -s "$h" "$A/$h" || fail "$h differs"
done
[ "$n" -ge 6 ] || fail "$n haplotypes"
[ ! -e "$A/tn.bam" ] && [ ! -e "$A/.complete" ] || fail "--truth made reads or a stamp"
finish
