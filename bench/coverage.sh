#!/usr/bin/env bash
# CoverageMetrics beside its peers at 2 and 8 threads:
#   driver -t N -r ref.fa -i reads.bam --algo CoverageMetrics cov.txt     per-locus text
#   samtools depth -a -@N reads.bam                                        targets 1.0 at 2, 0.5 at 8
#   mosdepth -t N (run-length per-base bed.gz)                             target 1.5 at 8
#   driver ... --omit_base_output beside mosdepth -n -t N                  target 1.0
# Prints median wall times, ratios, our output MB/s and peak RSS.
# usage: bench/coverage.sh DRIVER DATA_DIR [REPEATS]
#   DATA_DIR from bench/gen-data.sh (ref.fa, reads.bam).
set -euo pipefail
D=${1:?driver}
DATA=${2:?data dir from bench/gen-data.sh}
N=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/qv_cov_bench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$HERE/lib.sh"
REF=$DATA/ref.fa
BAM=$DATA/reads.bam
mosdepth_libhts
echo "reads: $(samtools idxstats "$BAM" | awk '{s += $3 + $4} END {print s}')"
printf '%-7s %8s %8s %6s %8s %6s %8s %8s %6s %7s %7s\n' threads ours_s sam_s ratio mos_s ratio omit_s mos_n_s ratio out_MBps ours_MB
for t in 2 8; do
  # shellcheck disable=SC2207
  res=($(round_robin "$N" \
    "$D -t $t -r $REF -i $BAM --algo CoverageMetrics $WORK/cov.txt" \
    "samtools depth -a -@ $t $BAM > $WORK/sd.txt" \
    "mosdepth -t $t $WORK/m $BAM" \
    "$D -t $t -r $REF -i $BAM --algo CoverageMetrics --omit_base_output $WORK/o.txt" \
    "mosdepth -n -t $t $WORK/mn $BAM"))
  mb=$(awk -v b="$(stat -c %s "$WORK/cov.txt")" 'BEGIN {printf "%.1f", b / 1048576}')
  printf '%-7s %8s %8s %6s %8s %6s %8s %8s %6s %7s %7d\n' "$t" "${res[0]}" "${res[3]}" \
    "$(awk -v a="${res[0]}" -v b="${res[3]}" 'BEGIN {printf "%.2f", a / b}')" "${res[6]}" \
    "$(awk -v a="${res[0]}" -v b="${res[6]}" 'BEGIN {printf "%.2f", a / b}')" "${res[9]}" "${res[12]}" \
    "$(awk -v a="${res[9]}" -v b="${res[12]}" 'BEGIN {printf "%.2f", a / b}')" \
    "$(awk -v m="$mb" -v s="${res[0]}" 'BEGIN {printf "%.0f", m / s}')" $((res[2] / 1024))
done
