#!/usr/bin/env bash
# RNASplitReadsAtJunction against the I/O floor (no packaged tool splits
# reads at junctions): rewriting and indexing the same BAM,
#   driver -t N -r ref.fa -i rna.bam --algo RNASplitReadsAtJunction --reassign_mapq 255:60 out.bam
#   samtools view -@N -b -o x.bam rna.bam && samtools index -@N x.bam
# for N = 2 and 8: median wall time of RUNS alternating runs, the ratio
# ours/peer, the shares of our "fetch_ref", "splitReads" and "write"
# counters (of the summed wall time of all counters shown) and pieces per
# second.
#   bench/rnasplit.sh [--coverage X] [--runs R] [--threads "2 8"] [--traverse_param S]
# The reference has only 300 kb, which the default shard size leaves as one
# shard per contig; ours runs with "--traverse_param S" (default 20000) so
# its walkers have shards to share, as they would on a genome.
# The input: scripts/gen-rna-data.sh on the calling reference (generated
# when missing) at coverage X of the transcripts (default 4000, about 2
# million pairs).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
COV=4000
RUNS=3
THREADS="2 8"
TP=20000
while [ $# -gt 0 ]; do
  case "$1" in
    --coverage) COV=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --traverse_param) TP=$2; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver >/dev/null
D=$ROOT/$BUILD/driver
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvrna.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
CALL=$ROOT/$BUILD/testdata/calling-quick
bash "$ROOT/scripts/gen-calling-data.sh" "$CALL" --quick >/dev/null
DATA=$ROOT/$BUILD/testdata/rna-bench-$COV
bash "$ROOT/scripts/gen-rna-data.sh" "$DATA" "$CALL/ref.fa" --coverage "$COV" >/dev/null
IN=$DATA/rna.bam
echo "input: $(samtools idxstats "$IN" | awk '{s += $3 + $4} END {print s}') records, $(stat -c %s "$IN") bytes"

wall() {  # seconds of one command; its stderr kept in $WORK/last.err
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$WORK/last.err" || { echo "failed: $*" >&2; cat "$WORK/last.err" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f\n", b - a}'
}
peer() {
  samtools view -@"$1" -b -o "$WORK/x.bam" "$IN" && samtools index -@"$1" "$WORK/x.bam"
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for n in $THREADS; do
  : >"$WORK/ours.txt"
  : >"$WORK/peer.txt"
  for r in $(seq "$RUNS"); do
    wall "$D" -t "$n" --traverse_param "$TP" -r "$CALL/ref.fa" -i "$IN" --algo RNASplitReadsAtJunction --reassign_mapq 255:60 \
      "$WORK/out.bam" >>"$WORK/ours.txt"
    cp "$WORK/last.err" "$WORK/ours.err"
    wall peer "$n" >>"$WORK/peer.txt"
  done
  o=$(median <"$WORK/ours.txt") p=$(median <"$WORK/peer.txt")
  pieces=$(samtools idxstats "$WORK/out.bam" | awk '{s += $3 + $4} END {print s}')
  shares=$(awk '/^(fetch_ref|splitReads|write|fetch|calc): / {w[$1] = $8; t += $8}
                END {printf "fetch_ref %.0f%%, splitReads %.0f%%, write %.0f%% (of %.2f s counted)",
                     100 * w["fetch_ref:"] / t, 100 * w["splitReads:"] / t, 100 * w["write:"] / t, t}' "$WORK/ours.err")
  awk -v n="$n" -v o="$o" -v p="$p" -v k="$pieces" -v s="$shares" \
    'BEGIN{printf "threads %s: split %.2f s, samtools view+index %.2f s, ratio %.2f; %.0f records/s; %s\n", n, o, p, o / p, k / o, s}'
done
