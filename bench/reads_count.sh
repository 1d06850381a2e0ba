#!/usr/bin/env bash
# Read-source throughput: count every read of a larger BAM through the driver
# (test read-counting algorithm, traversal phase "execute") next to
# `samtools view -c -@ N`, alternating runs; prints median seconds and ratio.
#   bench/reads_count.sh [TESTDATA_DIR] [COPIES]
# The BAM is COPIES (default 20) merged copies of the test data's reads.bam.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TD=${1:-${QV_TESTDATA:-/tmp/td1}}
COPIES=${2:-20}
BUILD=${BUILD_DIR:-build}
DT=$ROOT/$BUILD/tests/driver_test
WORK=${READS_BENCH_DIR:-/tmp/qv_reads_bench}
mkdir -p "$WORK"
BAM=$WORK/big$COPIES.bam
if [ ! -f "$BAM.bai" ]; then
  samtools merge -@ "$(nproc)" -f -o "$BAM" $(for _ in $(seq "$COPIES"); do echo "$TD/reads.bam"; done)
  samtools index "$BAM"
fi
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for t in 2 8; do
  ours=() peer=()
  for _ in 1 2 3 4 5; do
    ours+=("$("$DT" -r "$TD/ref.fa" -i "$BAM" -t "$t" --algo TestReadCounter "$WORK/out.txt" 2>&1 |
      awk '$1=="execute:" {print $8}')")
    s=$(date +%s.%N)
    samtools view -c -@ "$t" "$BAM" >/dev/null
    peer+=("$(echo "$(date +%s.%N) - $s" | bc)")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  p=$(printf '%s\n' "${peer[@]}" | median)
  printf 'threads %d: ours %.3f s (traversal), samtools view -c %.3f s, ratio %.2f\n' "$t" "$o" "$p" \
    "$(echo "$o / $p" | bc -l)"
done
