#!/usr/bin/env bash
# CRAM reference work and decoding side by side with samtools, in one run:
#  1. M5 tags of a simulated 200 Mb reference (10 contigs of 20 Mb) by
#     cram_tool md5 (16 threads) against `samtools dict`;
#  2. reference-cache hits per second on one thread and on 8 threads sharing
#     one cache (cram_tool refbench);
#  3. single-thread decode of the benchmark BAM converted once to CRAM 3.0
#     and 2.1: `cram_tool scan` (every record into a BamRecord) against
#     `samtools view -u -o /dev/null`, with MD/NM generation on and off;
#  4. CRAM 3.0 input through the driver: ReadWriter to an indexed BAM against
#     `samtools view -@N -b` plus `samtools index -@N`, N = 1 and 8, the same
#     driver run on the BAM (the cost of CRAM input), and from cram_dumpstat
#     the slices decoded against the slices of the file and the reference reads;
#  5. single-thread encode of the benchmark BAM: `cram_tool write` (through
#     the CRAM handle) against `samtools view -C`, CRAM 3.0 and the default
#     2.1/gzip, with the output sizes.
#   bench/cram.sh [--pairs N] [--quick]   (--quick: the quick data set)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
PAIRS=3
MODE=full
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) PAIRS=$2; shift ;;
    --quick) MODE=quick ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target cram_tool driver >/dev/null
BIN=$(cd "$ROOT/$BUILD" && pwd)
TOOL=$BIN/tests/cram_tool
DATA=$BIN/bench-data/$MODE
bash "$ROOT/bench/gen-data.sh" "$DATA" "$MODE"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvcram.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"

row() {  # name ours peer
  local res o p
  res=$(round_robin "$PAIRS" "$2" "$3")
  o=$(echo "$res" | sed -n 1p)
  p=$(echo "$res" | sed -n 2p)
  awk -v n="$1" -v o="$o" -v p="$p" 'BEGIN {
    split(o, a, " "); split(p, b, " ");
    printf "| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.0f |\n", n, a[1], b[1], (b[1] > 0 ? a[1] / b[1] : 0),
      a[2], b[2], a[3] / 1024, b[3] / 1024 }'
}
echo "| pair | ours wall s | peer wall s | wall ratio | ours cpu s | peer cpu s | ours RSS MB | peer RSS MB |"
echo "|---|---|---|---|---|---|---|---|"

REF200=$BIN/bench-data/ref200
if [ ! -f "$REF200/ref200.fa.fai" ]; then
  mkdir -p "$REF200"
  args=()
  for i in $(seq 1 10); do args+=("c$i:20000000"); done
  python3 "$ROOT/scripts/simulate_reference.py" "$REF200/ref200.fa" 2024 "${args[@]}"
  samtools faidx "$REF200/ref200.fa"
fi
row "M5 of 200 Mb vs samtools dict" "$TOOL md5 $REF200/ref200.fa" "samtools dict $REF200/ref200.fa"

for t in 1 8; do
  echo "refbench, $t thread(s): $("$TOOL" refbench "$DATA/ref.fa" "$t")" >&2
done

for v in 3.0 2.1; do
  c=$WORK/big$v.cram
  samtools view -C -T "$DATA/ref.fa" --output-fmt-option version=$v -o "$c" "$DATA/reads.bam"
  row "decode CRAM $v vs samtools view -u" "$TOOL scan $DATA/ref.fa $c" \
    "samtools view -T $DATA/ref.fa -u -o /dev/null $c"
  row "decode CRAM $v, decode_md=0" "$TOOL scan $DATA/ref.fa $c decode_md=0" \
    "samtools view -T $DATA/ref.fa --input-fmt-option decode_md=0 -u -o /dev/null $c"
done

DRV=$BIN/driver
c=$WORK/big3.0.cram
samtools index "$c"
for n in 1 8; do
  row "driver -t $n CRAM 3.0 ReadWriter vs samtools view -b + index" \
    "$DRV -t $n -r $DATA/ref.fa -i $c --algo ReadWriter $WORK/o.bam" \
    "sh -c 'samtools view -@$n -b -T $DATA/ref.fa -o $WORK/s.bam $c && samtools index -@$n $WORK/s.bam'"
  row "driver -t $n: CRAM 3.0 input vs BAM input" \
    "$DRV -t $n -r $DATA/ref.fa -i $c --algo ReadWriter $WORK/o.bam" \
    "$DRV -t $n -r $DATA/ref.fa -i $DATA/reads.bam --algo ReadWriter $WORK/o2.bam"
  cram_dumpstat=1 "$DRV" -t $n -r "$DATA/ref.fa" -i "$c" --algo ReadWriter "$WORK/o.bam" 2>&1 >/dev/null |
    grep -E '^(cram stat|CramRef stat)' | sed "s|^|-t $n: |" >&2
  echo "-t $n: slices in the file: $(zcat "$c.crai" | awk '{print $4, $5}' | sort -u | wc -l)" >&2
done

for v in 3.0 2.1; do
  opts=""
  [ "$v" = 3.0 ] && opts=version=3.0
  row "encode CRAM $v vs samtools view -C" "$TOOL write $DATA/ref.fa $DATA/reads.bam $WORK/ours$v.cram $opts" \
    "samtools view -C -T $DATA/ref.fa --output-fmt-option version=$v -o $WORK/peer$v.cram $DATA/reads.bam"
  echo "encode CRAM $v sizes: ours $(stat -c%s "$WORK/ours$v.cram") peer $(stat -c%s "$WORK/peer$v.cram")" >&2
done
