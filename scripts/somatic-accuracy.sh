#!/usr/bin/env bash
# Scores a somatic call set against the planted tumor truth.
#
#   somatic-accuracy.sh REF TRUTH CALLS BED TUMOR [GERMLINE NORMAL_BAM]
#
# Truth records with INFO SPECIAL (sites planted to test one rule, such as a
# panel-of-normals or triallelic site) are dropped, and calls at their
# positions with them. SNVs and indels inside BED are scored by
# calling-accuracy.sh on the TUMOR column of CALLS (PASS records where it
# carries an alternate), overall and per planted allele-fraction class (the
# truth split by INFO/AF; a class has no false positives of its own, so its
# FP and precision are NA). With GERMLINE and NORMAL_BAM it also counts the
# germline leaks: PASS calls at germline truth positions inside BED where the
# normal has a depth of at least 10, out of all such germline positions.
#
# Output (TSV): "type af TP FP FN precision recall" per type (SNV, INDEL)
# and class ("all" first), then "germline_leaks N of M".
set -euo pipefail
export LC_ALL=C
prog=somatic-accuracy.sh
if [ $# -ne 5 ] && [ $# -ne 7 ]; then
  echo "usage: $prog REF TRUTH CALLS BED TUMOR [GERMLINE NORMAL_BAM]" >&2
  exit 1
fi
REF=$1 TRUTH=$2 CALLS=$3 BED=$4 TUMOR=$5 GERMLINE=${6:-} NORMAL=${7:-}
HERE=$(cd "$(dirname "$0")" && pwd)
for f in "$REF" "$TRUTH" "$CALLS" "$BED" ${GERMLINE:+"$GERMLINE"} ${NORMAL:+"$NORMAL"}; do
  [ -r "$f" ] || { echo "$prog: cannot read $f" >&2; exit 1; }
done
W=$(mktemp -d "${TMPDIR:-/tmp}/qvsom.XXXXXX")
trap 'rc=$?; rm -rf "$W"; [ $rc -eq 0 ] || echo "$prog: scoring $CALLS failed" >&2' EXIT

# The special sites leave both sides.
bcftools view -H -i 'INFO/SPECIAL!=""' "$TRUTH" | cut -f1,2 | sort -u >"$W/special.tsv"
bcftools view -e 'INFO/SPECIAL!=""' -Oz -o "$W/truth.vcf.gz" "$TRUTH"
bcftools index -t "$W/truth.vcf.gz"
if [ -s "$W/special.tsv" ]; then
  bcftools view -T "^$W/special.tsv" -Oz -o "$W/calls.vcf.gz" "$CALLS"
else
  bcftools view -Oz -o "$W/calls.vcf.gz" "$CALLS"
fi
bcftools index -t "$W/calls.vcf.gz"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f", a / b; else printf "NA" }'; }
# score TRUTH: the SNP and INDEL lines of calling-accuracy.sh.
score() { bash "$HERE/calling-accuracy.sh" "$REF" "$1" "$W/calls.vcf.gz" "$BED" "$TUMOR" | awk -F'\t' '$1 == "SNP" || $1 == "INDEL"'; }

printf 'type\taf\tTP\tFP\tFN\tprecision\trecall\n'
score "$W/truth.vcf.gz" | awk -F'\t' -v OFS='\t' '{ t = $1 == "SNP" ? "SNV" : $1; print t, "all", $2, $3, $4, $5, $6 }'
for af in $(bcftools query -f '%INFO/AF\n' "$W/truth.vcf.gz" | sort -gu); do
  bcftools view -i "INFO/AF=$af" -Oz -o "$W/af.vcf.gz" "$W/truth.vcf.gz"
  bcftools index -f -t "$W/af.vcf.gz"
  score "$W/af.vcf.gz" | while IFS=$'\t' read -r type tp _ fn _; do
    t=SNV; [ "$type" = INDEL ] && t=INDEL
    printf '%s\t%s\t%d\tNA\t%d\tNA\t%s\n' "$t" "$af" "$tp" "$fn" "$(ratio "$tp" $((tp + fn)))"
  done
done

if [ -n "$GERMLINE" ]; then
  bcftools view -H -T "$BED" "$GERMLINE" | awk -F'\t' -v OFS='\t' '{ print $1, $2 - 1, $2 }' | sort -u -k1,1 -k2,2n \
    >"$W/germ.bed"
  samtools depth -a -b "$W/germ.bed" "$NORMAL" | awk -F'\t' -v OFS='\t' '$3 >= 10 { print $1, $2 }' | sort -u \
    >"$W/germ10.tsv"
  bcftools view -H -f PASS "$W/calls.vcf.gz" | cut -f1,2 | sort -u >"$W/pass.tsv"
  leaks=$(comm -12 "$W/germ10.tsv" "$W/pass.tsv" | wc -l)
  printf 'germline_leaks %d of %d\n' "$leaks" "$(wc -l <"$W/germ10.tsv")"
fi
