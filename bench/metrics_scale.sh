#!/usr/bin/env bash
# How the read metrics and CoverageMetrics scale, beside their peers, on
# bench/gen-data.sh's full set (medians of REPEATS runs, all commands
# alternated in one loop):
#   the five read metrics in one pass (AlignmentStat, InsertSizeMetricAlgo,
#   GCBias, QualDistribution, MeanQualityByCycle) at -t 8
#     against samtools stats -@7                       target ratio <= 0.5
#     against the same pass at -t 1                     target speed-up >= 5
#   CoverageMetrics --omit_base_output at -t 8
#     against mosdepth -n -t 4                          target ratio <= 0.5
#   CoverageMetrics with its per-base file, -t 1 against -t 8
#                                                       target speed-up >= 4
#     with the per-base file's size and the run's write traffic (wchar: bytes
#     handed to write calls, shard files included)
# Other work on the machine skews every figure: the load average is printed
# before and after.
# usage: bench/metrics_scale.sh DRIVER DATA_DIR [REPEATS]
#   DATA_DIR from bench/gen-data.sh (ref.fa, reads.bam).
set -euo pipefail
D=${1:?driver}
DATA=${2:?data dir from bench/gen-data.sh}
N=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/qv_metrics_scale_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$HERE/lib.sh"
REF=$DATA/ref.fa
BAM=$DATA/reads.bam
mosdepth_libhts

reads_pass() {
  local t=$1 o=$WORK/rm$1
  echo "$D -t $t -r $REF -i $BAM --algo AlignmentStat $o.aln.txt --algo InsertSizeMetricAlgo $o.is.txt" \
    "--algo GCBias --summary $o.gcs.txt $o.gc.txt --algo QualDistribution $o.qd.txt" \
    "--algo MeanQualityByCycle $o.mq.txt"
}
per_base() {
  echo "/usr/bin/python3 $HERE/proc_io.py $WORK/io$1 -- $D -t $1 -r $REF -i $BAM --algo CoverageMetrics $WORK/cov$1.txt"
}

echo "reads: $(samtools idxstats "$BAM" | awk '{s += $3 + $4} END {print s}')"
echo "load before: $(uptime)"
# shellcheck disable=SC2207
res=($(round_robin "$N" \
  "$(reads_pass 8)" \
  "$(reads_pass 1)" \
  "samtools stats -@7 $BAM > $WORK/stats.txt" \
  "$D -t 8 -r $REF -i $BAM --algo CoverageMetrics --omit_base_output $WORK/omit.txt" \
  "mosdepth -n -t 4 $WORK/mn $BAM" \
  "$(per_base 8)" \
  "$(per_base 1)"))
echo "load after: $(uptime)"
for f in aln is gc gcs qd mq; do
  cmp -s "$WORK/rm1.$f.txt" "$WORK/rm8.$f.txt" || { echo "read metrics differ at -t 1 and -t 8: $f" >&2; exit 1; }
done
cmp -s "$WORK/cov1.txt" "$WORK/cov8.txt" || { echo "per-base files differ at -t 1 and -t 8" >&2; exit 1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
mb() { awk -v b="$1" 'BEGIN {printf "%.0f", b / 1048576}'; }
# Columns of each result: median wall, median CPU, peak RSS (kB).
printf '%-44s %8s %8s %8s\n' "run" wall_s cpu_s rss_MB
names=("read metrics -t 8" "read metrics -t 1" "samtools stats -@7" "CoverageMetrics --omit_base_output -t 8"
  "mosdepth -n -t 4" "CoverageMetrics per-base -t 8" "CoverageMetrics per-base -t 1")
for i in "${!names[@]}"; do
  printf '%-44s %8s %8s %8d\n' "${names[i]}" "${res[3 * i]}" "${res[3 * i + 1]}" $((res[3 * i + 2] / 1024))
done
size=$(stat -c %s "$WORK/cov8.txt")
read -r w8 b8 < <(tail -1 "$WORK/io8")
read -r w1 b1 < <(tail -1 "$WORK/io1")
echo
echo "read metrics -t 8 / samtools stats -@7:        $(ratio "${res[0]}" "${res[6]}")  (target <= 0.5)"
echo "read metrics speed-up -t 1 -> -t 8:            $(ratio "${res[3]}" "${res[0]}")  (target >= 5)"
echo "CoverageMetrics omit -t 8 / mosdepth -n -t 4:  $(ratio "${res[9]}" "${res[12]}")  (target <= 0.5)"
echo "CoverageMetrics per-base speed-up -t 1 -> -t 8: $(ratio "${res[18]}" "${res[15]}")  (target >= 4)"
echo "per-base file: $(mb "$size") MB, written at $(awk -v m="$(mb "$size")" -v s="${res[15]}" 'BEGIN {printf "%.0f", m / s}') MB/s at -t 8;" \
  "write traffic $(mb "$w8") MB at -t 8, $(mb "$w1") MB at -t 1 (to storage: $(mb "$b8") / $(mb "$b1") MB)"
