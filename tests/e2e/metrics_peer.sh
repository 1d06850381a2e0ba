#!/usr/bin/env bash
# Read QC metrics against picard-tools on a small set: the reads of chr2 and
# chr3 of reads.bam plus generated unmapped pairs that start with adapter
# pieces, in one peer run. The whole of reads.bam and reads2.bam is compared
# by bench/metrics_peer.sh. Usage: metrics_peer.sh [BAM...] compares those
# BAMs instead (with the peer's own commands, one run per table).
set -u
D=${QV_DRIVER:?}
REF=${QV_TESTDATA:?}/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$HERE/e2e_lib.sh"
e2e_init metrics_peer "$D"
command -v PicardCommandLine >/dev/null || { echo "PicardCommandLine missing (scripts/install-deps.sh)"; exit 1; }
cd "$WORK" || exit 1

compare() {  # name ours-prefix peer-aln peer-mq peer-qd peer-is peer-gc-detail peer-gc-summary
  $PY "$HERE/metrics_compare.py" aln "$2.aln.txt" "$3" || fail "$1: alignment summary differs"
  $PY "$HERE/metrics_compare.py" mq "$2.mq.txt" "$4" || fail "$1: mean quality by cycle differs"
  $PY "$HERE/metrics_compare.py" qd "$2.qd.txt" "$5" || fail "$1: quality distribution differs"
  $PY "$HERE/metrics_compare.py" is "$2.is.txt" "$6" || fail "$1: insert-size summary differs"
  $PY "$HERE/metrics_compare.py" ish "$2.is.txt" "$6" || fail "$1: insert-size histogram differs"
  $PY "$HERE/metrics_compare.py" gc "$2.gc.txt" "$7" || fail "$1: GC bias detail differs"
  $PY "$HERE/metrics_compare.py" gcs "$2.gs.txt" "$8" || fail "$1: GC bias summary differs"
}

ours() {  # bam prefix
  run "$2" -t 8 -r "$REF" -i "$1" --algo AlignmentStat "$2.aln.txt" --algo MeanQualityByCycle "$2.mq.txt" \
    --algo QualDistribution "$2.qd.txt" --algo InsertSizeMetricAlgo "$2.is.txt" \
    --algo GCBias --summary "$2.gs.txt" "$2.gc.txt"
  [ $RC -eq 0 ] || fail "$2: driver rc=$RC: $(tail -3 "$2.err")"
}

if [ $# -gt 0 ]; then
  n=0
  for bam in "$@"; do
    n=$((n + 1))
    ours "$bam" o$n
    PicardCommandLine CollectAlignmentSummaryMetrics -R "$REF" -I "$bam" -O p$n.aln >p$n.log 2>&1 &&
      PicardCommandLine MeanQualityByCycle -I "$bam" -O p$n.mq -CHART p$n.mq.pdf -PF_READS_ONLY true >>p$n.log 2>&1 &&
      PicardCommandLine QualityScoreDistribution -I "$bam" -O p$n.qd -CHART p$n.qd.pdf -PF_READS_ONLY true >>p$n.log 2>&1 &&
      PicardCommandLine CollectInsertSizeMetrics -I "$bam" -O p$n.is -H p$n.is.pdf >>p$n.log 2>&1 &&
      PicardCommandLine CollectGcBiasMetrics -R "$REF" -I "$bam" -O p$n.gc -CHART p$n.gc.pdf -S p$n.gs >>p$n.log 2>&1 ||
      { fail "peer failed on $bam: $(tail -3 p$n.log)"; continue; }
    compare "$bam" o$n p$n.aln p$n.mq p$n.qd p$n.is p$n.gc p$n.gs
  done
  finish
  exit
fi

samtools view -b -o part.bam "${QV_TESTDATA}/reads.bam" chr2 chr3 || exit 1
$PY "$HERE/metrics_adapter_bam.py" adapter.bam 2000 7 || exit 1
samtools merge -f -c -p -o small.bam part.bam adapter.bam && samtools index small.bam || exit 1
ours small.bam o
PicardCommandLine CollectMultipleMetrics -R "$REF" -I small.bam -O p -PROGRAM null \
  -PROGRAM CollectAlignmentSummaryMetrics -PROGRAM MeanQualityByCycle -PROGRAM QualityScoreDistribution \
  -PROGRAM CollectInsertSizeMetrics -PROGRAM CollectGcBiasMetrics \
  >p.log 2>&1 || { echo "peer failed: $(tail -3 p.log)"; exit 1; }
compare small o p.alignment_summary_metrics p.quality_by_cycle_metrics p.quality_distribution_metrics \
  p.insert_size_metrics p.gc_bias.detail_metrics p.gc_bias.summary_metrics
# The adapter reads are counted at all (a comparison of zeros proves nothing).
awk -F'\t' '$1 == "PAIR" && $22 + 0 > 0.05 { ok = 1 } END { exit !ok }' o.aln.txt || fail "PCT_ADAPTER not counted"
finish
