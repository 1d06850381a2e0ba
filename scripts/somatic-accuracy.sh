#!/usr/bin/env bash
# Scores a somatic call set against the planted tumor truth.
#
#   somatic-accuracy.sh REF TRUTH CALLS BED TUMOR [GERMLINE NORMAL_BAM]
#
# Keeps the PASS (or unfiltered ".") calls where sample TUMOR carries an
# alternate allele, drops the truth sites marked INFO/SPECIAL (kept apart
# for their own checks) from both sides, and scores SNVs and indels inside
# BED with calling-accuracy.sh: once over the whole truth ("all") and once
# per planted allele fraction (the truth split by INFO/AF; false positives
# count only in "all", as a call cannot be told to belong to one class).
# With GERMLINE and NORMAL_BAM it also counts the germline leaks: PASS calls
# at germline truth sites where the normal has a depth of at least 10.
#
# Output (TSV): "type af TP FP FN precision recall" per type and class, then
# "germline_leaks N of M". KEEP=1 keeps the work folder.
set -euo pipefail
prog=somatic-accuracy.sh
if [ $# -ne 5 ] && [ $# -ne 7 ]; then
  echo "usage: $prog REF TRUTH CALLS BED TUMOR [GERMLINE NORMAL_BAM]" >&2
  exit 1
fi
REF=$1 TRUTH=$2 CALLS=$3 BED=$4 TUMOR=$5 GERM=${6:-} NBAM=${7:-}
HERE=$(cd "$(dirname "$0")" && pwd)
for f in "$REF" "$TRUTH" "$CALLS" "$BED" ${GERM:+"$GERM"} ${NBAM:+"$NBAM"}; do
  [ -r "$f" ] || { echo "$prog: cannot read $f" >&2; exit 1; }
done
W=$(mktemp -d "${TMPDIR:-/tmp}/qvsom.XXXXXX")
trap 'rc=$?; [ -n "${KEEP:-}" ] || rm -rf "$W"; [ $rc -eq 0 ] || echo "$prog: scoring $CALLS failed" >&2' EXIT

# A truth without the SPECIAL key (the realistic sets) has no such sites.
: >"$W/special.txt"
if bcftools view -h "$TRUTH" | grep -q '^##INFO=<ID=SPECIAL,'; then
  bcftools query -i 'INFO/SPECIAL!="."' -f '%CHROM\t%POS\n' "$TRUTH" >"$W/special.txt"
fi
drop_special() {
  if [ -s "$W/special.txt" ]; then
    bcftools view -T "^$W/special.txt" "$1" -Oz -o "$2"
  else
    bcftools view "$1" -Oz -o "$2"
  fi
  tabix -f -p vcf "$2"
}
bcftools view -f .,PASS -s "$TUMOR" -c1 "$CALLS" -Oz -o "$W/pass.vcf.gz"
drop_special "$W/pass.vcf.gz" "$W/calls.vcf.gz"
drop_special "$TRUTH" "$W/truth.vcf.gz"

printf 'type\taf\tTP\tFP\tFN\tprecision\trecall\n'
# score TRUTH CLASS: one line per type from calling-accuracy.sh.
score() {
  bash "$HERE/calling-accuracy.sh" "$REF" "$1" "$W/calls.vcf.gz" "$BED" | awk -v af="$2" -F'\t' '
    $1 == "SNP" || $1 == "INDEL" {
      fp = af == "all" ? $3 : "NA"; prec = af == "all" ? $5 : "NA"
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", $1, af, $2, fp, $4, prec, $6 }'
}
score "$W/truth.vcf.gz" all
for af in $(bcftools query -f '%INFO/AF\n' "$W/truth.vcf.gz" | sort -u -g); do
  bcftools view -i "INFO/AF=$af" "$W/truth.vcf.gz" -Oz -o "$W/af.vcf.gz"
  tabix -f -p vcf "$W/af.vcf.gz"
  score "$W/af.vcf.gz" "$af"
done

if [ -n "$GERM" ]; then
  bcftools query -f '%CHROM\t%POS\n' "$GERM" | sort -u >"$W/germ.txt"
  # Normal depth at each germline site (samtools depth counts what a pileup
  # of the normal sees).
  samtools depth -a -b <(awk -v OFS='\t' '{print $1, $2 - 1, $2}' "$W/germ.txt") "$NBAM" |
    awk '$3 >= 10 {print $1 "\t" $2}' | sort -u >"$W/deep.txt"
  bcftools query -f '%CHROM\t%POS\n' "$W/pass.vcf.gz" | sort -u >"$W/passpos.txt"
  leaks=$(comm -12 "$W/deep.txt" "$W/passpos.txt" | wc -l)
  printf 'germline_leaks %d of %d\n' "$leaks" "$(wc -l <"$W/deep.txt")"
fi
