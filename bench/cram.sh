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
#     2.1/gzip, with the output sizes;
#  6. BAM to indexed CRAM 3.0 and 2.1 through the driver: -t 8 against
#     `samtools view -C -@7` + `samtools index`, -t 1 against `samtools view -C`,
#     with the sizes, the driver's BAM output at -t 8 (the writer's peak RSS
#     without CRAM) and one container's record data (10 slices x 10,000 reads
#     at the set's mean BAM record size), the terms of the CRAM writer's peak;
#  7. CPU use at -t 4 on a one-contig genome (the set's first contig alone),
#     writing CRAM and, for comparison, BAM.
#   bench/cram.sh [--pairs N] [--quick] [--data DIR] [--only LIST] [--versions LIST]
#     --quick: the quick data set; --data: an existing set (ref.fa, reads.bam)
#     instead of the generated one; --only: a comma list of the sections
#     md5, decode, input, encode, write, onecontig (default: all);
#     --versions: the CRAM versions of the write section (default "3.0 2.1").
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
PAIRS=3
MODE=full
DATA=
ONLY=md5,decode,input,encode,write,onecontig
VERSIONS="3.0 2.1"
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) PAIRS=$2; shift ;;
    --quick) MODE=quick ;;
    --data) DATA=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --versions) VERSIONS=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target cram_tool driver >/dev/null
BIN=$(cd "$ROOT/$BUILD" && pwd)
TOOL=$BIN/tests/cram_tool
if [ -z "$DATA" ]; then
  DATA=$BIN/bench-data/$MODE
  bash "$ROOT/bench/gen-data.sh" "$DATA" "$MODE"
fi
for f in ref.fa ref.fa.fai reads.bam; do
  [ -f "$DATA/$f" ] || { echo "missing $DATA/$f" >&2; exit 1; }
done
want() { case ",$ONLY," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
echo "load before: $(uptime)" >&2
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
if want md5 && [ ! -f "$REF200/ref200.fa.fai" ]; then
  mkdir -p "$REF200"
  args=()
  for i in $(seq 1 10); do args+=("c$i:20000000"); done
  /usr/bin/python3 "$ROOT/scripts/simulate_reference.py" "$REF200/ref200.fa" 2024 "${args[@]}"
  samtools faidx "$REF200/ref200.fa"
fi
if want md5; then
  row "M5 of 200 Mb vs samtools dict" "$TOOL md5 $REF200/ref200.fa" "samtools dict $REF200/ref200.fa"
  for t in 1 8; do
    echo "refbench, $t thread(s): $("$TOOL" refbench "$DATA/ref.fa" "$t")" >&2
  done
fi

for v in 3.0 2.1; do
  c=$WORK/big$v.cram
  { want decode || { want input && [ $v = 3.0 ]; }; } || continue
  samtools view -C -T "$DATA/ref.fa" --output-fmt-option version=$v -o "$c" "$DATA/reads.bam"
  want decode || continue
  row "decode CRAM $v vs samtools view -u" "$TOOL scan $DATA/ref.fa $c" \
    "samtools view -T $DATA/ref.fa -u -o /dev/null $c"
  row "decode CRAM $v, decode_md=0" "$TOOL scan $DATA/ref.fa $c decode_md=0" \
    "samtools view -T $DATA/ref.fa --input-fmt-option decode_md=0 -u -o /dev/null $c"
done

DRV=$BIN/driver
c=$WORK/big3.0.cram
want input && samtools index "$c"
for n in 1 8; do
  want input || break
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
  want encode || break
  opts=""
  [ "$v" = 3.0 ] && opts=version=3.0
  row "encode CRAM $v vs samtools view -C" "$TOOL write $DATA/ref.fa $DATA/reads.bam $WORK/ours$v.cram $opts" \
    "samtools view -C -T $DATA/ref.fa --output-fmt-option version=$v -o $WORK/peer$v.cram $DATA/reads.bam"
  echo "encode CRAM $v sizes: ours $(stat -c%s "$WORK/ours$v.cram") peer $(stat -c%s "$WORK/peer$v.cram")" >&2
done

if want write; then
  REF=$DATA/ref.fa
  IN=$DATA/reads.bam
  for v in $VERSIONS; do
    o=$WORK/w$v.cram
    p=$WORK/p$v.cram
    row "driver -t 8 BAM -> CRAM $v + index vs samtools view -C -@7 + index" \
      "$DRV -t 8 -r $REF -i $IN --algo ReadWriter --cram_write_options version=$v $o" \
      "sh -c 'samtools view -C -@7 -T $REF --output-fmt-option version=$v -o $p $IN && samtools index $p'"
    row "driver -t 1 BAM -> CRAM $v + index vs samtools view -C" \
      "$DRV -t 1 -r $REF -i $IN --algo ReadWriter --cram_write_options version=$v $o" \
      "samtools view -C -T $REF --output-fmt-option version=$v -o $p $IN"
    echo "driver CRAM $v sizes: ours $(stat -c%s "$o") peer $(stat -c%s "$p")" \
      "ratio $(awk -v a="$(stat -c%s "$o")" -v b="$(stat -c%s "$p")" 'BEGIN {printf "%.4f", a / b}')" >&2
  done
  row "driver -t 8 BAM -> BAM + index vs samtools view -b -@7 + index" \
    "$DRV -t 8 -r $REF -i $IN --algo ReadWriter $WORK/w.bam" \
    "sh -c 'samtools view -b -@7 -o $WORK/p.bam $IN && samtools index $WORK/p.bam'"
  # One container's record data: 100,000 records at the mean size of an
  # uncompressed BAM record of this set.
  samtools view -u "$IN" | wc -c | awk -v n="$(samtools idxstats "$IN" | awk '{s += $3 + $4} END {print s}')" \
    '{printf "one container of record data: %.1f MB (mean BAM record %.0f bytes)\n", $1 / n * 100000 / 1048576, $1 / n}' >&2
fi

if want onecontig; then
  ONE=$WORK/one
  mkdir -p "$ONE"
  first=$(head -1 "$DATA/ref.fa.fai" | cut -f1)
  samtools faidx "$DATA/ref.fa" "$first" > "$ONE/ref.fa"
  samtools faidx "$ONE/ref.fa"
  # The first contig's records alone; mates elsewhere become unplaced.
  samtools view -h "$DATA/reads.bam" "$first" |
    awk -v c="$first" 'BEGIN {FS = OFS = "\t"}
      /^@SQ/ { if ($2 != "SN:" c) next }
      /^@/ { print; next }
      $7 != "=" && $7 != c { $7 = "*"; $8 = 0; $9 = 0 }
      { print }' | samtools view -b -o "$ONE/reads.bam" -
  samtools index "$ONE/reads.bam"
  for out in one.cram one.bam; do
    res=$(round_robin "$PAIRS" "$DRV -t 4 -r $ONE/ref.fa -i $ONE/reads.bam --algo ReadWriter $WORK/$out")
    echo "one contig ($first), driver -t 4 -> $out: $(echo "$res" | awk '{printf "wall %.2f s, cpu %.2f s, CPU use %.0f%%, RSS %.0f MB", $1, $2, 100 * $2 / $1, $3 / 1024}')" >&2
  done
fi
echo "load after: $(uptime)" >&2
