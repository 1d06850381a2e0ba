#!/usr/bin/env bash
# The Realigner beside its peers, on the simulated calling data
# (scripts/gen-calling-data.sh):
#   speed:    driver -t N ... --algo Realigner -k known.vcf.gz against
#             samtools view -@N -b + samtools index -@N (the I/O floor) for
#             N in THREADS, and against bamleftalign (single-threaded, it only
#             left-aligns each read's indels) at -t 1; median of RUNS runs;
#   accuracy: bcftools mpileup | bcftools call -mv on the input and on our
#             output, scored by scripts/calling-accuracy.sh inside the mask;
#             and the indel census of bench/realign_indels.py.
#
#   bench/realigner.sh [--data DIR] [--runs R] [--threads "2 8"]
# DIR defaults to bench/data/calling (made by gen-calling-data.sh when absent).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
DATA=$ROOT/bench/data/calling
RUNS=3
THREADS="2 8"
while [ $# -gt 0 ]; do
  case "$1" in
    --data) DATA=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    *) echo "realigner.sh: unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
[ -s "$DATA/s1.bam" ] || bash "$ROOT/scripts/gen-calling-data.sh" "$DATA" >/dev/null
cmake --build "$ROOT/$BUILD" --target driver >/dev/null
D=$ROOT/$BUILD/driver
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvra.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
REF=$DATA/ref.fa IN=$DATA/s1.bam
echo "input: $(samtools view -c "$IN") reads"

wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$WORK/last.err" || { echo "failed: $*" >&2; tail -3 "$WORK/last.err" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f\n", b - a}'
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
ours() { "$D" -t "$1" -r "$REF" -i "$IN" --algo Realigner -k "$DATA/known.vcf.gz" "$WORK/r.bam"; }
floor() { samtools view -@"$1" -b -o "$WORK/x.bam" "$IN" && samtools index -@"$1" "$WORK/x.bam"; }
leftalign() { bamleftalign -f "$REF" <"$IN" >"$WORK/la.bam"; }

for n in $THREADS; do
  : >"$WORK/o" && : >"$WORK/p"
  for r in $(seq "$RUNS"); do
    wall ours "$n" >>"$WORK/o"
    wall floor "$n" >>"$WORK/p"
  done
  o=$(median <"$WORK/o") p=$(median <"$WORK/p")
  awk -v n="$n" -v o="$o" -v p="$p" \
    'BEGIN{printf "threads %s: Realigner %.2f s, samtools view+index %.2f s, ratio %.2f\n", n, o, p, o / p}'
done
: >"$WORK/o" && : >"$WORK/p"
for r in $(seq "$RUNS"); do
  wall ours 1 >>"$WORK/o"
  wall leftalign >>"$WORK/p"
done
o=$(median <"$WORK/o") p=$(median <"$WORK/p")
awk -v o="$o" -v p="$p" 'BEGIN{printf "threads 1: Realigner %.2f s, bamleftalign %.2f s, ratio %.2f\n", o, p, o / p}'
"$D" -t 8 -r "$REF" -i "$IN" --algo Realigner -k "$DATA/known.vcf.gz" "$WORK/r.bam" 2>"$WORK/prof.txt" >/dev/null
echo "profile (-t 8):"
grep -E '^(vcfadvance|execCreateTarget|readfetch|execTargetAlign|cleanRead|cleanReads_findBestCon|cleanReads_findBestConCoop|overall):' "$WORK/prof.txt"
/usr/bin/time -f "peak RSS at -t 8: %M KiB" "$D" -t 8 -r "$REF" -i "$IN" --algo Realigner -k "$DATA/known.vcf.gz" \
  "$WORK/r2.bam" 2>&1 >/dev/null | tail -1

echo "accuracy (bcftools mpileup | call -mv):"
for b in "$IN" "$WORK/r.bam"; do
  bcftools mpileup -Ou -f "$REF" "$b" 2>/dev/null | bcftools call -mv -Oz -o "$WORK/c.vcf.gz" 2>/dev/null
  bcftools index -f -t "$WORK/c.vcf.gz"
  echo "$(basename "$b"):"
  bash "$ROOT/scripts/calling-accuracy.sh" "$REF" "$DATA/truth_s1.vcf.gz" "$WORK/c.vcf.gz" "$DATA/callable_s1.bed" >"$WORK/acc.txt"
  head -3 "$WORK/acc.txt"
done
echo "indel census:"
/usr/bin/python3 "$ROOT/bench/realign_indels.py" "$REF" "$DATA/truth_s1.vcf.gz" "$DATA/callable_s1.bed" "$IN" "$WORK/r.bam"
