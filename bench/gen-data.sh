#!/usr/bin/env bash
# Benchmark data set, generated deterministically and cached:
#   quick: 2 Mb reference, ~2x reads      (seconds; what CI runs)
#   full:  40 Mb reference with repeats, planted SNPs and indels (dwgsim), ~30x
#          paired 150-bp reads aligned with bwa mem, sorted and indexed.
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
python3 "$HERE/scripts/simulate_reference.py" ref.fa 4242 $CONTIGS
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
T=$(nproc)
dwgsim -z 7 -N "$PAIRS" -1 150 -2 150 -d 400 -s 40 -r 0.001 -R 0.15 -e 0.002 -E 0.004 -y 0 ref.fa sim >/dev/null 2>&1
bwa mem -t "$T" -v 1 -R '@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA' ref.fa sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz 2>/dev/null |
  samtools sort -@ "$T" -m 1G -o reads.bam - 2>/dev/null
samtools index reads.bam
samtools view -h reads.bam > plain.sam
rm -f sim.*
touch .complete
