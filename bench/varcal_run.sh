#!/usr/bin/env bash
# Whole VarCal runs on a large annotated call set beside the peer that reads
# the same annotations, in one run:
#   bench/varcal_run.sh [SCALE]   (SCALE x 31,000 records; default 32, ~1M)
# Prints, at -t 1, 2 and 8: wall time, CPU time and peak RSS of the run, the
# collection pass ("execute") against the finishing step ("done") and its
# training counters, the finishing step's speed-up over -t 1, and the wall
# time of `bcftools query` over the QD, MQ, FS and SOR columns of the same
# file (the collection pass's peer).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
SCALE=${1:-32}
cmake --build "$BUILD" --target driver >/dev/null
DATA=${QV_BENCH_DATA:-${TMPDIR:-/tmp}/qv_varcal_bench_$SCALE}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvarcalrun.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
if [ ! -f "$DATA/.complete" ]; then
  mkdir -p "$DATA"
  # 40 Mb leaves room for a million sites at least 10 bases apart.
  /usr/bin/python3 "$ROOT/scripts/simulate_reference.py" "$DATA/ref.fa" 77 chr1:24000000 chr2:16000000 >/dev/null
  samtools faidx "$DATA/ref.fa"
  /usr/bin/python3 "$ROOT/scripts/gen_varcal_data.py" "$DATA/ref.fa" "$DATA" 4311 "$SCALE"
  touch "$DATA/.complete"
fi
echo "records: $(bgzip -dc "$DATA/snps_annot.vcf.gz" | grep -vc '^#')"
run_vc() {  # threads
  "$BUILD/driver" -r "$DATA/ref.fa" -t "$1" --algo VarCal --vcf "$DATA/snps_annot.vcf.gz" \
    --resource "$DATA/truth_train.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=12 \
    --resource "$DATA/known.vcf.gz" --resource_param dbsnp,known=true,training=false,truth=false,prior=2 \
    --annotation QD --annotation MQ --annotation FS --annotation SOR \
    --tranches_file "$WORK/o.tranches" "$WORK/recal.vcf.gz"
}
counter() { awk -v n="$1:" '$1 == n { printf "%.2f", $(NF - 1) }' "$2"; }
printf "%-8s %8s %8s %8s %10s %10s %10s %10s %10s\n" threads wall_s cpu_s rss_MB collect_s finish_s good_s bad_s tranches_s
declare -A fin
for t in 1 2 8; do
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" bash -c "$(declare -f run_vc); BUILD=$BUILD DATA=$DATA WORK=$WORK run_vc $t" \
    2>"$WORK/err.$t" || { tail -5 "$WORK/err.$t" >&2; exit 1; }
  read -r wall user sys rss < "$WORK/time"
  fin[$t]=$(counter done "$WORK/err.$t")
  printf "%-8s %8s %8.2f %8.0f %10s %10s %10s %10s %10s\n" "$t" "$wall" "$(echo "$user + $sys" | bc)" \
    "$(echo "$rss / 1024" | bc)" "$(counter execute "$WORK/err.$t")" "${fin[$t]}" \
    "$(counter vqsr::trainGoodModel "$WORK/err.$t")" "$(counter vqsr::trainBadModel "$WORK/err.$t")" \
    "$(counter vqsr::createTranches "$WORK/err.$t")"
done
echo "finishing step speed-up: $(echo "scale=2; ${fin[1]} / ${fin[2]}" | bc)x at -t 2, $(echo "scale=2; ${fin[1]} / ${fin[8]}" | bc)x at -t 8 (target >= 4x)"
grep -E '^VBEM::' "$WORK/err.8" | sed 's/^/  -t 8 /'
peer=$(measure "bcftools query -f '%CHROM\t%POS\t%INFO/QD\t%INFO/MQ\t%INFO/FS\t%INFO/SOR\n' '$DATA/snps_annot.vcf.gz'")
coll8=$(counter execute "$WORK/err.8")
echo "bcftools query: ${peer%% *} s wall; collection at -t 8: $coll8 s; ratio $(echo "scale=2; $coll8 / ${peer%% *}" | bc) (target <= 1.0)"
