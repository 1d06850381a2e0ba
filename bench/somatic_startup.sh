#!/usr/bin/env bash
# Set-up cost of the tumor-normal caller on the quick tumor-normal set: a run
# over chr1:1-1000 (samples, power table, likelihood model, header, index)
# against `samtools view -H tn.bam`, the floor of opening the inputs. Medians
# over N runs (default 20).
#
#   BUILD_DIR=build bash bench/somatic_startup.sh [N]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
D="$ROOT/$BUILD/driver"
N=${1:-20}
Q=$ROOT/$BUILD/testdata/somatic/tn
[ -x "$D" ] || { echo "no driver at $D (build first)" >&2; exit 1; }
bash "$ROOT/scripts/gen-tn-data.sh" "$ROOT/$BUILD/testdata/somatic" tn --quick >/dev/null
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

median_ms() {
  local i t0 t1
  for ((i = 0; i < N; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)] / 1000}'
}

printf "DAzideduvedu set-up + header  median %s ms over %d runs\n" \
  "$(median_ms "$D" -r "$Q/ref.fa" -i "$Q/tn.bam" --interval chr1:1-1000 --algo DAzideduvedu \
    --tumor_sample TUMOR --normal_sample NORMAL "$W/o.vcf.gz")" "$N"
printf "samtools view -H (floor)      median %s ms over %d runs\n" \
  "$(median_ms samtools view -H "$Q/tn.bam")" "$N"
printf "driver --version              median %s ms over %d runs\n" "$(median_ms "$D" --version)" "$N"
