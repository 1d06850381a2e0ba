#!/usr/bin/env bash
# Scores a call set against a truth set inside a callable mask.
#
#   calling-accuracy.sh REF TRUTH CALLS BED [SAMPLE]
#
# Both sides keep only records with FILTER PASS or "."; CALLS is first cut to
# SAMPLE (sites where it carries an ALT) when given, and must otherwise hold at
# most one sample. Then both are normalised alike (complex alleles atomised,
# multi-allelic records split, indels left-aligned against REF), "*" and
# symbolic ALTs dropped, genotypes without an ALT dropped, duplicates removed,
# and only positions inside BED kept. SNPs and indels are matched separately
# on exact CHROM, POS, REF and ALT: TP in both, FP in the calls only, FN in
# the truth only. GT concordance over the TPs compares het against hom-alt.
#
# Output (TSV): "type TP FP FN precision recall F1 gt_concordance" with one
# line for SNP and one for INDEL, then "indel_length TP FN recall" with the
# truth indels' recall for lengths 1-5, 6-20 and >20. NA marks a ratio with
# nothing to count. KEEP=1 keeps the work folder (the FN and FP lists).
set -euo pipefail
prog=calling-accuracy.sh
if [ $# -lt 4 ] || [ $# -gt 5 ]; then
  echo "usage: $prog REF TRUTH CALLS BED [SAMPLE]" >&2
  exit 1
fi
REF=$1 TRUTH=$2 CALLS=$3 BED=$4 SAMPLE=${5:-}
for f in "$REF" "$REF.fai" "$TRUTH" "$CALLS" "$BED"; do
  [ -r "$f" ] || { echo "$prog: cannot read $f" >&2; exit 1; }
done
case "$BED" in
  *.bed | *.bed.gz) ;;
  *) echo "$prog: $BED: the mask must be a BED file named .bed or .bed.gz" >&2; exit 1 ;;
esac
W=$(mktemp -d "${TMPDIR:-/tmp}/qvacc.XXXXXX")
trap 'rc=$?; [ -n "${KEEP:-}" ] || rm -rf "$W"; [ $rc -eq 0 ] || echo "$prog: scoring $CALLS against $TRUTH failed" >&2' EXIT

# quiet CMD...: CMD with bcftools' progress lines taken out of its errors.
quiet() { "$@" 2> >(grep -Ev '^(Lines |Writing to |Merging |Cleaning|Done)' >&2); }

# prepare IN OUT.vcf.gz SAMPLE_ARG: the normalised, masked variants of IN.
prepare() {
  local in=$1 out=$2 sample=$3 nsamples sel=()
  nsamples=$(bcftools query -l "$in" | wc -l)
  if [ -n "$sample" ]; then
    bcftools query -l "$in" | grep -qxF -- "$sample" ||
      { echo "$prog: $in has no sample $sample" >&2; return 1; }
    sel=(-s "$sample" -c1)
    nsamples=1
  elif [ "$nsamples" -gt 1 ]; then
    echo "$prog: $in has $nsamples samples; name the one to score" >&2
    return 1
  fi
  local gt=(cat)
  [ "$nsamples" -eq 1 ] && gt=(bcftools view -i 'GT="alt"' -Ou)
  bcftools view "${sel[@]}" -f PASS,. -Ou "$in" |
    quiet bcftools norm -f "$REF" -a -m -any -Ou |
    bcftools view -e 'ALT="*" || ALT~"^<"' -Ou |
    "${gt[@]}" |
    quiet bcftools sort -T "$W/sort" -Ou |
    quiet bcftools norm -d exact -Ou |
    bcftools view -T "$BED" -Oz -o "$out"
  bcftools index -t "$out"
}
# The truth may name its sample differently from the calls: it is scored as is.
prepare "$TRUTH" "$W/truth.vcf.gz" ""
prepare "$CALLS" "$W/calls.vcf.gz" "$SAMPLE"

# Columns of a VCF body: the genotype class of the first sample (het, hom or
# "." without genotypes) and the indel length.
body() {
  grep -v '^#' "$1" | awk -F'\t' -v OFS='\t' '{
    cls = "."
    if (NF >= 10 && $9 ~ /^GT(:|$)/) {
      split($10, f, ":"); n = split(f[1], a, /[\/|]/); alt = 0
      for (i = 1; i <= n; i++) if (a[i] != "0" && a[i] != ".") alt++
      cls = (alt == n) ? "hom" : "het"
    }
    d = length($5) - length($4); if (d < 0) d = -d
    print $1 ":" $2 ":" $4 ":" $5, cls, d
  }' || true
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f", a / b; else printf "NA" }'; }

printf 'type\tTP\tFP\tFN\tprecision\trecall\tF1\tgt_concordance\n'
for type in snps indels; do
  bcftools view -v "$type" -Oz -o "$W/t.$type.vcf.gz" "$W/truth.vcf.gz"
  bcftools view -v "$type" -Oz -o "$W/c.$type.vcf.gz" "$W/calls.vcf.gz"
  bcftools index -t "$W/t.$type.vcf.gz"
  bcftools index -t "$W/c.$type.vcf.gz"
  bcftools isec -c none -p "$W/isec.$type" "$W/t.$type.vcf.gz" "$W/c.$type.vcf.gz"
  body "$W/isec.$type/0000.vcf" > "$W/fn.$type"
  body "$W/isec.$type/0001.vcf" > "$W/fp.$type"
  body "$W/isec.$type/0002.vcf" > "$W/tp_truth.$type"
  body "$W/isec.$type/0003.vcf" > "$W/tp_calls.$type"
  tp=$(wc -l < "$W/tp_truth.$type")
  fp=$(wc -l < "$W/fp.$type")
  fn=$(wc -l < "$W/fn.$type")
  # Genotype classes of the matched records, joined on the record key.
  same=$(awk -F'\t' 'NR == FNR { c[$1] = $2; next } ($1 in c) && $2 != "." && c[$1] == $2 { n++ }
                     END { print n + 0 }' "$W/tp_truth.$type" "$W/tp_calls.$type")
  gtc=$(ratio "$same" "$tp")
  if [ "$tp" -gt 0 ] && [ "$(cut -f2 "$W/tp_calls.$type" | sort -u)" = "." ]; then gtc=NA; fi
  p=$(ratio "$tp" $((tp + fp)))
  r=$(ratio "$tp" $((tp + fn)))
  f1=$(awk -v p="$p" -v r="$r" 'BEGIN { if (p == "NA" || r == "NA" || p + r == 0) printf "NA"; else printf "%.4f", 2 * p * r / (p + r) }')
  name=SNP; [ "$type" = indels ] && name=INDEL
  printf '%s\t%d\t%d\t%d\t%s\t%s\t%s\t%s\n' "$name" "$tp" "$fp" "$fn" "$p" "$r" "$f1" "$gtc"
done
printf 'indel_length\tTP\tFN\trecall\n'
for bin in 1-5:1:5 6-20:6:20 '>20:21:1000000000'; do
  IFS=: read -r label lo hi <<< "$bin"
  tp=$(awk -F'\t' -v lo="$lo" -v hi="$hi" '$3 >= lo && $3 <= hi { n++ } END { print n + 0 }' "$W/tp_truth.indels")
  fn=$(awk -F'\t' -v lo="$lo" -v hi="$hi" '$3 >= lo && $3 <= hi { n++ } END { print n + 0 }' "$W/fn.indels")
  printf '%s\t%d\t%d\t%s\n' "$label" "$tp" "$fn" "$(ratio "$tp" $((tp + fn)))"
done
