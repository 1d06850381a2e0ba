#!/usr/bin/env bash
# Realistic training data for the call-quality models, generated
# deterministically (fixed seeds) into DIR and cached there:
#
#   gen-model-data.sh DIR REF.fa
#
#   s1.bam (+ .bai)          ~8x paired 150-bp reads with a high error rate
#                            (dwgsim -e 0.05 -E 0.05), aligned with bwa mem
#   s1.calls.vcf.gz          bcftools mpileup -B -a AD,DP | bcftools call -mv
#                            -P 0.03, no quality cut (about one call in four
#                            is false)
#   s1.truth.vcf.gz          the simulator's planted mutations (dwgsim_truth.py)
#   s1.train.vcf.gz          every second truth site: the training resource
#   s1.heldout.vcf.gz        the other truth sites, for scoring only
#   s2.bam, s2.calls.vcf.gz, s2.truth.vcf.gz
#                            a second sample made the same way (its own seed
#                            and mutations): the held-out sample of the
#                            model-based filter
# VCFs are bgzipped and tabix-indexed. REF.fa needs its .fai and bwa index.
# The annotations the recalibration uses (ANNOTATIONS below) must take more
# than one value at the training sites; the script checks it.
set -euo pipefail
DIR=${1:?usage: gen-model-data.sh DIR REF.fa}
REF=$(cd "$(dirname "${2:?usage: gen-model-data.sh DIR REF.fa}")" && pwd)/$(basename "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
ANNOTATIONS="DP VDB SGB RPBZ BQBZ"
mkdir -p "$DIR"
cd "$DIR"
STAMP=.complete-v2

# One simulated sample: reads with a high error rate, calls made without BAQ
# and with a raised mutation prior, so that about one call in four is false
# (precision 0.5-0.85 against the planted mutations).
make_sample() {  # NAME SEED
  local LEN PAIRS
  LEN=$(awk '{s += $2} END {print s}' "$REF.fai")
  PAIRS=$((LEN * 8 / 300))
  dwgsim -o 1 -z "$2" -N "$PAIRS" -1 150 -2 150 -d 400 -s 40 -r 0.001 -R 0.15 -e 0.05 -E 0.05 -y 0 "$REF" "sim_$1" \
    >/dev/null 2>&1
  bwa mem -t 3 -v 1 -R "@RG\tID:$1\tSM:$1\tLB:lib_$1\tPL:ILLUMINA" "$REF" \
    "sim_$1.bwa.read1.fastq.gz" "sim_$1.bwa.read2.fastq.gz" 2>/dev/null | samtools sort -@2 -o "$1.bam" - 2>/dev/null
  samtools index "$1.bam"
  bcftools mpileup -B -a AD,DP -f "$REF" "$1.bam" 2>/dev/null | bcftools call -mv -P 0.03 -Oz -o "$1.calls.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$1.calls.vcf.gz"
  /usr/bin/python3 "$HERE/dwgsim_truth.py" "sim_$1.mutations.vcf" "$REF.fai" "$1" "$1.truth.vcf.gz"
  rm -f "sim_$1".*
}

# Sample 2 has a stamp of its own: each sample is made once.
if [ ! -f .complete-s2-v2 ]; then
  make_sample s2 22
  touch .complete-s2-v2
fi
[ -f "$STAMP" ] && exit 0

make_sample s1 21
# Training resource and held-out truth: alternate truth records.
bcftools view -h s1.truth.vcf.gz > train.vcf
cp train.vcf heldout.vcf
bcftools view -H s1.truth.vcf.gz | awk -v a=train.vcf -v b=heldout.vcf '{ print >> (NR % 2 ? a : b) }'
for f in train heldout; do
  bgzip -f "$f.vcf"
  mv "$f.vcf.gz" "s1.$f.vcf.gz"
  tabix -f -p vcf "s1.$f.vcf.gz"
done
# Every annotation must vary at the training sites, or the recalibration
# refuses it as constant.
bcftools isec -n=2 -w1 -c none s1.calls.vcf.gz s1.train.vcf.gz -Oz -o at_train.vcf.gz 2>/dev/null
for a in $ANNOTATIONS; do
  n=$(bcftools query -f "%INFO/$a\n" at_train.vcf.gz | grep -v '^\.$' | sort -u | wc -l)
  [ "$n" -gt 1 ] || { echo "gen-model-data.sh: annotation $a takes $n values at the training sites" >&2; exit 1; }
done
rm -f at_train.vcf.gz
touch "$STAMP"
