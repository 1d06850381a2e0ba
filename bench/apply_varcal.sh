#!/usr/bin/env bash
# ApplyVarCal beside the same join by position, FILTER setting, compression
# and index done by bcftools, in one run:
#   bench/apply_varcal.sh [SCALE] [RUNS]   (SCALE x 31,000 records, default 32
#                                           (~1M); RUNS alternated runs, default 3)
# Prints the median wall time, CPU time and peak RSS of both at 2 and 8
# threads and the ratio (targets: <= 1.0 at 2 threads, <= 0.5 at 8).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
SCALE=${1:-32}
RUNS=${2:-3}
cmake --build "$BUILD" --target driver >/dev/null
DATA=${QV_BENCH_DATA:-${TMPDIR:-/tmp}/qv_varcal_bench_$SCALE}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvapplyvc.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
if [ ! -f "$DATA/.complete" ]; then
  mkdir -p "$DATA"
  /usr/bin/python3 "$ROOT/scripts/simulate_reference.py" "$DATA/ref.fa" 77 chr1:24000000 chr2:16000000 >/dev/null
  samtools faidx "$DATA/ref.fa"
  /usr/bin/python3 "$ROOT/scripts/gen_varcal_data.py" "$DATA/ref.fa" "$DATA" 4311 "$SCALE"
  touch "$DATA/.complete"
fi
if [ ! -f "$DATA/recal.done" ]; then
  "$BUILD/driver" -r "$DATA/ref.fa" -t 8 --algo VarCal --vcf "$DATA/snps_annot.vcf.gz" --var_type BOTH \
    --resource "$DATA/truth_train.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=12 \
    --annotation QD --annotation MQ --annotation FS --annotation SOR \
    --tranches_file "$DATA/recal.tranches" "$DATA/recal.vcf.gz" 2>/dev/null
  touch "$DATA/recal.done"
fi
IN=$DATA/snps_annot.vcf.gz
echo "records: $(bgzip -dc "$IN" | grep -vc '^#')"
printf "%-8s %-12s %8s %8s %8s\n" threads tool wall_s cpu_s rss_MB
for t in 2 8; do
  ours="'$BUILD/driver' -r '$DATA/ref.fa' -t $t --algo ApplyVarCal --vcf '$IN' --recal '$DATA/recal.vcf.gz' --tranches_file '$DATA/recal.tranches' --vqslod_cutoff 0 '$WORK/ours.vcf.gz'"
  peer="$TM bcftools annotate --threads $t -a '$DATA/recal.vcf.gz' -c INFO/VQSLOD,INFO/culprit '$IN' | $TM bcftools filter --threads $t -s LOW_VQSLOD -e 'INFO/VQSLOD<0' -Oz -o '$WORK/peer.vcf.gz' && $TM tabix -f -p vcf '$WORK/peer.vcf.gz'"
  mapfile -t res < <(round_robin "$RUNS" "$ours" "$peer")
  read -r ow oc om <<< "${res[0]}"
  read -r pw pc pm <<< "${res[1]}"
  printf "%-8s %-12s %8s %8s %8d\n" "$t" ApplyVarCal "$ow" "$oc" $((om / 1024))
  printf "%-8s %-12s %8s %8s %8d\n" "$t" bcftools "$pw" "$pc" $((pm / 1024))
  echo "ratio at $t threads: $(echo "scale=2; $ow / $pw" | bc)"
done
