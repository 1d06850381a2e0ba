#!/usr/bin/env bash
# The haplotype caller's front half (window scan, active regions, assembly)
# side by side with a bcftools pileup pass over the same reads.
#
#   bench/hap_regions.sh [DATA_DIR] [SHARD]
#
# DATA_DIR holds ref.fa and s1.bam (default bench/data/calling-10m, made by
# scripts/gen-calling-data.sh; the ctest set build/testdata/calling-quick
# works for a quick look). SHARD is the shard size for the -t 8 run (default
# 250000: larger shards cap scaling on a 10-Mb genome).
#
# Prints, from one run each:
# - the scan's own profile counters (fetch_ref, fetch, calc, active, tracker)
#   at -t 1 beside the wall time of `bcftools mpileup -f ref.fa s1.bam`;
# - assembly counters (assemble_region, fg_assemble, trim_region), regions
#   per second at -t 1, and the -t 8 wall-time scaling;
# - peak RSS at -t 8.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
D=${1:-$ROOT/bench/data/calling-10m}
SHARD=${2:-250000}
DRV=${DRIVER:-$ROOT/build/driver}
W=$(mktemp -d /tmp/qv_hap_regions_XXXXXX)
trap 'rm -rf "$W"' EXIT
[ -s "$D/ref.fa" ] && [ -s "$D/s1.bam" ] || { echo "hap_regions.sh: no ref.fa/s1.bam in $D" >&2; exit 1; }

wall() { # wall seconds and peak RSS (kB) of a command: "S KB"
  /usr/bin/time -f '%e %M' -o "$W/time" "$@" >/dev/null 2>>"$W/log"
  cat "$W/time"
}
counter() { # counter FILE NAME: its real seconds
  awk -v n="$2" '$1 == n":" || $1 == "\""n"\":" { for (i = 1; i <= NF; ++i) if ($i == "real") print $(i - 1) }' "$1" | head -1
}
calls() { awk -v n="$2" '$1 == n":" { print $2 }' "$1" | head -1; }

read -r bw _ < <(wall bcftools mpileup -f "$D/ref.fa" "$D/s1.bam")
/usr/bin/time -f '%e %M' -o "$W/t1.time" "$DRV" -t 1 -r "$D/ref.fa" -i "$D/s1.bam" \
  --algo Zizudavovu "$W/o1.vcf.gz" >/dev/null 2>"$W/t1.err"
read -r w1 _ <"$W/t1.time"
/usr/bin/time -f '%e %M' -o "$W/t8.time" "$DRV" -t 8 --traverse_param "$SHARD" -r "$D/ref.fa" -i "$D/s1.bam" \
  --algo Zizudavovu "$W/o8.vcf.gz" >/dev/null 2>"$W/t8.err"
read -r w8 rss8 <"$W/t8.time"

scan=0
printf '%-18s %10s\n' "counter (-t 1)" "real s"
for c in fetch_ref fetch calc active tracker; do
  v=$(counter "$W/t1.err" $c)
  printf '%-18s %10s\n' "$c" "${v:-0}"
  scan=$(echo "$scan + ${v:-0}" | bc -l)
done
printf '%-18s %10.3f\n' "scan total" "$scan"
printf '%-18s %10s\n' "bcftools mpileup" "$bw"
printf 'scan / bcftools    %10.2f   (target <= 1.0)\n' "$(echo "$scan / $bw" | bc -l)"
for c in assemble_region fg_assemble trim_region; do printf '%-18s %10s\n' "$c" "$(counter "$W/t1.err" $c)"; done
n=$(calls "$W/t1.err" assemble_region)
asm=$(counter "$W/t1.err" assemble_region)
printf 'regions            %10s   (%.0f per second of assembly at -t 1)\n' "${n:-0}" \
  "$(echo "${n:-0} / (${asm:-0} + 0.000001)" | bc -l)"
printf 'wall -t 1          %10s\n' "$w1"
printf 'wall -t 8          %10s   (shards of %s; scaling %.2fx, target >= 6x)\n' "$w8" "$SHARD" \
  "$(echo "$w1 / $w8" | bc -l)"
printf 'peak RSS -t 8      %10.0f MB (target <= 1536)\n' "$(echo "$rss8 / 1024" | bc -l)"
