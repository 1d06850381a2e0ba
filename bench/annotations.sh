#!/usr/bin/env bash
# Cost of the standard annotations in a whole run, side by side in one run:
# the test caller's pileup mode on the bench data with the default
# annotations, with none, and with only FS, SOR and the four rank sums; the
# "annotate" profile counter's share of the run's CPU; then the peers:
# `bcftools +fill-tags -- -t AN,AC,AF,ExcHet` on our output (per record,
# beside our allele-count and inbreeding time per record) and
# `bcftools mpileup -a FORMAT/SP,FORMAT/ADF,FORMAT/ADR` (strand-bias p-value
# and strand counts; per site) on the same BAM. Finally the per-record
# Google Benchmarks (bench_annotator).
#   bench/annotations.sh [--full] [--threads N] [--repeat R]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
BENCH_BUILD=${BENCH_BUILD_DIR:-build-bench}
MODE=quick
THREADS=3
REPEAT=3
while [ $# -gt 0 ]; do
  case "$1" in
    --full) MODE=full ;;
    --threads) THREADS=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver_test >/dev/null
DT=$ROOT/$BUILD/tests/driver_test
DATA=$ROOT/$BUILD/bench-data/$MODE
bash "$ROOT/bench/gen-data.sh" "$DATA" "$MODE" >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvannot.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
REF=$DATA/ref.fa
BAM=$DATA/reads.bam
STRAND=none,FS,SOR,BaseQRankSum,MQRankSum,ReadPosRankSum,ClippingRankSum
base="$DT -t $THREADS -r $REF -i $BAM --algo TestVariantCaller"
echo "== $MODE data, -t $THREADS, median of $REPEAT"
mapfile -t res < <(round_robin "$REPEAT" "$base $WORK/def.vcf.gz" "$base $WORK/none.vcf.gz --annotation none" \
  "$base $WORK/sb.vcf.gz --annotation $STRAND")
printf '%-40s %8s %8s %9s\n' "run" "wall s" "cpu s" "peak MB"
labels=("default annotations" "--annotation none" "FS, SOR, four rank sums")
for i in 0 1 2; do
  read -r w c m <<<"${res[i]}"
  printf '%-40s %8.2f %8.2f %9.0f\n' "${labels[i]}" "$w" "$c" "$((m / 1024))"
done
records=$(bgzip -dc "$WORK/def.vcf.gz" | grep -vc '^#')
echo "records: $records"
# The annotate counter (fields and annotators of every call) against the
# run's user time, one run each.
share() {
  $base "$WORK/s.vcf.gz" "$@" 2>"$WORK/s.err" >/dev/null
  awk '/^annotate:/ {a = $4} /^overall:/ {o = $4} END {printf "%.4f %.4f %.1f%%\n", a, o, (o > 0 ? 100 * a / o : 0)}' \
    "$WORK/s.err"
}
read -r ad od pd <<<"$(share)"
read -r an on pn <<<"$(share --annotation none)"
read -r as os ps <<<"$(share --annotation $STRAND)"
printf 'annotate user s / run user s: default %s / %s (%s), none %s / %s (%s), strand+rank %s / %s (%s)\n' \
  "$ad" "$od" "$pd" "$an" "$on" "$pn" "$as" "$os" "$ps"
awk -v a="$as" -v n="$an" -v o="$os" -v r="$records" 'BEGIN {
  printf "strand bias and rank sums: %.2f us per record, %.1f%% of the run CPU\n", 1e6 * (a - n) / r, 100 * (a - n) / o }'

echo "== peers"
mapfile -t peer < <(round_robin "$REPEAT" "bcftools +fill-tags $WORK/def.vcf.gz -- -t AN,AC,AF,ExcHet" \
  "bcftools view $WORK/def.vcf.gz" \
  "bcftools mpileup -f $REF -a FORMAT/SP,FORMAT/ADF,FORMAT/ADR $BAM" "bcftools mpileup -f $REF $BAM")
read -r fw fc fm <<<"${peer[0]}"
read -r vw vc vm <<<"${peer[1]}"
read -r mw mc mm <<<"${peer[2]}"
read -r pw pc pm <<<"${peer[3]}"
sites=$(bcftools mpileup -f "$REF" "$BAM" 2>/dev/null | grep -vc '^#')
awk -v f="$fc" -v v="$vc" -v r="$records" 'BEGIN {
  printf "bcftools +fill-tags AN,AC,AF,ExcHet: %.2f us per record above bcftools view\n", 1e6 * (f - v) / r }'
awk -v m="$mc" -v p="$pc" -v s="$sites" 'BEGIN {
  printf "bcftools mpileup SP,ADF,ADR: %.3f us per site (%.3f us above plain mpileup), %d sites\n", 1e6 * m / s, 1e6 * (m - p) / s, s }'

echo "== per record (bench_annotator)"
if [ -d "$ROOT/$BENCH_BUILD" ]; then
  cmake --build "$ROOT/$BENCH_BUILD" --target bench_annotator >/dev/null
  "$ROOT/$BENCH_BUILD/bench/bench_annotator" --benchmark_filter='BM_Annotate|BM_Inbreeding|BM_CountsAndExcessHet' \
    --benchmark_min_time=0.2 2>/dev/null | grep BM_
else
  echo "(configure $BENCH_BUILD with -DQV_BUILD_BENCH=ON for the per-record figures)"
fi
