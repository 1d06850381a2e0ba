#!/usr/bin/env bash
# Short benchmarks of the sharded VCF writer and the external sorter against
# their peers:
#  1. appending 8 BGZF shards (block copies, ".tbi" at close) against
#     `bcftools concat --naive` + `tabix` of the same records;
#  2. sorting N shuffled VCF lines (default 5000000) into a ".vcf.gz" with
#     ".tbi" against `bcftools sort -m 1G -Oz` (+ `tabix`); wall time and peak
#     memory of each.
#   bench/vcfwriter.sh [--lines N] [--threads T] [--skip-sort]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
LINES=5000000
THREADS=8
SORT=1
while [ $# -gt 0 ]; do
  case "$1" in
    --lines) LINES=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --skip-sort) SORT=0 ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target bench_vcfwriter vcf_sort_tool >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcfw.XXXXXX")
trap 'rm -rf "$WORK" /tmp/qv_bench_vcfw_*' EXIT
mkdir "$WORK/peer"
# Wall seconds, CPU seconds (user + system) and peak RSS (MB) of a command.
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/cmd.err" || { cat "$WORK/cmd.err" >&2; return 1; }
  awk '{printf "%s %.2f %.0f\n", $1, $2 + $3, $4/1024}' "$WORK/time.txt"
}

echo "== append 8 BGZF shards (2,000,000 records)"
QV_BENCH_PEER_DIR=$WORK/peer "$ROOT/$BUILD/bench/bench_vcfwriter" --benchmark_min_time=1 2>/dev/null | grep BM_
t0=$(date +%s.%N)
for i in 1 2 3; do bcftools concat --naive -Oz -o "$WORK/peer/out.vcf.gz" "$WORK"/peer/part?.vcf.gz 2>/dev/null; done
t1=$(date +%s.%N)
for i in 1 2 3; do tabix -f -p vcf "$WORK/peer/out.vcf.gz"; done
t2=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN{printf "bcftools concat --naive: %.1f ms, + tabix: %.1f ms per run\n", (b-a)*1000/3, (c-b)*1000/3}'

[ $SORT -eq 1 ] || exit 0
echo "== sort $LINES shuffled lines"
awk -v n="$LINES" 'BEGIN{srand(7); print "##fileformat=VCFv4.2";
  print "##contig=<ID=chr1,length=250000000>"; print "##contig=<ID=chr2,length=250000000>"; print "##contig=<ID=chr3,length=250000000>";
  print "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">";
  print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">";
  print "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">";
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS";
  for (i = 0; i < n; i++) printf "chr%d\t%d\t.\tA\tC\t%d\tPASS\tDP=%d\tGT:GQ\t0/1:%d\n", 1 + int(rand()*3), 1 + int(rand()*240000000), i % 1000, i % 71, i % 99 }' \
  >"$WORK/shuf.vcf"
printf 'chr1\t250000000\nchr2\t250000000\nchr3\t250000000\n' >"$WORK/ref.fai"
mkdir "$WORK/tmp"
read -r ours_s ours_c ours_m < <(measure "$ROOT/$BUILD/tests/vcf_sort_tool" sort -t "$THREADS" -T "$WORK/tmp" -H "$WORK/ref.fai" "$WORK/ours.vcf.gz" "$WORK/shuf.vcf")
read -r peer_s peer_c peer_m < <(measure bcftools sort -m 1G -T "$WORK/tmp" -Oz -o "$WORK/peer.vcf.gz" "$WORK/shuf.vcf")
read -r tbx_s tbx_c tbx_m < <(measure tabix -f -p vcf "$WORK/peer.vcf.gz")
echo "ours (BGZF + .tbi, -t $THREADS): wall ${ours_s} s, cpu ${ours_c} s, peak ${ours_m} MB"
echo "bcftools sort -m 1G -Oz:       wall ${peer_s} s, cpu ${peer_c} s, peak ${peer_m} MB (+ tabix wall ${tbx_s} s)"
awk -v a="$ours_s" -v b="$peer_s" -v c="$tbx_s" 'BEGIN{printf "wall ratio ours/peer: %.2f (peer with tabix: %.2f)\n", a/b, a/(b+c)}'
cmp -s <(bgzip -dc "$WORK/ours.vcf.gz" | grep -v '^#' | cut -f1,2) <(bgzip -dc "$WORK/peer.vcf.gz" | grep -v '^#' | cut -f1,2) &&
  echo "same CHROM/POS order" || echo "ORDER DIFFERS"
