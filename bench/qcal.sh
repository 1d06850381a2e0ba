#!/usr/bin/env bash
# QualCal beside `samtools stats -r` (the nearest single pass over the same
# reads against the reference: per-cycle mismatches and qualities) at 1, 2
# and 8 threads; the peak memory at 8 threads with the reads split into 16
# read groups, against (walkers + 1) x groups x 9.5 MB; and, with perf, the
# shares of the alignment-quality model, the counting and the BAM decoding.
# Targets: ours/peer <= 2.0 at 2 threads and <= 1.0 at 8; 1 -> 8 threads >= 5x.
# usage: bench/qcal.sh DRIVER DATA_DIR [REPEATS]
#   DATA_DIR from bench/gen-data.sh (ref.fa, reads.bam, truth.vcf.gz).
set -euo pipefail
D=${1:?driver}
DATA=${2:?data dir from bench/gen-data.sh}
N=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/qv_qcal_bench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$HERE/lib.sh"
REF=$DATA/ref.fa
BAM=$DATA/reads.bam
K=()
[ -f "$DATA/truth.vcf.gz" ] && K=(-k "$DATA/truth.vcf.gz")

echo "reads: $(samtools idxstats "$BAM" | awk '{s += $3} END {print s}')  known sites: ${K[1]:-none}"
printf '%-8s %10s %10s %8s %10s %10s\n' threads ours_s peer_s ratio ours_MB peer_MB
declare -A wall
for t in 1 2 8; do
  # shellcheck disable=SC2207
  res=($(round_robin "$N" \
    "$D -t $t -r $REF -i $BAM --algo QualCal ${K[*]} $WORK/t$t.txt" \
    "samtools stats -@ $t -r $REF $BAM"))
  wall[$t]=${res[0]}
  printf '%-8s %10s %10s %8s %10d %10d\n' "$t" "${res[0]}" "${res[3]}" \
    "$(awk -v a="${res[0]}" -v b="${res[3]}" 'BEGIN {printf "%.2f", a / b}')" $((res[2] / 1024)) $((res[5] / 1024))
done
echo "speed-up 1 -> 8 threads: $(awk -v a="${wall[1]}" -v b="${wall[8]}" 'BEGIN {printf "%.2f", a / b}')x"
cmp -s "$WORK/t1.txt" "$WORK/t8.txt" && echo "tables of 1 and 8 threads identical" || echo "TABLES DIFFER"

# Memory: the same reads in 16 read groups (one row each per engine).
samtools view -h "$BAM" | awk -v OFS='\t' '
  /^@RG/ { if (!done) for (i = 0; i < 16; i++) print "@RG", "ID:g" i, "SM:s", "LB:l", "PL:ILLUMINA", "PU:u" i; done = 1; next }
  /^@/ { print; next }
  { sub(/\tRG:Z:[^\t]*/, ""); print $0, "RG:Z:g" (NR % 16) }' |
  samtools view -b -o "$WORK/rg16.bam" - && samtools index "$WORK/rg16.bam"
read -r w c m < <(measure "$D -t 8 -r $REF -i $WORK/rg16.bam --algo QualCal ${K[*]} $WORK/rg16.txt")
echo "16 read groups, 8 threads: ${w}s, peak RSS $((m / 1024)) MB; model (8 + 1) x 16 x 9.5 MB = 1368 MB (+500 MB allowed)"

if command -v perf >/dev/null 2>&1; then
  perf record -q -o "$WORK/perf.data" "$D" -t 1 -r "$REF" -i "$BAM" --algo QualCal "${K[@]}" "$WORK/p.txt" >/dev/null 2>&1 || true
  perf report -q -i "$WORK/perf.data" --no-children --sort sym --stdio 2>/dev/null | awk '
    /%/ {
      p = $1; sub(/%/, "", p); s = $0
      if (s ~ /baqGlocal/) baq += p
      else if (s ~ /countReads|countRead|contextKeys|cycleKeys|spreadErrors|markErrors|addToCells|summarizeRead|ensureRow|llround|log/) cnt += p
      else if (s ~ /inflate|deflate|crc|Bam|bam|BGZF|Bgzf|ReadCache|BAMRead|decode/) bam += p
      else other += p
    }
    END { printf "profile (-t 1): alignment-quality model %.1f%%, counting %.1f%%, BAM decoding %.1f%%, other %.1f%%\n", baq, cnt, bam, other }'
fi
