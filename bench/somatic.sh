#!/usr/bin/env bash
# Tumor-normal benchmarks, side by side with the peers in one run:
#   bench/somatic.sh [--quick] [--threads "1 8"] [--only LIST]
# LIST is a comma-separated list of sections (contamination, haplotype,
# dazideduvedu). The data sets of
# scripts/gen-tn-data.sh are made under bench/data/somatic when missing (the
# quick sets with --quick). Writes bench/results/somatic.md.
#
# contamination: ContaminationAssessment on the ctm set against the pileup
# floor (bcftools mpileup of the same reads at the same sites); an accuracy
# table of the planted fractions; the shares of the profile timers and the
# peak RSS against the number of site-categories.
#
# haplotype: DAzideduvedu on the speed set (the quick set with --quick): the
# detection scan against bcftools mpileup of the tumor and the normal (both
# pileup passes), the region pipeline's timer shares, its regions per second
# and their share of the genome, the scaling to more threads, the deep
# 2000x region's PairHMM time, and the peak RSS.
#
# dazideduvedu: the somatic calls on the accuracy set (the quick set with
# --quick) scored by scripts/somatic-accuracy.sh per type and planted allele
# fraction, with the germline leaks; beside them the recall of bcftools
# mpileup | call -mv at the sites where the tumor carries an alternate (a
# sensitivity baseline only: its germline calls are no somatic false
# positives).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DRIVER=${DRIVER:-$ROOT/build/driver}
QUICK=
THREADS="1 8"
ONLY=contamination,haplotype,dazideduvedu
while [ $# -gt 0 ]; do
  case $1 in
    --quick) QUICK=--quick ;;
    --threads) THREADS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    *) echo "usage: somatic.sh [--quick] [--threads \"1 8\"] [--only LIST]" >&2; exit 1 ;;
  esac
  shift
