#!/usr/bin/env bash
# Target lists against the whole genome, in two tables per thread count:
#
# time: an exome-like BED (150-bp targets, one every 600 bp, at most 50,000)
#   beside the same algorithms over the whole genome and, for ReadWriter,
#   beside the peer that writes the same reads:
#     samtools view -@N -b -M -L t.bed -o p.bam in.bam && samtools index -@N p.bam
#   (-M: the multi-region iterator, which writes each read once as we do;
#   Debian's samtools 1.16 without it crashes on a list of 50,000 regions).
#   Median wall seconds of RUNS alternating runs (ours, OLD when given, peer,
#   whole genome), and the cores kept busy (median user+sys over wall).
# memory: a long list of tiny targets (M of 3 bp, evenly spaced over the
#   genome): each algorithm's peak RSS with the list and over the whole
#   genome, against the bound 1.5 x whole + 0.5 KB per interval.
#
# The load average is printed before and after each table.
# usage: bench/targets.sh [--driver D] [--old OLD_DRIVER] [--data DIR] [--quick]
#                         [--threads N[,N...]] [--runs R] [--only ReadWriter,Zizudavovu,...]
#                         [--intervals M] [--tables time,memory]
#   DIR: a set from bench/gen-data.sh (ref.fa, reads.bam); default
#   build/bench-data/full (made when missing), or build/bench-data/quick with --quick;
#   a realistic set (reads.marked.bam) also serves. Defaults: -t 4 and 8, 3 runs,
#   M = 200,000, both tables.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
D=$ROOT/${BUILD_DIR:-build}/driver
OLD=
DATA=
MODE=full
THREADS=4,8
RUNS=3
ONLY=
M=200000
TABLES=time,memory
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) D=$2; shift ;;
    --old) OLD=$2; shift ;;
    --data) DATA=$2; shift ;;
    --quick) MODE=quick ;;
    --threads) THREADS=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --intervals) M=$2; shift ;;
    --tables) TABLES=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$DATA" ] || { DATA=$ROOT/build/bench-data/$MODE; bash "$ROOT/bench/gen-data.sh" "$DATA" "$MODE"; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv_targets.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
REF=$DATA/ref.fa
BAM=$DATA/reads.bam
# The realistic sets (scripts/gen-realistic-data.sh) name theirs by duplicate marking.
[ -f "$BAM" ] || BAM=$DATA/reads.marked.bam
[ -f "$REF.fai" ] || samtools faidx "$REF"

# interval_list BED OUT: the BED as a Picard interval list (HsMetricAlgo's targets and baits).
interval_list() {
  { printf '@HD\tVN:1.6\tSO:coordinate\n'; awk -v OFS='\t' '{print "@SQ", "SN:" $1, "LN:" $2}' "$REF.fai"; } >"$2"
  awk -v OFS='\t' '{print $1, $2 + 1, $3, "+", "t" NR}' "$1" >>"$2"
}
awk -v OFS='\t' 'BEGIN {n = 0} {for (b = 0; b + 150 <= $2 && n < 50000; b += 600) {print $1, b, b + 150; n++}}' \
  "$REF.fai" >"$WORK/t.bed"
interval_list "$WORK/t.bed" "$WORK/t.interval_list"
# M targets of 3 bp, one every (genome / M) bases on every contig.
awk -v OFS='\t' -v m="$M" 'NR == FNR {g += $2; next} FNR == 1 {step = g / m; if (step < 4) step = 4}
  {for (b = 0; b + 3 <= $2 && n < m; b += step) {print $1, int(b), int(b) + 3; n++}}' "$REF.fai" "$REF.fai" >"$WORK/tiny.bed"
interval_list "$WORK/tiny.bed" "$WORK/tiny.interval_list"
GENOME=$(awk '{s += $2} END {print s}' "$REF.fai")
READS=$(samtools idxstats "$BAM" | awk '{s += $3 + $4} END {print s}')
load() { cut -d' ' -f1-3 /proc/loadavg; }

want() { [ -z "$ONLY" ] || [[ ",$ONLY," == *",$1,"* ]]; }
# run DRIVER LIST WORDS: one driver run, its outputs in $WORK/o.*
run() { echo "$1 -t $T -r $REF -i $BAM ${2:+--interval $2} --algo $3"; }
cores() { awk -v w="$1" -v c="$2" 'BEGIN {printf "%.2f", (w > 0 ? c / w : 0)}'; }

