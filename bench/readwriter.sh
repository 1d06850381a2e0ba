#!/usr/bin/env bash
# The ReadWriter algorithm against the peer that does the same job: rewriting
# a coordinate-sorted BAM and indexing it, i.e.
#   driver -t N -r ref.fa -i in.bam --algo ReadWriter out.bam
#   samtools view -@N -b -o x.bam in.bam && samtools index -@N x.bam
# for N = 2 and 8, median wall time of RUNS alternating runs, and the ratio
# ours/peer (below 1: we are faster).
#   bench/readwriter.sh [--copies C] [--runs R] [--threads "2 8"]
# The input is the generated test data merged C times (default 20, about
# 1.6 million reads).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
COPIES=20
RUNS=3
THREADS="2 8"
while [ $# -gt 0 ]; do
  case "$1" in
    --copies) COPIES=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver >/dev/null
D=$ROOT/$BUILD/driver
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvrw.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
bash "$ROOT/scripts/gen-testdata.sh" "$WORK/td" >/dev/null 2>&1
ins=()
for i in $(seq "$COPIES"); do ins+=("$WORK/td/reads.bam"); done
samtools merge -c -p -@ 8 -f -o "$WORK/in.bam" "${ins[@]}" 2>/dev/null
samtools index "$WORK/in.bam"
echo "input: $(samtools idxstats "$WORK/in.bam" | awk '{s += $3 + $4} END {print s}') reads, $(stat -c %s "$WORK/in.bam") bytes"

wall() {  # seconds of one command
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f\n", b - a}'
}
peer() {
  samtools view -@"$1" -b -o "$WORK/x.bam" "$WORK/in.bam" && samtools index -@"$1" "$WORK/x.bam"
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for n in $THREADS; do
  : >"$WORK/ours.txt"
  : >"$WORK/peer.txt"
  for r in $(seq "$RUNS"); do
    wall "$D" -t "$n" -r "$WORK/td/ref.fa" -i "$WORK/in.bam" --algo ReadWriter "$WORK/out.bam" >>"$WORK/ours.txt"
    wall peer "$n" >>"$WORK/peer.txt"
  done
  o=$(median <"$WORK/ours.txt") p=$(median <"$WORK/peer.txt")
  awk -v n="$n" -v o="$o" -v p="$p" \
    'BEGIN{printf "threads %s: ReadWriter %.2f s, samtools view+index %.2f s, ratio %.2f\n", n, o, p, o / p}'
done
echo "output sizes: ours $(stat -c %s "$WORK/out.bam"), peer $(stat -c %s "$WORK/x.bam") bytes"
