#!/usr/bin/env bash
# Runs over a target list (an exome-like BED: 150-bp targets, one every 600 bp,
# at most 50,000) beside the same algorithms over the whole genome and, for
# ReadWriter, beside the peer that writes the same reads:
#   samtools view -@N -b -M -L t.bed -o p.bam in.bam && samtools index -@N p.bam
# (-M: the multi-region iterator, which writes each read once as we do; Debian's
# samtools 1.16 without it crashes on a list of 50,000 regions)
# Median wall seconds of RUNS alternating runs (ours, OLD when given, peer,
# whole genome), at -t N; the load average is printed before and after.
# usage: bench/targets.sh [--driver D] [--old OLD_DRIVER] [--data DIR] [--quick]
#                         [--threads N] [--runs R] [--only ReadWriter,Zizudavovu,...]
#   DIR: a set from bench/gen-data.sh (ref.fa, reads.bam); default
#   build/bench-data/full (made when missing), or build/bench-data/quick with --quick;
#   a realistic set (reads.marked.bam) also serves.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
D=$ROOT/${BUILD_DIR:-build}/driver
OLD=
DATA=
MODE=full
T=8
RUNS=3
ONLY=
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) D=$2; shift ;;
    --old) OLD=$2; shift ;;
    --data) DATA=$2; shift ;;
    --quick) MODE=quick ;;
    --threads) T=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --only) ONLY=$2; shift ;;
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

awk -v OFS='\t' 'BEGIN {n = 0} {for (b = 0; b + 150 <= $2 && n < 50000; b += 600) {print $1, b, b + 150; n++}}' \
  "$REF.fai" >"$WORK/t.bed"
{ printf '@HD\tVN:1.6\tSO:coordinate\n'; awk -v OFS='\t' '{print "@SQ", "SN:" $1, "LN:" $2}' "$REF.fai"; } >"$WORK/t.interval_list"
awk -v OFS='\t' '{print $1, $2 + 1, $3, "+", "t" NR}' "$WORK/t.bed" >>"$WORK/t.interval_list"
echo "targets: $(wc -l <"$WORK/t.bed") of 150 bp over $(awk '{s += $2} END {print s}' "$REF.fai") bases;" \
  "reads: $(samtools idxstats "$BAM" | awk '{s += $3 + $4} END {print s}'); -t $T; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

want() { [ -z "$ONLY" ] || [[ ",$ONLY," == *",$1,"* ]]; }
# run DRIVER LIST ALGO...: one driver run, its output in $WORK/o.*
run() {
  local drv=$1 list=$2
  shift 2
  echo "$drv -t $T -r $REF -i $BAM ${list:+--interval $list} --algo $*"
}

printf '%-16s %9s %9s %9s %9s %7s\n' algorithm list_s old_s peer_s whole_s ratio
row() {  # NAME ALGO_WORDS PEER_CMD_OR_EMPTY RATIO_KIND(peer|whole)
  local name=$1 words=$2 peer=$3 kind=$4
  local -a cmds=("$(run "$D" "$WORK/t.bed" "$words")")
  [ -n "$OLD" ] && cmds+=("$(run "$OLD" "$WORK/t.bed" "$words")")
  [ -n "$peer" ] && cmds+=("$peer")
  cmds+=("$(run "$D" "" "$words")")
  mapfile -t res < <(round_robin "$RUNS" "${cmds[@]}")
  local i=0 ours old=- p=- whole
  ours=$(cut -d' ' -f1 <<<"${res[i]}"); i=$((i + 1))
  if [ -n "$OLD" ]; then old=$(cut -d' ' -f1 <<<"${res[i]}"); i=$((i + 1)); fi
  if [ -n "$peer" ]; then p=$(cut -d' ' -f1 <<<"${res[i]}"); i=$((i + 1)); fi
  whole=$(cut -d' ' -f1 <<<"${res[i]}")
  local base=$whole
  [ "$kind" = peer ] && base=$p
  printf '%-16s %9s %9s %9s %9s %7s\n' "$name" "$ours" "$old" "$p" "$whole" \
    "$(awk -v a="$ours" -v b="$base" 'BEGIN {printf "%.2f", a / b}')"
}

want ReadWriter && row ReadWriter "ReadWriter $WORK/o.bam" \
  "samtools view -@$T -b -M -L $WORK/t.bed -o $WORK/p.bam $BAM && samtools index -@$T $WORK/p.bam" peer
want Zizudavovu && row Zizudavovu "Zizudavovu --emit_mode gvcf $WORK/o.g.vcf.gz" "" whole
want Genotyper && row Genotyper "Genotyper $WORK/o.vcf.gz" "" whole
want CoverageMetrics && row CoverageMetrics "CoverageMetrics $WORK/o.cov" "" whole
want HsMetricAlgo && row HsMetricAlgo \
  "HsMetricAlgo --targets_list $WORK/t.interval_list --baits_list $WORK/t.interval_list $WORK/o.hs.txt" "" whole
want AlignmentStat && row AlignmentStat "AlignmentStat $WORK/o.aln.txt" "" whole
echo "ratio: list_s / peer_s (ReadWriter) or list_s / whole_s; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
