#!/usr/bin/env bash
# Split-by-sample outputs against their peer, side by side in one run:
#   ours: the merge-mode split through TestVcfEmit (sites-only main output plus
#         three group outputs, each with its .tbi);
#   peer: `bcftools +split -G groups.tsv -Oz` plus `tabix` on each output
#         (bcftools 1.16's +split has no --threads; its threads are given
#         through --hts-opts nthreads=N);
#   also: the unsplit merge of the same file (raw block copy) and one
#         decompress-recompress of it (`bgzip -dc | bgzip`), the floor of any
#         split that writes every sample column again.
# Data: a seeded 30-sample VCF (GT:AD:DP:GQ:PL) made by bench/gen-vcf.py and
# cached under <build>/bench-data/vcf; peak RSS is also measured on a file a
# tenth of the size, to show that it does not grow with the input.
#   bench/vcf_split.sh [--records N] [--threads "1 2 8"] [--repeat R]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
RECORDS=1000000
THREADS="1 2 8"
REPEAT=3
while [ $# -gt 0 ]; do
  case "$1" in
    --records) RECORDS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver_test >/dev/null
DT=$ROOT/$BUILD/tests/driver_test
CACHE=$ROOT/$BUILD/bench-data/vcf
mkdir -p "$CACHE"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvsplit.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"

DATA=$CACHE/split_${RECORDS}_30.vcf.gz
SMALL=$CACHE/split_$((RECORDS / 10))_30.vcf.gz
[ -f "$DATA" ] || /usr/bin/python3 "$ROOT/bench/gen-vcf.py" "$DATA" --records "$RECORDS" --samples 30 --seed 11
[ -f "$SMALL" ] || /usr/bin/python3 "$ROOT/bench/gen-vcf.py" "$SMALL" --records $((RECORDS / 10)) --samples 30 --seed 11
for i in $(seq 1 30); do printf 'sample%d\t-\tgrp%d\n' "$i" $(((i - 1) / 10 + 1)); done >"$WORK/groups.tsv"
SPLIT="--split $WORK/g1.vcf.gz=$(seq -s, 0 9) --split $WORK/g2.vcf.gz=$(seq -s, 10 19) --split $WORK/g3.vcf.gz=$(seq -s, 20 29)"

echo "== split of $RECORDS records x 30 samples into 3 groups of 10 ($(du -h "$DATA" | cut -f1) bgzipped)"
printf '%-4s %-28s %8s %8s %9s\n' "-t" "command" "wall s" "cpu s" "peak MB"
for t in $THREADS; do
  ours="$DT -t $t --algo TestVcfEmit --merge $SPLIT $WORK/main.vcf.gz $DATA"
  peer="rm -rf $WORK/peer && bcftools +split --hts-opts nthreads=$t -G $WORK/groups.tsv -Oz -o $WORK/peer $DATA && for f in $WORK/peer/*.vcf.gz; do tabix -f -p vcf \$f; done"
  plain="$DT -t $t --algo TestVcfEmit --merge $WORK/plain.vcf.gz $DATA"
  floor="bgzip -dc -@ $t $DATA | bgzip -@ $t -c >$WORK/floor.vcf.gz"
  mapfile -t res < <(round_robin "$REPEAT" "$ours" "$peer" "$plain" "$floor")
  names=("ours: split" "peer: +split + tabix" "ours: unsplit merge" "bgzip -dc | bgzip")
  for k in 0 1 2 3; do
    read -r w c m <<<"${res[k]}"
    printf '%-4s %-28s %8.2f %8.2f %9.0f\n' "$t" "${names[k]}" "$w" "$c" "$((m / 1024))"
  done
  read -r ow _ <<<"${res[0]}"
  read -r pw _ <<<"${res[1]}"
  read -r uw _ <<<"${res[2]}"
  read -r fw _ <<<"${res[3]}"
  awk -v o="$ow" -v p="$pw" -v u="$uw" -v f="$fw" -v t="$t" \
    'BEGIN {printf "-t %s: ours/peer %.2f (target <= 1.0); split/unsplit merge %.1f; split/recompress %.2f\n", t, o / p, o / u, o / f}'
done
read -r _ _ big < <(measure "$DT -t 8 --algo TestVcfEmit --merge $SPLIT $WORK/main.vcf.gz $DATA")
read -r _ _ small < <(measure "$DT -t 8 --algo TestVcfEmit --merge $SPLIT $WORK/main.vcf.gz $SMALL")
echo "peak RSS of the split: $((small / 1024)) MB on $((RECORDS / 10)) records, $((big / 1024)) MB on $RECORDS records"
