#!/usr/bin/env bash
# VariantEvaluator side by side with `bcftools stats calls comp` (pairs the
# two files and reports per-set counts in one single-threaded pass),
# alternating runs, on the seeded 10^6-record two-sample VCF of
# bench/vcmetrics.sh with its half-size dbSNP as the comp track.
#   bench/vceval.sh [--records N] [--repeat R] [--threads "2 8"]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
RECORDS=1000000 REPEAT=3 THREADS="2 8"
while [ $# -gt 0 ]; do
  case $1 in
    --records) RECORDS=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
    --threads) THREADS=$2; shift ;;
  esac
  shift
done
D=$ROOT/$BUILD/driver
CACHE=$ROOT/$BUILD/bench-data/vcmetrics
mkdir -p "$CACHE"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvce.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
. "$ROOT/bench/vcmetrics_data.sh"

echo "== VariantEvaluator on $RECORDS records x 2 samples, comp of about half the sites"
printf '%-4s %-28s %8s %8s %9s\n' "-t" "command" "wall s" "cpu s" "peak MB"
stats="bcftools stats $CALLS $DBSNP"
for t in $THREADS; do
  ours="$D -t $t -r $REF --algo VariantEvaluator --eval $CALLS --comp $DBSNP $WORK/report.txt"
  mapfile -t res < <(round_robin "$REPEAT" "$ours" "$stats")
  names=("ours" "bcftools stats calls comp")
  for k in 0 1; do
    read -r w c m <<<"${res[k]}"
    printf '%-4s %-28s %8.2f %8.2f %9.0f\n' "$t" "${names[k]}" "$w" "$c" "$((m / 1024))"
  done
  read -r ow _ <<<"${res[0]}"
  read -r sw _ <<<"${res[1]}"
  awk -v o="$ow" -v s="$sw" -v t="$t" 'BEGIN { printf "-t %s: ours/bcftools stats %.2f (target <= 1.0 at -t 8)\n", t, o / s }'
done
# Both see the same call set: the evaluated records and the records bcftools counts.
ours=$(awk -F'\t' '$1 == "CompOverlap" && $5 == "all" { print $6 }' "$WORK/report.txt")
peer=$(bcftools view -H "$CALLS" | wc -l)
[ "$ours" = "$peer" ] && echo "nEvalVariants agrees with bcftools ($ours)" || echo "nEvalVariants $ours, bcftools $peer"
