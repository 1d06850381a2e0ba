#!/usr/bin/env bash
# The VCF-side algorithms' throughput in one run: CollectVCMetrics and
# VariantEvaluator beside `bcftools stats` (no thread option) on the seeded
# 10^6-record VCFs of bench/vcmetrics_data.sh with 2 and 100 samples, medians
# of R alternated runs, the machine's load printed with each table. With
# --old DRIVER the previous binary runs in the same rotation and every output
# is compared byte for byte with the new one's.
#   bench/vcf_side.sh [--records N] [--repeat R] [--threads "1 8"] [--samples "2 100"] [--old DRIVER]
# Targets (-t 8): CollectVCMetrics <= 0.5x bcftools stats, VariantEvaluator <= 1.0x.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
RECORDS=1000000 REPEAT=3 THREADS="1 8" SAMPLE_SETS="2 100" OLD=""
while [ $# -gt 0 ]; do
  case $1 in
    --records) RECORDS=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --samples) SAMPLE_SETS=$2; shift ;;
    --old) OLD=$2; shift ;;
  esac
  shift
done
D=$ROOT/$BUILD/driver
CACHE=$ROOT/$BUILD/bench-data/vcmetrics
mkdir -p "$CACHE"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcs.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
same() {  # same FILE_A FILE_B LABEL
  if cmp -s "$1" "$2"; then echo "  identical: $3"; else echo "  DIFFERENT: $3"; fi
}

for SAMPLES in $SAMPLE_SETS; do
  . "$ROOT/bench/vcmetrics_data.sh"
  echo "== $RECORDS records x $SAMPLES samples; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-4s %-26s %8s %8s %9s\n' "-t" "command" "wall s" "cpu s" "peak MB"
  stats="bcftools stats $CALLS"
  for t in $THREADS; do
    vcm="-t $t -r $REF --algo CollectVCMetrics -v $CALLS -d $DBSNP"
    vce="-t $t -r $REF --algo VariantEvaluator --eval $CALLS --comp $DBSNP"
    cmds=("$D $vcm $WORK/new_vcm" "$D $vce $WORK/new_vce.txt" "$stats")
    names=("CollectVCMetrics" "VariantEvaluator" "bcftools stats")
    if [ -n "$OLD" ]; then
      cmds+=("$OLD $vcm $WORK/old_vcm" "$OLD $vce $WORK/old_vce.txt")
      names+=("CollectVCMetrics (old)" "VariantEvaluator (old)")
    fi
    mapfile -t res < <(round_robin "$REPEAT" "${cmds[@]}")
    for k in "${!names[@]}"; do
      read -r w c m <<<"${res[k]}"
      printf '%-4s %-26s %8.2f %8.2f %9.0f\n' "$t" "${names[k]}" "$w" "$c" "$((m / 1024))"
    done
    read -r vw _ <<<"${res[0]}"
    read -r ew _ <<<"${res[1]}"
    read -r sw _ <<<"${res[2]}"
    echo "-t $t: CollectVCMetrics/bcftools stats $(ratio "$vw" "$sw"), VariantEvaluator/bcftools stats $(ratio "$ew" "$sw")"
    if [ -n "$OLD" ]; then
      for f in variant_calling_summary_metrics variant_calling_detail_metrics; do
        same "$WORK/new_vcm.$f" "$WORK/old_vcm.$f" "CollectVCMetrics $f"
      done
      same "$WORK/new_vce.txt" "$WORK/old_vce.txt" "VariantEvaluator report"
    fi
  done
done
