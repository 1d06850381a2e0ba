#!/usr/bin/env bash
# BGZF side by side with bgzip: compress and decompress one SAM text file at
# 1, 2 and 8 threads (default level), alternating ours and the peer, and report
# the median wall time of each and the ratio ours/peer (below 1: we are faster).
#
#   bench/bgzf.sh [FILE] [--pairs N] [--threads "1 2 8"]
#
# FILE defaults to ~200 MB of SAM text made from the generated test data.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
PAIRS=5
THREADS="1 2 8"
FILE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) PAIRS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    *) FILE=$1 ;;
  esac
  shift
done
QV=$ROOT/$BUILD/tests/readdata/qv_bgzip
[ -x "$QV" ] || cmake --build "$ROOT/$BUILD" --target qv_bgzip >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvbgzf.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
if [ -z "$FILE" ]; then
  bash "$ROOT/scripts/gen-testdata.sh" "$WORK/td" >/dev/null 2>&1
  samtools view -h "$WORK/td/reads.bam" > "$WORK/one.sam"
  FILE=$WORK/in.sam
  : > "$FILE"
  while [ "$(stat -c %s "$FILE")" -lt 200000000 ]; do cat "$WORK/one.sam" >> "$FILE"; done
fi
echo "input: $FILE ($(stat -c %s "$FILE") bytes), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
bgzip -c "$FILE" > "$WORK/peer.gz"

wall() { /usr/bin/time -f %e -o "$WORK/t" bash -c "$1" >/dev/null 2>&1; cat "$WORK/t"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

printf "| op | threads | ours s | bgzip s | ratio |\n|---|---|---|---|---|\n"
for t in $THREADS; do
  for op in compress decompress; do
    if [ $op = compress ]; then
      ours="$QV -@ $t -c $FILE > $WORK/o.gz"; peer="bgzip -@ $t -c $FILE > $WORK/p.gz"
    else
      ours="$QV -@ $t -d $WORK/peer.gz > /dev/null"; peer="bgzip -@ $t -dc $WORK/peer.gz > /dev/null"
    fi
    o=(); p=()
    for ((i = 0; i < PAIRS; i++)); do o+=("$(wall "$ours")"); p+=("$(wall "$peer")"); done
    mo=$(printf '%s\n' "${o[@]}" | median); mp=$(printf '%s\n' "${p[@]}" | median)
    awk -v op=$op -v t=$t -v a="$mo" -v b="$mp" 'BEGIN {printf "| %s | %s | %.2f | %.2f | %.2f |\n", op, t, a, b, (b > 0 ? a / b : 0)}'
  done
done
# Same input at 1 and 8 threads must give the same bytes.
$QV -@ 1 -c "$FILE" > "$WORK/o1.gz"; $QV -@ 8 -c "$FILE" > "$WORK/o8.gz"
cmp -s "$WORK/o1.gz" "$WORK/o8.gz" && echo "1 and 8 threads: identical output" || { echo "1 and 8 threads differ"; exit 1; }
