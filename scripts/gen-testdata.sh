#!/usr/bin/env bash
# Generates the test data set deterministically (fixed seeds) into DIR:
#   ref.fa (+ .fai, .dict, bwa index)   chr1 2.5 Mb, chr2 300 kb, chr3 16.5 kb
#   reads.bam (+ .bai)                  ~4x paired 150-bp reads, read group rg1
#   reads2.bam (+ .bai)                 a second sample, read group rg2
# Re-running with the data present does nothing.
set -euo pipefail
DIR=${1:?usage: gen-testdata.sh DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$DIR"
cd "$DIR"
STAMP=.complete-v1
[ -f "$STAMP" ] && exit 0

python3 "$HERE/simulate_reference.py" ref.fa 1234 chr1:2500000 chr2:300000 chr3:16500
samtools faidx ref.fa
samtools dict -o ref.dict ref.fa
bwa index ref.fa 2>/dev/null

make_bam() {  # name seed rg sample pairs
  local name=$1 seed=$2 rg=$3 sm=$4 pairs=$5
  dwgsim -z "$seed" -N "$pairs" -1 150 -2 150 -d 400 -s 40 -r 0.001 -R 0.1 -e 0.002 -E 0.004 -y 0 \
    ref.fa "sim_$name" >/dev/null 2>&1
  bwa mem -t 2 -v 1 -R "@RG\tID:$rg\tSM:$sm\tLB:lib_$sm\tPL:ILLUMINA" ref.fa \
    "sim_$name.bwa.read1.fastq.gz" "sim_$name.bwa.read2.fastq.gz" 2>/dev/null |
    samtools sort -@2 -o "$name.bam" - 2>/dev/null
  samtools index "$name.bam"
  rm -f sim_"$name".*
}
make_bam reads 11 rg1 sample1 40000
make_bam reads2 12 rg2 sample2 10000
touch "$STAMP"
