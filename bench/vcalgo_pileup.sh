#!/usr/bin/env bash
# End to end through the calling framework, without a target: the pileup
# mode of the test caller (SNPs; its simple model dominates) on the
# benchmark reads beside `bcftools mpileup | bcftools call -mv -Oz` and
# freebayes, side by side in one run at each thread count. At -t 1 every
# tool is one process; at -t N the peers run their usual scatter (N
# equal-length region chunks with xargs -P N, then bcftools concat) and ours
# runs with -t N. Then a perf profile of ours at -t 1: the framework's share
# (calcQual, outputVariant with its fields, annotators and writeRecord,
# reference blocks) and the "annotate" counter.
#   bench/vcalgo_pileup.sh [--set quick|full] [--ref FA --bam BAM] [--threads "1 2 8"] [--repeat R]
#     [--no-profile]
# The full set (bench/gen-data.sh full: 40 Mb, ~30x) takes long to make;
# --ref/--bam run another pair instead (e.g. the test data's deep.bam, ~30x
# over chr2).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
SET=quick
THREADS="1 2 8"
REPEAT=1
PROFILE=1
REF_IN="" BAM_IN=""
while [ $# -gt 0 ]; do
  case "$1" in
    --set) SET=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
    --no-profile) PROFILE=0 ;;
    --ref) REF_IN=$2; shift ;;
    --bam) BAM_IN=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver_test >/dev/null
DT=$ROOT/$BUILD/tests/driver_test
D=$ROOT/$BUILD/bench-data/$SET
[ -n "$BAM_IN" ] || bash "$ROOT/bench/gen-data.sh" "$D" "$SET" >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcpile.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
R=${REF_IN:-$D/ref.fa} B=${BAM_IN:-$D/reads.bam}

# N equal-length chunks of the genome: $WORK/chunksN/i.reg (regions) and i.bed.
chunks() {
  local n=$1 dir=$WORK/chunks$1
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    awk -v n="$n" -v dir="$dir" '
      { name[NR] = $1; len[NR] = $2; total += $2 }
      END {
        size = int((total + n - 1) / n); c = 0; left = size
        for (i = 1; i <= NR; i++) for (b = 0; b < len[i]; ) {
          e = b + left; if (e > len[i]) e = len[i]
          reg[c] = reg[c] (reg[c] == "" ? "" : ",") name[i] ":" b + 1 "-" e
          printf "%s\t%d\t%d\n", name[i], b, e > (dir "/" c ".bed")
          left -= e - b; b = e
          if (left == 0 && c < n - 1) { c++; left = size }
        }
        for (i = 0; i < n; i++) { printf "%s\n", reg[i] > (dir "/" i ".reg"); close(dir "/" i ".bed") }
      }' "$R.fai"
  fi
  echo "$dir"
}

echo "== pileup calling on $([ -n "$BAM_IN" ] && basename "$B" || echo "the $SET set") ($(awk '{s += $2} END {printf "%.1f Mb", s / 1e6}' "$R.fai")," \
  "$(samtools view -c "$B") reads; load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-4s %-34s %8s %8s %9s %7s\n' "-t" "command" "wall s" "cpu s" "peak MB" "ours/x"
for t in $THREADS; do
  ours="$DT -t $t -r $R -i $B --algo TestVariantCaller $WORK/ours.vcf.gz"
  if [ "$t" = 1 ]; then
    bcf="bcftools mpileup -f $R $B 2>/dev/null | bcftools call -mv -Oz -o $WORK/bcf.vcf.gz"
    fb="freebayes -f $R $B > $WORK/fb.vcf"
  else
    ch=$(chunks "$t")
    bp="" fp=""
    for ((i = 0; i < t; i++)); do bp+=" $WORK/bcf.$i.vcf.gz"; fp+=" $WORK/fb.$i.vcf"; done
    bcf="seq 0 $((t - 1)) | xargs -P $t -I{} bash -c 'bcftools mpileup -f $R -r \$(cat $ch/{}.reg) $B 2>/dev/null | bcftools call -mv -Oz -o $WORK/bcf.{}.vcf.gz' && bcftools concat -Oz -o $WORK/bcf.vcf.gz$bp"
    fb="seq 0 $((t - 1)) | xargs -P $t -I{} bash -c 'freebayes -f $R -t $ch/{}.bed $B > $WORK/fb.{}.vcf' && bcftools concat -Ov -o $WORK/fb.vcf$fp"
  fi
  mapfile -t res < <(round_robin "$REPEAT" "$ours" "$bcf" "$fb")
  read -r ow oc om <<<"${res[0]}"
  i=0
  for label in "ours: TestVariantCaller pileup" "bcftools mpileup | call -mv" "freebayes"; do
    read -r w c m <<<"${res[i]}"
    printf '%-4s %-34s %8.2f %8.2f %9.0f %7s\n' "$t" "$label" "$w" "$c" "$((m / 1024))" \
      "$([ $i -eq 0 ] && echo - || awk -v o="$ow" -v p="$w" 'BEGIN {printf "%.2f", o / p}')"
    i=$((i + 1))
  done
done
echo "records: ours $(bgzip -dc "$WORK/ours.vcf.gz" | grep -vc '^#'), bcftools $(bgzip -dc "$WORK/bcf.vcf.gz" | grep -vc '^#')," \
  "freebayes $(grep -vc '^#' "$WORK/fb.vcf") (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"

[ "$PROFILE" = 1 ] && command -v perf >/dev/null || exit 0
echo "== where our -t 1 run spends its time"
perf record -q -F 2000 --call-graph dwarf,16384 -o "$WORK/perf.data" \
  "$DT" -t 1 -r "$R" -i "$B" --algo TestVariantCaller "$WORK/prof.vcf.gz" >/dev/null 2>"$WORK/prof.err"
grep -E '^(annotate|execute|overall):' "$WORK/prof.err"
perf report -i "$WORK/perf.data" --children --stdio -g none --percent-limit 0.1 2>/dev/null |
  awk '/^ +[0-9]/ && $0 ~ /Eng::process|Eng::pileup|Engine::calcQual|Engine::outputVariant|Engine::writeRecord|Engine::addRefConfidence|Engine::flushBlock|fillSite|fillGenotypes|::annotate\(|BGZFHandle::write$/ {
    sym = $0; sub(/.*\] /, "", sym); printf "%8s  %s\n", $1, sym }' | sort -u -k2 | sort -rn | head -20
