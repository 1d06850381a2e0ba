#!/usr/bin/env bash
# Memory of GVCF reference blocks that span whole shards: one `ref` stretch
# of GQ 99 over all of chr1 (16 Mb, 16 shards of 1 Mb) through the sites
# mode of the test caller. Every shard's result then holds a block as long
# as the shard, which its memoryUsage reports (the heap bytes of its lists:
# GQ and DP as runs, bases two to a byte), and the scheduler's memory
# capacity bounds the results waiting to be merged.
# Peak RSS of the gvcf runs beside the base run (same table, variant mode:
# no blocks), at the default capacity, a small one and one below a single
# result (the run must still finish); the outputs must be identical.
# What the capacity cannot bound: the block carried across shard borders by
# the writer's merge, here all 16 Mb of chr1, which keeps its GQ and DP runs
# (a few bytes here) and every base at half a byte until the block closes.
#   bench/vcalgo_memory.sh [--threads N] [--shard BASES]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
THREADS=8
SHARD=1000000
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) THREADS=$2; shift ;;
    --shard) SHARD=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver_test >/dev/null
DT=$ROOT/$BUILD/tests/driver_test
CACHE=$ROOT/$BUILD/bench-data/vcf
mkdir -p "$CACHE"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcmem.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
REF=$CACHE/ref40.fa
if [ ! -f "$REF.fai" ]; then
  /usr/bin/python3 "$ROOT/scripts/simulate_reference.py" "$REF" 4242 chr1:16000000 chr2:12000000 chr3:8000000 chr4:4000000
  samtools faidx "$REF"
fi
LEN=$(awk '$1 == "chr1" {print $2}' "$REF.fai")
printf 'ref\tchr1\t1\t%s\t30\t0,-12,-30\n' "$LEN" >"$WORK/stretch.tsv"
SHARDS=$(((LEN + SHARD - 1) / SHARD))
RESULT_MB=$(awk -v s="$SHARD" 'BEGIN {printf "%.2f", (1024 + s / 2) / 1048576}')
echo "== chr1 ($LEN bases) as one GQ-99 block: $SHARDS shards of $SHARD, -t $THREADS," \
  "memoryUsage of a result about $RESULT_MB MB (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-34s %8s %9s\n' "run" "wall s" "peak MB"
run() {  # label mode [driver options]
  local label=$1 mode=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$DT" -t "$THREADS" -r "$REF" --traverse_param "$SHARD" "$@" \
    --algo TestVariantCaller "$WORK/$label.g.vcf.gz" --samples S1 --sites "$WORK/stretch.tsv" --emit_mode "$mode" \
    >/dev/null 2>"$WORK/$label.err" || { echo "$label failed:" >&2; tail -3 "$WORK/$label.err" >&2; exit 1; }
  read -r wall kb <"$WORK/time"
  printf '%-34s %8.2f %9.1f\n' "$label" "$wall" "$(awk -v k="$kb" 'BEGIN {print k / 1024}')"
  echo "$kb" >"$WORK/$label.kb"
}
run base variant
run gvcf gvcf
run gvcf-cap-64M gvcf --scheduler_memory_capacity 64M
run gvcf-cap-1M gvcf --scheduler_memory_capacity 1M
body() { bgzip -dc "$1" | grep -v '^##QuorvaneCommandLine'; }
for l in gvcf-cap-64M gvcf-cap-1M; do
  cmp -s <(body "$WORK/gvcf.g.vcf.gz") <(body "$WORK/$l.g.vcf.gz") || { echo "$l: output differs" >&2; exit 1; }
done
blocks=$(bcftools query -f '%POS-%END\n' "$WORK/gvcf.g.vcf.gz" | paste -sd' ')
[ "$blocks" = "1-$LEN" ] || { echo "expected one block 1-$LEN, got: $blocks" >&2; exit 1; }
base=$(cat "$WORK/base.kb")
for l in gvcf gvcf-cap-64M gvcf-cap-1M; do
  awk -v l="$l" -v b="$base" -v g="$(cat "$WORK/$l.kb")" -v r="$RESULT_MB" -v c="$LEN" \
    'BEGIN {printf "%s: peak - base = %.1f MB (a result %s MB; the carried block%s bases %.1f MB, twice that while its list regrows)\n",
      l, (g - b) / 1024, r, "\047s", c / 2 / 1048576}'
done
echo "outputs identical; one block record 1-$LEN; the block the writer carries: about $((LEN / 2 / 1048576)) MB at half a byte a position"
