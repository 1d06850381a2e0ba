#!/usr/bin/env bash
# Variant-calling framework throughput, side by side in one run: 1 M seeded
# single-sample sites through the sites mode of the test caller (parse the
# table, calcQual, fields, annotators, writeRecord, BGZF, index) against
# `bcftools view -Oz --threads N` writing the same records from a VCF (parse
# VCF text, write BGZF). Then the reference-confidence kernel (Google
# Benchmark bench_vcalgo).
# The sites lie on the 40 Mb reference of the full benchmark set (made here
# alone, without its reads), one in about 40 bases: a run has 40 shards to
# share among its threads, as a whole-genome run has thousands; on the 2.8 Mb
# test genome five shards would cap -t 8 whatever the engine costs.
#   bench/vcalgo.sh [--records N] [--threads "1 2 8"] [--repeat R]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
RECORDS=1000000
THREADS="1 2 8"
REPEAT=3
while [ $# -gt 0 ]; do
  case "$1" in
    --records) RECORDS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver_test bench_vcalgo >/dev/null
DT=$ROOT/$BUILD/tests/driver_test
D=$ROOT/$BUILD/testdata
bash "$ROOT/scripts/gen-testdata.sh" "$D" >/dev/null
CACHE=$ROOT/$BUILD/bench-data/vcf
mkdir -p "$CACHE"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcalgo.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
REF=$CACHE/ref40.fa
if [ ! -f "$REF.fai" ]; then
  python3 "$ROOT/scripts/simulate_reference.py" "$REF" 4242 chr1:16000000 chr2:12000000 chr3:8000000 chr4:4000000
  samtools faidx "$REF"
fi
CONTIGS=$(awk '{printf "%s%s:%s", (NR > 1 ? "," : ""), $1, $2}' "$REF.fai")
VCF=$CACHE/sites40_${RECORDS}_1.vcf.gz
[ -f "$VCF" ] || /usr/bin/python3 "$ROOT/bench/gen-vcf.py" "$VCF" --records "$RECORDS" --samples 1 --format GT:PL \
  --info DP --contigs "$CONTIGS" --seed 5
TABLE=$CACHE/sites40_${RECORDS}_1.tsv
[ -f "$TABLE" ] || bgzip -dc "$VCF" | awk -F'\t' '!/^#/ {
    split($10, f, ":"); n = split(f[2], pl, ","); gl = "";
    for (i = 1; i <= n; i++) gl = gl (i > 1 ? "," : "") (-pl[i] / 10);
    print "site", $1, $2, $4, $5, "2:" gl }' >"$TABLE"
bgzip -dc "$VCF" >"$WORK/in.vcf"
echo "== $RECORDS single-sample sites to .vcf.gz (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-4s %-30s %8s %8s %9s\n' "-t" "command" "wall s" "cpu s" "peak MB"
for t in $THREADS; do
  ours="$DT -t $t -r $REF --algo TestVariantCaller $WORK/ours.vcf.gz --samples sample1 --sites $TABLE --emit_mode all"
  peer="bcftools view -Oz --threads $t -o $WORK/peer.vcf.gz $WORK/in.vcf"
  mapfile -t res < <(round_robin "$REPEAT" "$ours" "$peer")
  read -r ow oc om <<<"${res[0]}"
  read -r pw pc pm <<<"${res[1]}"
  printf '%-4s %-30s %8.2f %8.2f %9.0f\n' "$t" "ours: sites mode" "$ow" "$oc" "$((om / 1024))"
  printf '%-4s %-30s %8.2f %8.2f %9.0f\n' "$t" "peer: bcftools view -Oz" "$pw" "$pc" "$((pm / 1024))"
  awk -v o="$ow" -v p="$pw" -v t="$t" 'BEGIN {printf "-t %s: ours/peer %.2f\n", t, o / p}'
  # The output never depends on the thread count.
  bgzip -dc "$WORK/ours.vcf.gz" | grep -v '^##QuorvaneCommandLine' >"$WORK/body.$t"
  cmp -s "$WORK/body.$t" "$WORK/body.$(set -- $THREADS; echo "$1")" || { echo "output at -t $t differs" >&2; exit 1; }
done
echo "written: $(grep -vc '^#' "$WORK/body.$t") records, identical at -t ${THREADS// /, } (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "== reference-confidence blocks"
"$ROOT/$BUILD/bench/bench_vcalgo" --benchmark_min_time=1 2>/dev/null | grep BM_
