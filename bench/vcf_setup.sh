#!/usr/bin/env bash
# Set-up cost of the readers of a large known-sites file: runs over 1 kb of
# the full bench set with a dbSNP-like VCF (sites only, about 20 million
# records over a genome-sized contig list whose first four contigs are the
# reference's; bench/gen-vcf.py) given to QualCal (-k), and to DAzideduvedu
# and RAvov as -d, --cosmic and --pon at once. Prints the median wall and CPU
# seconds over N runs (default 10) and the largest RSS of each; with BEFORE
# naming another driver, the two run alternately, the same commands side by
# side.
#
#   BUILD_DIR=build [BEFORE=/path/to/driver] bash bench/vcf_setup.sh DATA_DIR [N]
#
# DATA_DIR: bench/gen-data.sh's full set (ref.fa with its .fai, reads.bam);
# the VCF is made once in VCF_DIR (default $BUILD_DIR/benchdata/vcf_setup).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
D="$ROOT/$BUILD/driver"
DATA=${1:?usage: bench/vcf_setup.sh DATA_DIR [N]}
N=${2:-10}
VCF_DIR=${VCF_DIR:-$ROOT/$BUILD/benchdata/vcf_setup}
[ -x "$D" ] || { echo "no driver at $D (build first)" >&2; exit 1; }
[ -s "$DATA/ref.fa.fai" ] && [ -s "$DATA/reads.bam" ] || { echo "no ref.fa.fai / reads.bam in $DATA" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"

# The reference's contigs, then foreign ones up to about 3.1 Gb, as a
# whole-genome dbSNP file has: its index is what every reader loads.
VCF=$VCF_DIR/dbsnp_like.vcf.gz
if [ ! -s "$VCF.tbi" ]; then
  mkdir -p "$VCF_DIR"
  contigs=$(awk '{ printf "%s%s:%s", (NR > 1 ? "," : ""), $1, $2; total += $2 }
    END { for (i = 1; i <= 20; i++) printf ",extra%d:%d", i, int((3.1e9 - total) / 20) }' "$DATA/ref.fa.fai")
  /usr/bin/python3 "$ROOT/bench/gen-vcf.py" "$VCF" --records 20000000 --samples 0 --format "" \
    --info DP --contigs "$contigs"
fi
first=$(head -1 "$DATA/ref.fa.fai" | cut -f1)
sample=$(samtools view -H "$DATA/reads.bam" | awk -F'\t' '$1 == "@RG" { for (i = 2; i <= NF; i++)
  if ($i ~ /^SM:/) { print substr($i, 4); exit } }')
echo "VCF: $(du -h "$VCF" | cut -f1) with index $(du -h "$VCF.tbi" | cut -f1); load: $(cut -d' ' -f1-3 /proc/loadavg)"

run_cmds() {  # DRIVER: the three commands for that driver
  local d=$1 common="-t 8 -r $DATA/ref.fa -i $DATA/reads.bam --interval $first:1-1000"
  local known="-d $VCF --cosmic $VCF --pon $VCF"
  echo "$d $common --algo QualCal -k $VCF $WORK/q.table"
  echo "$d $common --algo DAzideduvedu --tumor_sample $sample $known $WORK/d.vcf.gz"
  echo "$d $common --algo RAvov --tumor_sample $sample $known $WORK/v.vcf.gz"
}
labels=("QualCal -k" "DAzideduvedu -d/--cosmic/--pon" "RAvov -d/--cosmic/--pon")
mapfile -t after < <(run_cmds "$D")
if [ -n "${BEFORE:-}" ]; then
  mapfile -t before < <(run_cmds "$BEFORE")
  printf "%-32s %-28s %s\n" "run" "before: wall cpu rss_kb" "after: wall cpu rss_kb"
  for i in 0 1 2; do
    mapfile -t r < <(round_robin "$N" "${before[i]}" "${after[i]}")
    printf "%-32s %-28s %s\n" "${labels[i]}" "${r[0]}" "${r[1]}"
  done
else
  printf "%-32s %s\n" "run" "wall cpu rss_kb"
  for i in 0 1 2; do
    printf "%-32s %s\n" "${labels[i]}" "$(round_robin "$N" "${after[i]}")"
  done
fi
