#!/usr/bin/env bash
# GVCF output against the shard size, on the full realistic germline sets
# (scripts/gen-realistic-data.sh: the 4-Mb genome at 15x and at 30x,
# duplicates marked): the haplotype caller's --emit_mode gvcf at a sweep of
# --traverse_param sizes, and from --shard pieces (borders between grid
# points) merged with --merge, each compared line by line (bcftools view -H:
# variant records and reference blocks) with a run whose shard size (10 Mb)
# exceeds the longest contig. Prints one row per run: the lines that differ
# and the wall time, with the load before and after; exit 1 when any run
# differs.
#
#   bench/gvcf_shard_sweep.sh [--sets "germline15 germline30"] [--sizes "..."]
#                             [--algo Zizudavovu|Velkaris] [--threads N]
#
# DATA_DIR holds the sets (default build/realistic-data; made when missing);
# DRIVER=path runs that driver instead of $BUILD_DIR/driver (another build's,
# to compare).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SETS="germline15 germline30"
SIZES="1000 1009 2003 3000 4999 7000 7919 13001 100003 1000000"
ALGO=Zizudavovu
THREADS=8
while [ $# -gt 0 ]; do
  case "$1" in
    --sets) SETS=${2:?}; shift ;;
    --sizes) SIZES=${2:?}; shift ;;
    --algo) ALGO=${2:?}; shift ;;
    --threads) THREADS=${2:?}; shift ;;
    *) echo "gvcf_shard_sweep.sh: unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
BUILD=${BUILD_DIR:-$ROOT/build}
D=${DRIVER:-$BUILD/driver}
[ -x "$D" ] || { echo "gvcf_shard_sweep.sh: no driver at $D" >&2; exit 1; }
DATA=${DATA_DIR:-$ROOT/build/realistic-data}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvgvcfsweep.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT

echo "driver: $D; $ALGO --emit_mode gvcf at -t $THREADS; $(nproc) processors"
echo "load before: $(uptime | sed 's/.*load average: //')"
bad=0
for set in $SETS; do
  S=$DATA/$set
  [ -f "$S/.complete" ] || QV_DRIVER=$D bash "$ROOT/scripts/gen-realistic-data.sh" "$set" "$DATA" >/dev/null
  run() {  # run OUT driver-options...: the caller on the set (then its lines, but for a part)
    local out=$1
    shift
    local t0 t1
    t0=$(date +%s.%N)
    "$D" -t "$THREADS" "$@" -r "$S/ref.fa" -i "$S/reads.marked.bam" --algo "$ALGO" --emit_mode gvcf "$out.g.vcf.gz" \
      >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
    t1=$(date +%s.%N)
    case "$*" in *--shard*) ;; *) bcftools view -H "$out.g.vcf.gz" > "$out.txt" ;; esac
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }'
  }
  row() {  # row LABEL OUT SECONDS
    local n
    n=$(diff "$WORK/ref.txt" "$WORK/$2.txt" | grep -c '^[<>]' || true)
    [ "$n" -eq 0 ] || bad=1
    printf '%-11s %-22s %9d %10d %8s\n' "$set" "$1" "$(wc -l < "$WORK/$2.txt")" "$n" "$3"
    rm -f "$WORK/$2".*
  }
  secs=$(run "$WORK/ref" --traverse_param 10000000)
  printf '%-11s %-22s %9s %10s %8s\n' set run lines differing wall_s
  printf '%-11s %-22s %9d %10s %8s\n' "$set" "shards 10000000" "$(wc -l < "$WORK/ref.txt")" "-" "$secs"
  for n in $SIZES; do
    secs=$(run "$WORK/tp$n" --traverse_param "$n")
    row "shards $n" "tp$n" "$secs"
  done
  # --shard pieces: nine borders per contig between grid points, merged.
  parts=()
  secs=0
  while read -r c len _; do
    start=1
    for k in 1 2 3 4 5 6 7 8 9 10; do
      if [ $k -lt 10 ]; then
        b=$((len * k / 10))
        b=$((b - b % 1000 + 333 + (k * 111) % 500))
      else
        b=$len
      fi
      s=$(run "$WORK/p${#parts[@]}" --shard "$c:$start-$b")
      secs=$(awk -v a="$secs" -v b="$s" 'BEGIN { print a + b }')
      parts+=("$WORK/p${#parts[@]}.g.vcf.gz")
      start=$((b + 1))
    done
  done < "$S/ref.fa.fai"
  "$D" --algo "$ALGO" --merge "$WORK/merged.g.vcf.gz" "${parts[@]}" >/dev/null 2>"$WORK/err" ||
    { cat "$WORK/err" >&2; exit 1; }
  bcftools view -H "$WORK/merged.g.vcf.gz" > "$WORK/merged.txt"
  row "--shard x${#parts[@]} merged" merged "$secs"
  rm -f "$WORK"/*.g.vcf.gz* "$WORK"/*.txt
done
echo "load after: $(uptime | sed 's/.*load average: //')"
exit $bad
