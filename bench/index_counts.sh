#!/usr/bin/env bash
# What counting each reference's records against the index costs ReadWriter:
# two driver binaries, the one before the count and the one with it, rewrite
# the same indexed BAM in alternating runs (A B A B ...), median wall time of
# RUNS runs each, and the change in percent.
#   bench/index_counts.sh OLD_DRIVER [NEW_DRIVER] [--input BAM] [--copies C]
#                         [--runs R] [--threads "2 8"]
# OLD_DRIVER: a driver built from the commit before, in a build folder of its
# own, e.g.
#   git archive main | tar -x -C /tmp/old && (cd /tmp/old &&
#     TARGETS=driver bash scripts/build.sh -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF)
# NEW_DRIVER defaults to this tree's build/driver. Without --input, the
# generated test data's reads.bam ($QV_TESTDATA, else generated here) merged
# C times (default 10, about 800000 reads).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OLD=${1:?usage: bench/index_counts.sh OLD_DRIVER [NEW_DRIVER] [options]}
shift
NEW=$ROOT/${BUILD_DIR:-build}/driver
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then NEW=$1; shift; fi
INPUT=""
COPIES=10
RUNS=5
THREADS="2 8"
while [ $# -gt 0 ]; do
  case "$1" in
    --input) INPUT=$2; shift ;;
    --copies) COPIES=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvidx.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"

TD=${QV_TESTDATA:-}
if [ -z "$TD" ]; then
  TD=$WORK/td
  bash "$ROOT/scripts/gen-testdata.sh" "$TD" >/dev/null 2>&1
fi
REF=$TD/ref.fa
if [ -z "$INPUT" ]; then
  ins=()
  for i in $(seq "$COPIES"); do ins+=("$TD/reads.bam"); done
  samtools merge -c -p -@ 8 -f -o "$WORK/in.bam" "${ins[@]}" 2>/dev/null
  samtools index "$WORK/in.bam"
  INPUT=$WORK/in.bam
fi
echo "input: $INPUT, $(samtools idxstats "$INPUT" | awk '{s += $3 + $4} END {print s}') reads"

for n in $THREADS; do
  run_one() { echo "'$1' -t $n -r '$REF' -i '$INPUT' --algo ReadWriter '$WORK/out_$2.bam'"; }
  mapfile -t lines < <(round_robin "$RUNS" "$(run_one "$OLD" old)" "$(run_one "$NEW" new)")
  read -r ow _ _ <<<"${lines[0]}"
  read -r nw _ _ <<<"${lines[1]}"
  awk -v n="$n" -v o="$ow" -v w="$nw" -v r="$RUNS" \
    'BEGIN{printf "threads %s: before %.3f s, with the count %.3f s (medians of %d), change %+.2f%%\n", n, o, w, r, (w - o) / o * 100}'
  # The count changes nothing in what is written.
  cmp -s <(samtools view "$WORK/out_old.bam") <(samtools view "$WORK/out_new.bam") ||
    echo "threads $n: the two outputs differ" >&2
done
