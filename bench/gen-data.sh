#!/usr/bin/env bash
# Benchmark data set, generated deterministically and cached:
#   quick: 2 Mb reference, ~2x reads      (seconds; what CI runs)
#   full:  40 Mb reference with repeats, planted SNPs and indels (dwgsim), ~30x
#          paired 150-bp reads aligned with bwa mem, sorted and indexed.
# truth.vcf.gz (+ .tbi): the planted mutations (dwgsim_truth.py), in both modes.
# Both carry Illumina-style read names, planted optical and PCR-like
# duplicates and some mates hundreds of kilobases away or on another contig
# (plant_pairs.py), so duplicate marking has real work to do.
set -euo pipefail
DIR=${1:?usage: gen-data.sh DIR quick|full}
MODE=${2:-quick}
HERE=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$DIR"
cd "$DIR"
[ -f .complete ] && exit 0
if [ "$MODE" = quick ]; then
  CONTIGS="chr1:1500000 chr2:500000"; PAIRS=13000
else
  CONTIGS="chr1:16000000 chr2:12000000 chr3:8000000 chr4:4000000"; PAIRS=4000000
fi
/usr/bin/python3 "$HERE/scripts/simulate_reference.py" ref.fa 4242 $CONTIGS
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
T=$(nproc)
# dwgsim runs on one core: one run per contig, side by side, each with the
# contig's share of the pairs and a seed of its own.
TOTAL=0
for c in $CONTIGS; do TOTAL=$((TOTAL + ${c##*:})); done
pids=()
i=0
for c in $CONTIGS; do
  name=${c%%:*}
  samtools faidx ref.fa "$name" > "sim.$name.fa"
  dwgsim -z $((7 + i)) -o 1 -N $((PAIRS * ${c##*:} / TOTAL)) -1 150 -2 150 -d 400 -s 40 -r 0.001 -R 0.15 \
    -e 0.002 -E 0.004 -y 0 "sim.$name.fa" "sim.$name" >/dev/null 2>&1 &
  pids+=($!)
  i=$((i + 1))
done
for p in "${pids[@]}"; do wait "$p"; done
for e in 1 2; do
  for c in $CONTIGS; do cat "sim.${c%%:*}.bwa.read$e.fastq.gz"; done > "sim.bwa.read$e.fastq.gz"
done
# The planted mutations, kept as the truth (and as known sites of base
# quality recalibration): one VCF in contig order.
{
  grep '^#' "sim.${CONTIGS%%:*}.mutations.vcf"
  for c in $CONTIGS; do grep -v '^#' "sim.${c%%:*}.mutations.vcf" || true; done
} > sim.mutations.vcf
/usr/bin/python3 "$HERE/scripts/dwgsim_truth.py" sim.mutations.vcf ref.fa.fai s1 truth.vcf.gz
/usr/bin/python3 "$HERE/bench/plant_pairs.py" ref.fa sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz sim.r1.fq sim.r2.fq 31
bwa mem -t "$T" -v 1 -R '@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA' ref.fa sim.r1.fq sim.r2.fq 2>/dev/null |
  samtools sort -@ "$T" -m 1G -o reads.bam - 2>/dev/null
samtools index reads.bam
samtools view -h reads.bam > plain.sam
rm -f sim.*
touch .complete
