#!/usr/bin/env bash
# Time of a LocusCollector pass against a plain `samtools view -c` pass over
# the same BAM with the same thread count. Target: ratio <= 2.
# usage: bench/locus.sh DRIVER REF.fa [BAM] [THREADS]
# Without BAM, a paired BAM with far mates and planted duplicates is made
# (150000 pairs) in a temporary directory.
set -eu
D=${1:?driver}
REF=${2:?reference}
BAM=${3:-}
T=${4:-8}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/qv_locus_bench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
if [ -z "$BAM" ]; then
  BAM=$WORK/big.bam
  /usr/bin/python3 "$HERE/../tests/e2e/locus_fixture.py" "$BAM" 150000 11
fi
now() { date +%s.%N; }
best() {  # best of three wall times of "$@"
  local b=
  for i in 1 2 3; do
    local s e
    s=$(now); "$@" >/dev/null 2>&1; e=$(now)
    b=$(echo "$s $e ${b:-}" | awk '{t=$2-$1; if($3=="" || t<$3) print t; else print $3}')
  done
  echo "$b"
}
n=$(samtools view -c "$BAM")
ts=$(best samtools view -c -@ "$T" "$BAM")
tl=$(best "$D" -t "$T" -r "$REF" -i "$BAM" --algo LocusCollector "$WORK/score.txt.gz")
lines=$(zcat "$WORK/score.txt.gz" | grep -vc '^#' || true)
echo "reads $n lines $lines threads $T"
echo "samtools view -c: ${ts}s  LocusCollector: ${tl}s  ratio $(echo "$tl $ts" | awk '{printf "%.2f", $1/$2}')"
