#!/usr/bin/env bash
# CollectVCMetrics side by side with `bcftools stats` (one single-threaded
# pass computing comparable counts) and picard-tools'
# CollectVariantCallingMetrics, alternating runs, on a seeded two-sample VCF
# (GT:AD) and a dbSNP of half its sites.
#   bench/vcmetrics.sh [--records N] [--repeat R] [--threads "2 8"]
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
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcm.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"

. "$ROOT/bench/vcmetrics_data.sh"

echo "== CollectVCMetrics on $RECORDS records x 2 samples, dbSNP of about half the sites"
printf '%-4s %-34s %8s %8s %9s\n' "-t" "command" "wall s" "cpu s" "peak MB"
stats="bcftools stats $CALLS"
picard="PicardCommandLine CollectVariantCallingMetrics -I $CALLS -DBSNP $DBSNP -O $WORK/peer"
for t in $THREADS; do
  ours="$D -t $t -r $REF --algo CollectVCMetrics -v $CALLS -d $DBSNP $WORK/ours"
  mapfile -t res < <(round_robin "$REPEAT" "$ours" "$stats" "$picard")
  names=("ours" "bcftools stats" "picard CollectVariantCallingMetrics")
  for k in 0 1 2; do
    read -r w c m <<<"${res[k]}"
    printf '%-4s %-34s %8.2f %8.2f %9.0f\n' "$t" "${names[k]}" "$w" "$c" "$((m / 1024))"
  done
  read -r ow _ <<<"${res[0]}"
  read -r sw _ <<<"${res[1]}"
  read -r pw _ <<<"${res[2]}"
  awk -v o="$ow" -v s="$sw" -v p="$pw" -v t="$t" \
    'BEGIN { printf "-t %s: ours/bcftools stats %.2f, ours/picard %.2f\n", t, o / s, o / p }'
done
/usr/bin/python3 "$ROOT/tests/e2e/vcmetrics_compare.py" "$WORK/ours.variant_calling_summary_metrics" \
  "$WORK/peer.variant_calling_summary_metrics" && echo "summary agrees with the peer"