# The algorithms of both tables: NAME, then its words with LIST standing for
# the interval list's base name (t or tiny).
ALGOS=(
  "ReadWriter|ReadWriter $WORK/o.bam"
  "Zizudavovu|Zizudavovu --emit_mode gvcf $WORK/o.g.vcf.gz"
  "Genotyper|Genotyper $WORK/o.vcf.gz"
  "CoverageMetrics|CoverageMetrics $WORK/o.cov"
  "HsMetricAlgo|HsMetricAlgo --targets_list $WORK/LIST.interval_list --baits_list $WORK/LIST.interval_list $WORK/o.hs.txt"
  "AlignmentStat|AlignmentStat $WORK/o.aln.txt"
)

time_table() {
  echo "time: $(wc -l <"$WORK/t.bed") targets of 150 bp over $GENOME bases; reads: $READS; -t $T;" \
    "load before: $(load)"
  printf '%-16s %9s %9s %9s %9s %7s %11s %11s\n' algorithm list_s old_s peer_s whole_s ratio list_cores whole_cores
  local entry name words peer base
  for entry in "${ALGOS[@]}"; do
    name=${entry%%|*}
    words=${entry#*|}
    words=${words//LIST/t}
    want "$name" || continue
    peer=
    [ "$name" = ReadWriter ] &&
      peer="samtools view -@$T -b -M -L $WORK/t.bed -o $WORK/p.bam $BAM && samtools index -@$T $WORK/p.bam"
    local -a cmds=("$(run "$D" "$WORK/t.bed" "$words")")
    [ -n "$OLD" ] && cmds+=("$(run "$OLD" "$WORK/t.bed" "$words")")
    [ -n "$peer" ] && cmds+=("$peer")
    cmds+=("$(run "$D" "" "$words")")
    mapfile -t res < <(round_robin "$RUNS" "${cmds[@]}")
    local i=0 ours ourscpu old=- p=- whole wholecpu
    read -r ours ourscpu _ <<<"${res[i]}"; i=$((i + 1))
    if [ -n "$OLD" ]; then old=$(cut -d' ' -f1 <<<"${res[i]}"); i=$((i + 1)); fi
    if [ -n "$peer" ]; then p=$(cut -d' ' -f1 <<<"${res[i]}"); i=$((i + 1)); fi
    read -r whole wholecpu _ <<<"${res[i]}"
    base=$whole
    [ -n "$peer" ] && base=$p
    printf '%-16s %9s %9s %9s %9s %7s %11s %11s\n' "$name" "$ours" "$old" "$p" "$whole" \
      "$(awk -v a="$ours" -v b="$base" 'BEGIN {printf "%.2f", a / b}')" "$(cores "$ours" "$ourscpu")" \
      "$(cores "$whole" "$wholecpu")"
  done
  echo "ratio: list_s / peer_s (ReadWriter) or list_s / whole_s; cores: (user + sys) / wall; load after: $(load)"
}

memory_table() {
  local n
  n=$(wc -l <"$WORK/tiny.bed")
  echo "memory: $n targets of 3 bp over $GENOME bases; -t $T; load before: $(load)"
  printf '%-16s %9s %9s %9s %7s\n' algorithm list_MB whole_MB bound_MB within
  local entry name words list whole bound
  for entry in "${ALGOS[@]}"; do
    name=${entry%%|*}
    words=${entry#*|}
    words=${words//LIST/tiny}
    want "$name" || continue
    list=$(measure "$(run "$D" "$WORK/tiny.bed" "$words")" | cut -d' ' -f3)
    whole=$(measure "$(run "$D" "" "$words")" | cut -d' ' -f3)
    # The bound: half as much again as the whole genome, plus 0.5 KB per interval.
    bound=$(awk -v w="$whole" -v n="$n" 'BEGIN {printf "%d", 1.5 * w + 0.5 * n}')
    printf '%-16s %9d %9d %9d %7s\n' "$name" $((list / 1024)) $((whole / 1024)) $((bound / 1024)) \
      "$([ "$list" -le "$bound" ] && echo yes || echo NO)"
  done
  echo "peak RSS of one run each; bound: 1.5 x whole + 0.5 KB per interval; load after: $(load)"
}

for T in ${THREADS//,/ }; do
  if [[ ",$TABLES," == *",time,"* ]]; then time_table; fi
  if [[ ",$TABLES," == *",memory,"* ]]; then memory_table; fi
done
