#!/usr/bin/env bash
# Every stop signal against every writer the signal test covers, at -t 1 and
# -t 8, on the generated test data: each run is signalled once its first
# part file exists (and again DELAYS later), and must end with status
# 128 + signal leaving nothing in its output or temporary directory.
#   bench/signals.sh [--delays "0 0.2"]
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
DELAYS="0 0.2"
while [ $# -gt 0 ]; do
  case "$1" in
    --delays) DELAYS=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver driver_test >/dev/null || exit 1
QV_DRIVER=$ROOT/$BUILD/driver
QV_DRIVER_TEST=$ROOT/$BUILD/tests/driver_test
[ -x "$QV_DRIVER_TEST" ] || QV_DRIVER_TEST=$(find "$ROOT/$BUILD" -name driver_test -type f -perm -u+x | head -1)
QV_TESTDATA=${QV_TESTDATA:-$(sed -n 's/^QV_TESTDATA_DIR:[A-Z]*=//p' "$ROOT/$BUILD/CMakeCache.txt")}
export QV_DRIVER QV_DRIVER_TEST QV_TESTDATA
. "$ROOT/tests/e2e/e2e_lib.sh"
e2e_init signals_bench
. "$ROOT/tests/e2e/signals_lib.sh"
ulimit -c 0
DATA=$QV_TESTDATA Q=$QV_TESTDATA/calling-quick S=$QV_TESTDATA/somatic/tn
"$QV_DRIVER" -t 8 -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo LocusCollector --fun score_info "$WORK/score.txt.gz" \
  >/dev/null 2>&1 || { echo "LocusCollector failed" >&2; exit 1; }
start=$(date +%s.%N)
runs=0
for t in 1 8; do
  for sig in INT TERM HUP QUIT; do
    for delay in $DELAYS; do
      export DELAY=$delay
      signal_case "loop_t${t}_${sig}_$delay" $sig "$QV_DRIVER_TEST" -t $t -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo TestPartLoop out.txt
      signal_case "rw_bam_t${t}_${sig}_$delay" $sig "$QV_DRIVER" -t $t -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo ReadWriter out.bam
      signal_case "rw_cram_t${t}_${sig}_$delay" $sig "$QV_DRIVER" -t $t -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo ReadWriter out.cram
      signal_case "dedup_t${t}_${sig}_$delay" $sig "$QV_DRIVER" -t $t -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
        --algo Dedup --score_info "$WORK/score.txt.gz" --metrics m.txt out.bam
      signal_case "hc_gvcf_t${t}_${sig}_$delay" $sig "$QV_DRIVER" -t $t -r "$Q/ref.fa" -i "$Q/s1.bam" \
        --algo Zizudavovu --emit_mode gvcf out.g.vcf.gz
      signal_case "somatic_t${t}_${sig}_$delay" $sig "$QV_DRIVER" -t $t -r "$S/ref.fa" -i "$S/tn.bam" \
        --algo DAzideduvedu --tumor_sample TUMOR --normal_sample NORMAL --area_info area.txt out.vcf.gz
      runs=$((runs + 6))
    done
  done
done
echo "$runs signalled runs in $(echo "$(date +%s.%N) - $start" | bc) s"
finish
