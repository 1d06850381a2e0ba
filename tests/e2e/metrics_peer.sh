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
  $PY "$HERE/metrics_compare.py" gcs "$2.gs.txt" "$8" "$2.gc.txt" >"$2.gcs.log" || fail "$1: GC bias summary differs: $(cat "$2.gcs.log")"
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

samtools view -b -o part0.bam "${QV_TESTDATA}/reads.bam" chr2 chr3 || exit 1
# Every other read whose 100-base GC window holds 50 G/C is dropped, so the
# GC-50 bin has fewer reads than windows and adds to the dropouts: the one bin
# the two sides count differently (see metrics_compare.py).
$PY - part0.bam part.bam "$REF" <<'PYEOF' || exit 1
import sys, pysam
src, dst, ref = sys.argv[1:4]
fa = pysam.FastaFile(ref)
seqs, k = {}, 0
inp = pysam.AlignmentFile(src)
out = pysam.AlignmentFile(dst, "wb", template=inp)
for r in inp.fetch(until_eof=True):
    if not (r.is_unmapped or r.is_secondary or r.is_supplementary):
        seq = seqs.setdefault(r.reference_name, fa.fetch(r.reference_name).upper())
        b = max(r.reference_end - 100 if r.is_reverse else r.reference_start, 0)
        w = seq[b:b + 100]
        if len(w) == 100 and w.count("G") + w.count("C") == 50:
            k += 1
            if k % 2:
                continue
    out.write(r)
out.close()
PYEOF
$PY "$HERE/metrics_adapter_bam.py" adapter.bam 2000 7 || exit 1
samtools merge -f -c -p -o small.bam part.bam adapter.bam && samtools index small.bam || exit 1
ours small.bam o
PicardCommandLine CollectMultipleMetrics -R "$REF" -I small.bam -O p -PROGRAM null \
  -PROGRAM CollectAlignmentSummaryMetrics -PROGRAM MeanQualityByCycle -PROGRAM QualityScoreDistribution \
  -PROGRAM CollectInsertSizeMetrics -PROGRAM CollectGcBiasMetrics \
  >p.log 2>&1 || { echo "peer failed: $(tail -3 p.log)"; exit 1; }
compare small o p.alignment_summary_metrics p.quality_by_cycle_metrics p.quality_distribution_metrics \
  p.insert_size_metrics p.gc_bias.detail_metrics p.gc_bias.summary_metrics
# The GC-50 bin adds to the dropouts (else the comparison above proves nothing).
grep -Eq '^gcs: All Reads: GC-50 share [1-9]' o.gcs.log || fail "no GC-50 share: $(cat o.gcs.log)"
# The adapter reads are counted at all (a comparison of zeros proves nothing).
awk -F'\t' '$1 == "PAIR" && $22 + 0 > 0.05 { ok = 1 } END { exit !ok }' o.aln.txt || fail "PCT_ADAPTER not counted"
finish
