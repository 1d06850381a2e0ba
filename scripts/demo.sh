#!/usr/bin/env bash
# Builds, generates a small simulated data set (reference + bwa-aligned reads)
# and runs the main job on it: the reads rewritten into one indexed BAM by all
# threads, checked with samtools.
set -euo pipefail
cd "$(dirname "$0")/.."
TARGETS=driver bash scripts/build.sh
DATA=${DATA:-build/demo-data}
OUT=${OUT:-build/demo-out}
bash scripts/gen-testdata.sh "$DATA" base
mkdir -p "$OUT"
D=./build/driver
$D --version
$D -t "$(nproc)" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo ReadWriter "$OUT/rewritten.bam"
samtools quickcheck -v "$OUT/rewritten.bam"
echo "demo: $(samtools view -c "$OUT/rewritten.bam") reads in $OUT/rewritten.bam (input: $(samtools view -c "$DATA/reads.bam"))"
if $D 2>&1 | grep '^  Dedup$' >/dev/null; then
  $D -t "$(nproc)" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo LocusCollector --fun score_info "$OUT/score.txt.gz"
  $D -t "$(nproc)" -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo Dedup --score_info "$OUT/score.txt.gz" \
    --metrics "$OUT/dedup_metrics.txt" "$OUT/deduped.bam"
  samtools quickcheck -v "$OUT/deduped.bam"
  echo "demo: $(samtools view -c -f 1024 "$OUT/deduped.bam") reads marked duplicate in $OUT/deduped.bam"
fi
