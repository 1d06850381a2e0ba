#!/usr/bin/env bash
# Variant-calling data set with planted truth, generated deterministically
# (fixed seeds) into DIR and cached there:
#
#   gen-calling-data.sh DIR [--quick] [--size BASES] [--depth X] [--samples N]
#
#   ref.fa (+ .fai, .dict, bwa index)  chr1 3/4 and chr2 1/4 of SIZE, random bases
#                                      with homopolymers, tandem repeats, copied
#                                      stretches, an N run and a soft-masked stretch
#   sN.bam (+ .bai)                    DEPTH x paired 150-bp reads of sample sN
#                                      (dwgsim, own seed per sample; bwa mem)
#   truth_sN.vcf.gz                    the planted SNPs and 1-50 bp indels, phased GT
#   callable_sN.bed                    positions with >= 10 reads of MAPQ >= 20:
#                                      every score is taken inside this mask
#   known.vcf.gz                       every second truth indel of s1
#   given.vcf.gz                       every fourth truth variant of s1 (PASS),
#                                      20 decoys and 5 LowQual truth sites
#   dbsnp.vcf.gz                       rs IDs for every third truth variant of s1,
#                                      with decoy lines of another ALT
# VCFs are bgzipped and tabix-indexed. Defaults: 2,000,000 bases, 35x, 3
# samples. --quick: 300,000 bases, 30x, 1 sample (seconds; what ctest uses).
# A re-run with the same settings and the data present does nothing.
set -euo pipefail
usage() { echo "usage: gen-calling-data.sh DIR [--quick] [--size BASES] [--depth X] [--samples N]" >&2; exit 1; }
[ $# -ge 1 ] || usage
DIR=$1
shift
SIZE=2000000 DEPTH=35 SAMPLES=3
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) SIZE=300000 DEPTH=30 SAMPLES=1 ;;
    --size) SIZE=${2:?}; shift ;;
    --depth) DEPTH=${2:?}; shift ;;
    --samples) SAMPLES=${2:?}; shift ;;
    *) usage ;;
  esac
  shift
done
for v in "$SIZE" "$DEPTH" "$SAMPLES"; do
  [[ "$v" =~ ^[1-9][0-9]*$ ]] || { echo "gen-calling-data.sh: '$v' is not a positive integer" >&2; exit 1; }
done
[ "$SIZE" -ge 100000 ] || { echo "gen-calling-data.sh: --size must be at least 100000" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
SETTINGS="v1 size=$SIZE depth=$DEPTH samples=$SAMPLES"
STAMP=.complete
. "$HERE/gen-lib.sh"
enter_set "$DIR" "$SETTINGS"
T=$(nproc)

CHR1=$((SIZE * 3 / 4))
$PY "$HERE/simulate_reference.py" --repeats ref.fa 3030 "chr1:$CHR1" "chr2:$((SIZE - CHR1))"
samtools faidx ref.fa
samtools dict -o ref.dict ref.fa
bwa index ref.fa 2>/dev/null

for ((i = 1; i <= SAMPLES; i++)); do
  s=s$i
  dwgsim -o 1 -z $((3000 + i)) -C "$DEPTH" -1 150 -2 150 -d 400 -s 40 -r 0.0012 -R 0.3 -X 0.85 \
    -e 0.002 -E 0.004 -y 0 ref.fa "sim_$s" >/dev/null 2>&1
  # A fixed batch size (-K) keeps bwa's output independent of its thread count.
  bwa mem -t "$T" -K 100000000 -v 1 -R "@RG\tID:rg$i\tSM:$s\tLB:lib$i\tPL:ILLUMINA" ref.fa \
    "sim_$s.bwa.read1.fastq.gz" "sim_$s.bwa.read2.fastq.gz" 2>/dev/null |
    samtools sort -@ "$T" -m 512M -T "sort_$s" -o "$s.bam" - 2>/dev/null
  samtools index "$s.bam"
  $PY "$HERE/dwgsim_truth.py" "sim_$s.mutations.vcf" ref.fa.fai "$s" "truth_$s.vcf.gz"
  rm -f sim_"$s".*
  bash "$HERE/callable_bed.sh" "callable_$s.bed" 10 "$s.bam"
done

$PY "$HERE/calling_data.py" known truth_s1.vcf.gz known.vcf.gz
$PY "$HERE/calling_data.py" given ref.fa truth_s1.vcf.gz given.vcf.gz 3030
$PY "$HERE/make_dbsnp.py" --every 3 --decoys 10 --decoy-kinds alt --seed 3030 ref.fa dbsnp.vcf.gz truth_s1.vcf.gz

sets=()
for ((i = 1; i <= SAMPLES; i++)); do sets+=("s$i:truth_s$i.vcf.gz:callable_s$i.bed"); done
$PY "$HERE/calling_data.py" summary ref.fa "${sets[@]}"
for ((i = 1; i <= SAMPLES; i++)); do
  samtools coverage -r chr1 "s$i.bam" | awk -v s="s$i" 'NR == 2 {printf "%s: mean depth over chr1 %.1f\n", s, $7}'
done
echo "$SETTINGS" > "$STAMP"
