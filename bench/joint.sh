#!/usr/bin/env bash
# Joint genotyping of GVCFs side by side with `bcftools merge --gvcf` (which
# only merges: one thread, no genotyping, no QUAL, so a lower bound).
#
#   bench/joint.sh [--pairs N] [--copies N] [--threads "1 8"] [--cohort DIR]
#
# --cohort DIR: also the mapping-quality check on DIR/cohort10 (the
# realistic cohort of scripts/gen-realistic-data.sh): each sample's GVCF from
# the haplotype caller, their joint VCF, and bench/joint_mq_check.py (MQ
# from the inputs that summed RAW_MQ; no site of carriers with MQ >= 40
# below 40), instead of the timings; its line goes to
# bench/results/joint-mq.md.
#
# Inputs: the GVCFs of s1, s2 and s3 of bench/data/calling (made once and
# kept in bench/data/calling/gvcf), and
# --copies of them (default 100) with renamed samples. Each set runs at -t 1
# and at -t 8 (--threads) with --traverse_param 100000 above one thread; the peer runs once per set and
# thread count (it has no threads). Also printed: our header-merge time
# (the profile's "init", which holds it), the shares of "fetch_vc" and "call"
# in the engines' time (fetch_ref + fetch_vc + call), and the peak RSS. Table in bench/results/joint.md.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
PAIRS=1
COPIES=100
THREADS="1 8"
COHORT=
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) PAIRS=${2:?}; shift ;;
    --copies) COPIES=${2:?}; shift ;;
    --threads) THREADS=${2:?}; shift ;;
    --cohort) COHORT=${2:?}; shift ;;
    *) echo "joint.sh: unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
BUILD=${BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
D=$BUILD/driver
[ -x "$D" ] || { echo "joint.sh: no driver at $D" >&2; exit 1; }
if [ -n "$COHORT" ]; then
  CD=$COHORT/cohort10
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvjointmq.XXXXXX")
  trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
  [ -e "$CD/.complete" ] || { echo "joint.sh: no cohort10 in $COHORT" >&2; exit 1; }
  CG=$ROOT/bench/data/cohort10-gvcf
  mkdir -p "$CG"
  for b in "$CD"/C??.marked.bam; do
    s=$(basename "$b" .marked.bam)
    [ -s "$CG/$s.g.vcf.gz.tbi" ] && continue
    "$D" -t "$(nproc)" -r "$CD/ref.fa" -i "$b" --algo Zizudavovu --emit_mode gvcf "$CG/$s.g.vcf.gz" 2>/dev/null
  done
  "$D" -t "$(nproc)" -r "$CD/ref.fa" --algo VURUzidud "$WORK/cohort.vcf.gz" "$CG"/C??.g.vcf.gz 2>/dev/null
  line=$(/usr/bin/python3 "$ROOT/bench/joint_mq_check.py" "$WORK/cohort.vcf.gz" "$CG"/C??.g.vcf.gz) || status=1
  mkdir -p bench/results
  echo "cohort10 MQ ($(date -u +%F)): $line" | tee bench/results/joint-mq.md
  exit "${status:-0}"
fi
DATA=$ROOT/bench/data/calling
bash scripts/gen-calling-data.sh "$DATA" >/dev/null
G=$DATA/gvcf
mkdir -p "$G"
# The haplotype caller's GVCF mode writes no records yet: the GVCFs come from
# the test caller of driver_test (pileup SNP calls with reference blocks).
DT=$BUILD/tests/driver_test
for s in s1 s2 s3; do
  [ -s "$G/$s.g.vcf.gz.tbi" ] && continue
  "$DT" -t "$(nproc)" -r "$DATA/ref.fa" -i "$DATA/$s.bam" --algo TestVariantCaller --emit_mode gvcf "$G/$s.g.vcf.gz" \
    2>/dev/null
done
C=$G/copies$COPIES
if [ ! -e "$C/.complete" ]; then
  rm -rf "$C"
  mkdir -p "$C"
  for ((i = 0; i < COPIES; i++)); do
    s=s$((i % 3 + 1))
    echo "c$i" >"$C/name"
    bcftools reheader -s "$C/name" -o "$C/c$i.g.vcf.gz" "$G/$s.g.vcf.gz"
    tabix -p vcf "$C/c$i.g.vcf.gz"
  done
  rm -f "$C/name"
  touch "$C/.complete"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvjoint.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
mkdir -p bench/results
OUT=bench/results/joint.md
{
  echo "# Joint genotyping ($(date -u +%F), $(nproc) cores)"
  echo
  echo "Median of $PAIRS run(s). Peer: bcftools merge --gvcf (one thread, merge only). runs with more than one thread use --traverse_param 100000."
  echo
  echo "| inputs | threads | ours wall s | ours CPU s | ours RSS MB | bcftools wall s | ratio | init s | fetch_vc share | call share |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
} >"$OUT"

inputs3=("$G/s1.g.vcf.gz" "$G/s2.g.vcf.gz" "$G/s3.g.vcf.gz")
mapfile -t inputsN < <(for ((i = 0; i < COPIES; i++)); do echo "$C/c$i.g.vcf.gz"; done)
for set in 3 "$COPIES"; do
  if [ "$set" = 3 ]; then files=("${inputs3[@]}"); else files=("${inputsN[@]}"); fi
  for t in $THREADS; do
    tp=""
    [ "$t" != 1 ] && tp="--traverse_param 100000"
    ours="$D -t $t $tp -r $DATA/ref.fa --algo VURUzidud $WORK/j.vcf.gz ${files[*]} 2>$WORK/prof.txt"
    peer="bcftools merge --gvcf $DATA/ref.fa -Oz -o $WORK/m.vcf.gz ${files[*]}"
    res=$(round_robin "$PAIRS" "$ours" "$peer")
    read -r ow oc orss <<<"$(sed -n 1p <<<"$res")"
    read -r pw _ _ <<<"$(sed -n 2p <<<"$res")"
    # Profile lines: "NAME: CALLS calls USER user SYS sys REAL real".
    prof() { awk -v k="$1:" '$1 == k { print $8 + 0 }' "$WORK/prof.txt"; }
    init=$(prof init)
    fetch=$(prof fetch_vc)
    call=$(prof call)
    exec_=$(awk -v a="$fetch" -v b="$call" -v c="$(prof fetch_ref)" 'BEGIN { print a + b + c }')
    share() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
    printf '| %s | %s | %s | %s | %d | %s | %.2f | %s | %s | %s |\n' "$set" "$t" "$ow" "$oc" "$((orss / 1024))" "$pw" \
      "$(awk -v a="$ow" -v b="$pw" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$init" \
      "$(share "$fetch" "$exec_")" "$(share "$call" "$exec_")" | tee -a "$OUT"
  done
done
echo "Targets: ratio <= 1.5 at -t 1 and <= 0.4 at -t 8; RSS <= 2048 MB at -t 8 with $COPIES inputs." | tee -a "$OUT"