done
DATA=$ROOT/bench/data/somatic${QUICK:+-quick}
OUT=$ROOT/bench/results/somatic.md
mkdir -p "$ROOT/bench/results" "$DATA"
WORK=$(mktemp -d /tmp/qv_somatic_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
has() { [[ ",$ONLY," == *",$1,"* ]]; }
ours() { "$DRIVER" --help --algo "$1" >/dev/null 2>&1; }

{
  echo "# Tumor-normal benchmarks"
  echo
  echo "$(date -u +%F) on $(nproc) cores${QUICK:+, quick sets}"
  echo
} >"$OUT"

if has contamination && ours ContaminationAssessment; then
  bash "$ROOT/scripts/gen-tn-data.sh" "$DATA" ctm $QUICK
  C=$DATA/ctm
  CA="--algo ContaminationAssessment --pop_vcf $C/pop.vcf.gz --genotype_vcf $C/geno.vcf.gz"
  {
    echo "## Contamination"
    echo
    echo "Sites: $(wc -l <"$C/sites.bed"); peer: bcftools mpileup -R sites.bed -a AD (the pileup floor)."
    echo
    echo "| threads | ours wall s | ours CPU s | ours RSS MB | peer wall s | ratio |"
    echo "|---|---|---|---|---|---|"
  } >>"$OUT"
  peer="bcftools mpileup -R $C/sites.bed -f $C/ref.fa -a AD $C/mix5.bam"
  read -r pw pc pm < <(round_robin 3 "$peer")
  for t in $THREADS; do
    read -r w c m < <(round_robin 3 "$DRIVER -t $t -r $C/ref.fa -i $C/mix5.bam $CA $WORK/r.txt")
    echo "| $t | $w | $c | $((m / 1024)) | $pw | $(awk -v a="$w" -v b="$pw" 'BEGIN { printf "%.2f", a / b }') |" >>"$OUT"
  done
  # Where the time goes at one thread.
  "$DRIVER" -t 1 -r "$C/ref.fa" -i "$C/mix5.bam" $CA "$WORK/r.txt" 2>"$WORK/prof.err" >/dev/null
  {
    echo
    echo "Profile at -t 1:"
    echo
    echo '```'
    grep -E "fetch|calcReadEst|Engine_exec|done|execute" "$WORK/prof.err" || true
    echo '```'
    echo
    echo "| case | category | planted % | estimate % | 95% interval | sites |"
    echo "|---|---|---|---|---|---|"
  } >>"$OUT"
  while read -r bam type cat planted; do
    "$DRIVER" -t 8 -r "$C/ref.fa" -i "$C/$bam.bam" $CA --type "$type" "$WORK/a.txt" 2>/dev/null
    awk -F'\t' -v b="$bam" -v n="$cat" -v p="$planted" \
      'NR > 1 && $1 == n { printf "| %s | %s | %s | %s | [%s, %s] | %s |\n", b, n, p, $4, $6, $7, $8 }' \
      "$WORK/a.txt" >>"$OUT"
  done <<'EOF'
mix5 META META 5
mix2 META META 2
clean META META 0
mixrg READGROUP lane1 0
mixrg READGROUP lane2 10
twosample SAMPLE S1 5
twosample SAMPLE S2 0
EOF
  echo >>"$OUT"
fi
if has haplotype && ours DAzideduvedu; then
  if [ -n "$QUICK" ]; then HD=$DATA; else HD=$DATA-speed; fi
  bash "$ROOT/scripts/gen-tn-data.sh" "$HD" tn ${QUICK:---speed}
  H=$HD/tn
  DZ="--algo DAzideduvedu --tumor_sample TUMOR --normal_sample NORMAL"
  timer() { awk -v n="$1" '$1 == n ":" { print $(NF - 1) }' "$2"; }
  {
    echo "## Somatic haplotype caller (regions, no calls yet)"
    echo
    echo "Set: $H; peer of the detection scan: bcftools mpileup -f ref.fa tumor.bam normal.bam."
    echo
    echo "| threads | ours wall s | ours CPU s | ours RSS MB | peer wall s | ratio | regions | genome share | regions/s |"
    echo "|---|---|---|---|---|---|---|---|---|"
  } >>"$OUT"
  read -r pw pc pm < <(round_robin 1 "bcftools mpileup -f $H/ref.fa $H/tumor.bam $H/normal.bam -o /dev/null")
  genome=$(awk '{ s += $2 } END { print s }' "$H/ref.fa.fai")
  for t in $THREADS; do
    read -r w c m < <(round_robin 1 "$DRIVER -t $t -r $H/ref.fa -i $H/tn.bam $DZ --area_info $WORK/a$t.txt $WORK/o.vcf.gz")
    rows=$(grep -vc '^#' "$WORK/a$t.txt" || true)
    share=$(awk -v g="$genome" '!/^#/ { s += $3 - $2 + 1 } END { printf "%.3f", s / g }' "$WORK/a$t.txt")
    echo "| $t | $w | $c | $((m / 1024)) | $pw | $(awk -v a="$w" -v b="$pw" 'BEGIN { printf "%.2f", a / b }') | $rows | $share | $(awk -v r="$rows" -v a="$w" 'BEGIN { printf "%.1f", r / a }') |" >>"$OUT"
  done
  "$DRIVER" -t 1 -r "$H/ref.fa" -i "$H/tn.bam" $DZ "$WORK/o.vcf.gz" 2>"$WORK/dz.err" >/dev/null
  {
    echo
    echo "Timers at -t 1 (real seconds; detection: fetch_ref, fetch, calc, tracker):"
    echo
    echo '```'
    grep -E "^(fetch_ref|fetch|calc|tracker|region|assemble_region|fg_assemble|trim_region|pairhmm|realign|call_region|calc_region|execute):" "$WORK/dz.err" || true
    echo '```'
    echo
    echo "| deep region (2000x) | threads | wall s | pairhmm timer s |"
    echo "|---|---|---|---|"
  } >>"$OUT"
  for t in $THREADS; do
    read -r w c m < <(round_robin 1 "$DRIVER -t $t -r $H/ref.fa -i $H/deep_tn.bam --interval chr1:100001-102000 $DZ $WORK/d.vcf.gz")
    "$DRIVER" -t "$t" -r "$H/ref.fa" -i "$H/deep_tn.bam" --interval chr1:100001-102000 $DZ "$WORK/d.vcf.gz" \
      2>"$WORK/deep.err" >/dev/null
    echo "| chr1:100001-102000 | $t | $w | $(timer pairhmm "$WORK/deep.err") |" >>"$OUT"
  done
  if ours Zizudavovu; then
    read -r gw gc gm < <(round_robin 1 "$DRIVER -t ${THREADS##* } -r $H/ref.fa -i $H/tumor.bam --algo Zizudavovu $WORK/g.vcf.gz")
    echo >>"$OUT"
    echo "Germline haplotype caller on tumor.bam at -t ${THREADS##* }: $gw s wall (no target)." >>"$OUT"
  fi
  echo >>"$OUT"
fi
if has dazideduvedu && ours DAzideduvedu; then
  bash "$ROOT/scripts/gen-tn-data.sh" "$DATA" tn $QUICK
  A=$DATA/tn
  T=${THREADS##* }
  read -r w c m < <(round_robin 1 "$DRIVER -t $T -r $A/ref.fa -i $A/tn.bam --algo DAzideduvedu --tumor_sample TUMOR \
    --normal_sample NORMAL -d $A/dbsnp.vcf.gz --cosmic $A/cosmic.vcf.gz --pon $A/pon.vcf.gz $WORK/dz.vcf.gz")
  bcftools mpileup -a AD,DP -f "$A/ref.fa" "$A/tumor.bam" "$A/normal.bam" 2>/dev/null |
    bcftools call -mv -Oz -o "$WORK/bc.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$WORK/bc.vcf.gz"
  acc() {
    local calls=$1
    shift
    bash "$ROOT/scripts/somatic-accuracy.sh" "$A/ref.fa" "$A/somatic.vcf.gz" "$calls" "$A/callable.bed" TUMOR "$@"
  }
  {
    echo "## Somatic calls (DAzideduvedu)"
    echo
    echo "Set: $A; ours at -t $T: $w s wall, $((m / 1024)) MB peak RSS. Special truth sites left out."
    echo
    echo "| type | AF | TP | FP | FN | precision | recall | bcftools recall |"
    echo "|---|---|---|---|---|---|---|---|"
    join -t: <(acc "$WORK/dz.vcf.gz" "$A/germline.vcf.gz" "$A/normal.bam" | awk -F'\t' 'NF == 7 && NR > 1 {
        print $1 " " $2 ":" $3 " | " $4 " | " $5 " | " $6 " | " $7 }' | sort) \
      <(acc "$WORK/bc.vcf.gz" | awk -F'\t' 'NF == 7 && NR > 1 { print $1 " " $2 ":" $7 }' | sort) |
      awk -F: '{ split($1, k, " "); print "| " k[1] " | " k[2] " | " $2 " | " $3 " |" }'
    echo
    acc "$WORK/dz.vcf.gz" "$A/germline.vcf.gz" "$A/normal.bam" | grep '^germline_leaks'
    echo
  } >>"$OUT"
fi
cat "$OUT"
