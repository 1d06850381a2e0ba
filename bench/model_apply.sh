#!/usr/bin/env bash
# TNModelApply beside `bcftools filter -i 'QUAL>=30' -Oz` on one synthetic VCF
# (10 INFO features, 2 samples), in one run:
#   bench/model_apply.sh [RECORDS] [RUNS]   (default 1000000 records, 3 runs)
# The model has forests of 100 trees of depth up to 15 per type, trained by
# the developer subcommand on the file's own features with random labels.
# Prints median wall, CPU and peak RSS at 1, 2 and 8 threads and the ratio
# (targets: <= 2.0 at 1 thread, <= 1.0 at 8), after the forest alone: the
# library's votes against the flat evaluator in records per second
# (bench_forest, when built; target >= 5x). With OLD=DRIVER in the
# environment the previous binary scores the same file and the outputs are
# compared byte for byte.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
RECORDS=${1:-1000000}
RUNS=${2:-3}
cmake --build "$BUILD" --target driver driver_test >/dev/null
DATA=${QV_BENCH_DATA:-${TMPDIR:-/tmp}/qv_model_bench_$RECORDS}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvmodelapply.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
INFO=DP,MQ,AF,AC,AN,QD,FS,SOR,MQ0,BQ
FEATURES=QUAL,DP,MQ,AF,AC,AN,QD,FS,SOR,MQ0
if [ ! -f "$DATA/.complete" ]; then
  mkdir -p "$DATA"
  /usr/bin/python3 "$ROOT/scripts/simulate_reference.py" "$DATA/ref.fa" 5 chr1:30000000 chr2:20000000 >/dev/null
  samtools faidx "$DATA/ref.fa"
  /usr/bin/python3 "$ROOT/bench/gen-vcf.py" "$DATA/in.vcf.gz" --records "$RECORDS" --samples 2 --info "$INFO" \
    --contigs chr1:30000000,chr2:20000000 --seed 3
  # The first 20000 records (bcftools stops on the closed pipe).
  { bcftools query -f '%REF\t%ALT\t%QUAL\t%INFO/DP\t%INFO/MQ\t%INFO/AF\t%INFO/AC\t%INFO/AN\t%INFO/QD\t%INFO/FS\t%INFO/SOR\t%INFO/MQ0\n' \
    "$DATA/in.vcf.gz" 2>/dev/null || true; } | head -20000 |
    awk -F'\t' 'BEGIN {srand(7)} {t = (length($1) == 1 && length($2) == 1) ? "SNP" : "INDEL"
      printf "%s,%d", t, rand() < 0.4; for (i = 3; i <= 12; i++) printf ",%s", ($i == "." ? "" : $i); print ""}' \
    > "$DATA/rows.csv"
  "$BUILD/tests/driver_test" --algo TestModelTrain --csv "$DATA/rows.csv" --snp "$FEATURES" --indel "$FEATURES" \
    --trees 100 --depth 15 "$DATA/model" 2>/dev/null
  touch "$DATA/.complete"
fi
echo "records: $RECORDS; load: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -x "$BUILD/bench/bench_forest" ]; then
  "$BUILD/bench/bench_forest" --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ { for (i = 1; i <= NF; i++) if ($i ~ /^items_per_second=/) { v = $i; sub(/.*=/, "", v)
           m = (v ~ /k\/s$/) ? 1e3 : (v ~ /M\/s$/) ? 1e6 : 1; sub(/[kM]?\/s$/, "", v); r[$1] = v * m } }
         END { lib = r["BM_LibraryVotes_median"]
               for (k in r) printf "forest alone: %-26s %10.0f records/s (%.1fx the library)\n", k, r[k], r[k] / lib }'
fi
for t in 1 2 8; do
  read -r qw qc qm <<< "$(round_robin "$RUNS" \
    "$BUILD/driver -t $t -r $DATA/ref.fa --algo TNModelApply -m $DATA/model -v $DATA/in.vcf.gz $WORK/q.vcf.gz" |
    head -1)"
  read -r bw bc bm <<< "$(round_robin "$RUNS" \
    "bcftools filter -i 'QUAL>=30' --threads $t -Oz -o $WORK/b.vcf.gz $DATA/in.vcf.gz && tabix -f -p vcf $WORK/b.vcf.gz" |
    head -1)"
  printf -- "-t %d: TNModelApply %ss (cpu %ss, %s KB), bcftools %ss (cpu %ss, %s KB), ratio %.2f\n" \
    "$t" "$qw" "$qc" "$qm" "$bw" "$bc" "$bm" "$(awk -v a="$qw" -v b="$bw" 'BEGIN {print a / b}')"
done
if [ -n "${OLD:-}" ]; then
  "$OLD" -t 8 -r "$DATA/ref.fa" --algo TNModelApply -m "$DATA/model" -v "$DATA/in.vcf.gz" "$WORK/old.vcf.gz" 2>/dev/null
  for f in q.vcf.gz q.vcf.gz.tbi; do
    o=${f/q/old}
    cmp -s "$WORK/$f" "$WORK/$o" && echo "identical to the previous binary: $f" || echo "DIFFERENT from the previous binary: $f"
  done
fi
