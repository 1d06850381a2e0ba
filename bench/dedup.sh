#!/usr/bin/env bash
# Short benchmark of duplicate marking: the two-step pipeline (LocusCollector
# score info, then Dedup with metrics) against the samtools pipeline
# (collate | fixmate -m | sort | markdup -s) on the same input. Prints wall
# time, CPU time and peak memory of each, and the flagged record counts.
#   bench/dedup.sh [--input in.bam] [--threads T]
# Without --input the generated test data (scripts/gen-testdata.sh) is used.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
THREADS=8
INPUT=
while [ $# -gt 0 ]; do
  case "$1" in
    --input) INPUT=$2; shift ;;
    --threads) THREADS=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver >/dev/null
D="$ROOT/$BUILD/driver"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvdedup.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
bash "$ROOT/scripts/gen-testdata.sh" "$WORK/td" >/dev/null
REF="$WORK/td/ref.fa"
[ -n "$INPUT" ] || INPUT="$WORK/td/reads.bam"
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/cmd.err" || { cat "$WORK/cmd.err" >&2; return 1; }
  awk '{ printf "%8.2fs wall %8.2fs cpu %7.1f MB\n", $1, $2 + $3, $4 / 1024 }' "$WORK/time.txt"
}
ours() {
  "$D" -r "$REF" -i "$INPUT" -t "$THREADS" --algo LocusCollector --fun score_info "$WORK/score.txt.gz" &&
    "$D" -r "$REF" -i "$INPUT" -t "$THREADS" --algo Dedup --score_info "$WORK/score.txt.gz" \
      --metrics "$WORK/m.txt" "$WORK/ours.bam"
}
peer() {
  samtools collate -@ "$THREADS" -O -u "$INPUT" "$WORK/col" | samtools fixmate -@ "$THREADS" -m -u - - |
    samtools sort -@ "$THREADS" -u - | samtools markdup -@ "$THREADS" -s - "$WORK/peer.bam"
}
echo "input: $INPUT ($(samtools view -c "$INPUT") records), threads $THREADS"
printf "quorvane LocusCollector+Dedup: "; measure bash -c "$(declare -f ours); D='$D' REF='$REF' INPUT='$INPUT' THREADS=$THREADS WORK='$WORK'; ours"
printf "samtools markdup pipeline:     "; measure bash -c "$(declare -f peer); INPUT='$INPUT' THREADS=$THREADS WORK='$WORK'; peer"
echo "flagged: quorvane $(samtools view -c -f 1024 "$WORK/ours.bam"), samtools $(samtools view -c -f 1024 "$WORK/peer.bam")"
