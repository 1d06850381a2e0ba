#!/usr/bin/env bash
# GVCF output of the haplotype caller against its own variant mode and
# against bcftools' gVCF output, side by side in one run, on the 10-Mb speed
# set (bench/data/calling-10m, made by scripts/gen-calling-data.sh), plus the
# confidence checks and bcftools merge --gvcf on the accuracy set
# (bench/data/calling, s1 and s2).
#
#   bench/hap_gvcf.sh [--runs N] [--shard BASES] [--threads "1 8"]
#
# Targets: GVCF / variant mode <= 2.0 at equal threads; GVCF / bcftools
# (one process at -t 1, scattered 8 ways at -t 8) <= 2.0; peak RSS at -t 8
# <= 2 GiB. Prints a table with wall, CPU, peak RSS and output size.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
RUNS=1
SHARD=250000
THREADS="1 8"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=${2:?}; shift ;;
    --shard) SHARD=${2:?}; shift ;;
    --threads) THREADS=${2:?}; shift ;;
    *) echo "hap_gvcf.sh: unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
BUILD=${BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
D=$BUILD/driver
[ -x "$D" ] || { echo "hap_gvcf.sh: no driver at $D" >&2; exit 1; }
SPEED=$ROOT/bench/data/calling-10m
ACC=$ROOT/bench/data/calling
bash scripts/gen-calling-data.sh "$ACC"
bash scripts/gen-calling-data.sh "$SPEED" --size 10000000 --samples 1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvgvcf.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"

R=$SPEED/ref.fa
B=$SPEED/s1.bam
# N equal region chunks for the scattered peer: $WORK/N.I.reg.
chunks() {
  awk -v n="$1" -v dir="$WORK" -F'\t' '{ name[NR] = $1; len[NR] = $2; total += $2 }
    END { size = int((total + n - 1) / n); c = 0; left = size
      for (i = 1; i <= NR; i++) for (b = 0; b < len[i]; ) {
        e = b + left; if (e > len[i]) e = len[i]
        reg[c] = reg[c] (reg[c] == "" ? "" : ",") name[i] ":" b + 1 "-" e
        left -= e - b; b = e
        if (left == 0 && c < n - 1) { c++; left = size } }
      for (i = 0; i < n; i++) print reg[i] > (dir "/" n "." i ".reg") }' "$R.fai"
}
peer() {
  local t=$1 parts="" i
  if [ "$t" = 1 ]; then
    echo "$TM bcftools mpileup -g 10 -f $R -a AD,DP $B | $TM bcftools call -m -g 10 -Oz -o $WORK/bcf1.g.vcf.gz"
    return
  fi
  chunks "$t"
  for ((i = 0; i < t; i++)); do parts+=" $WORK/bcf$t.$i.g.vcf.gz"; done
  echo "seq 0 $((t - 1)) | xargs -P $t -I{} bash -c 'bcftools mpileup -g 10 -f $R -a AD,DP -r \$(cat $WORK/$t.{}.reg) $B | bcftools call -m -g 10 -Oz -o $WORK/bcf$t.{}.g.vcf.gz' && bcftools concat -Oz -o $WORK/bcf$t.g.vcf.gz$parts"
}
ours() { echo "$D -t $1 --traverse_param $SHARD -r $R -i $B --algo Zizudavovu $2 $WORK/$3"; }

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
printf '| threads | tool | wall s | cpu s | peak RSS MiB | output MiB |\n|---|---|---|---|---|---|\n' >"$WORK/table"
for t in $THREADS; do
  mapfile -t res < <(round_robin "$RUNS" "$(ours $t "" v$t.vcf.gz)" "$(ours $t "--emit_mode gvcf" g$t.g.vcf.gz)" "$(peer $t)")
  names=("Zizudavovu variant" "Zizudavovu gvcf" "bcftools gVCF")
  outs=("$WORK/v$t.vcf.gz" "$WORK/g$t.g.vcf.gz" "$WORK/bcf$t.g.vcf.gz")
  for k in 0 1 2; do
    read -r w c m <<<"${res[$k]}"
    printf '| %s | %s | %s | %s | %.0f | %.1f |\n' "$t" "${names[$k]}" "$w" "$c" "$(echo "$m / 1024" | bc -l)" \
      "$(echo "$(size "${outs[$k]}") / 1048576" | bc -l)" >>"$WORK/table"
  done
  read -r wv _ _ <<<"${res[0]}"
  read -r wg _ mg <<<"${res[1]}"
  read -r wp _ _ <<<"${res[2]}"
  printf 'threads %s: gvcf/variant %.2f (target <= 2.0), gvcf/bcftools %.2f (target <= 2.0), gvcf peak RSS %.0f MiB\n' \
    "$t" "$(echo "$wg / $wv" | bc -l)" "$(echo "$wg / $wp" | bc -l)" "$(echo "$mg / 1024" | bc -l)" >>"$WORK/ratios"
done
echo "Speed set $(basename "$SPEED"), shards of $SHARD bases:"
cat "$WORK/table" "$WORK/ratios"

# Accuracy set: the checker's tiling and confidence on s1, merge of s1 and s2.
CHECK="/usr/bin/python3 $ROOT/tests/e2e/gvcf_check.py"
for s in s1 s2; do
  "$D" -t 8 -r "$ACC/ref.fa" -i "$ACC/$s.bam" --algo Zizudavovu --emit_mode gvcf "$WORK/$s.g.vcf.gz" 2>/dev/null
done
"$D" -t 8 -r "$ACC/ref.fa" -i "$ACC/s1.bam" --algo Zizudavovu "$WORK/s1.vcf.gz" 2>/dev/null
spans=$(awk '{ printf "%s:1-%s ", $1, $2 }' "$ACC/ref.fa.fai")
# shellcheck disable=SC2086
$CHECK tile "$WORK/s1.g.vcf.gz" $spans --nonref && echo "s1 tiling: ok"
bcftools norm -f "$ACC/ref.fa" -m -any "$ACC/truth_s1.vcf.gz" -Oz -o "$WORK/truth.vcf.gz" 2>/dev/null
bcftools norm -f "$ACC/ref.fa" -a -m -any "$WORK/s1.vcf.gz" -Oz -o "$WORK/vn.vcf.gz" 2>/dev/null
bcftools norm -f "$ACC/ref.fa" -a -m -any "$WORK/s1.g.vcf.gz" -Oz -o "$WORK/gn.vcf.gz" 2>/dev/null
$CHECK confidence "$WORK/s1.g.vcf.gz" "$WORK/truth.vcf.gz" "$ACC/callable_s1.bed" "$WORK/gn.vcf.gz" "$WORK/vn.vcf.gz" 2>&1 |
  grep -v '^\[' || true
bcftools merge --gvcf "$ACC/ref.fa" "$WORK/s1.g.vcf.gz" "$WORK/s2.g.vcf.gz" -Oz -o "$WORK/m.vcf.gz" &&
  echo "bcftools merge --gvcf s1 s2: $(bcftools view -H "$WORK/m.vcf.gz" | wc -l) records"
