#!/usr/bin/env bash
# Realistic training data for the call-quality models, generated
# deterministically (fixed seeds) into DIR and cached there:
#
#   gen-model-data.sh DIR REF.fa
#
#   s1.bam (+ .bai)          ~8x paired 150-bp reads with a high error rate
#                            (dwgsim -e 0.02 -E 0.02), aligned with bwa mem
#   s1.calls.vcf.gz          bcftools mpileup -a AD,DP | bcftools call -mv,
#                            no quality cut (many false calls)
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
STAMP=.complete-v1

# Sample 2, with a stamp of its own so that adding it left sample 1 alone.
if [ ! -f .complete-s2-v1 ]; then
  LEN=$(awk '{s += $2} END {print s}' "$REF.fai")
  dwgsim -z 22 -N $((LEN * 8 / 300)) -1 150 -2 150 -d 400 -s 40 -r 0.001 -R 0.15 -e 0.02 -E 0.02 -y 0 "$REF" sim_s2 \
    >/dev/null 2>&1
  bwa mem -t 4 -v 1 -R "@RG\tID:s2\tSM:s2\tLB:lib_s2\tPL:ILLUMINA" "$REF" \
    sim_s2.bwa.read1.fastq.gz sim_s2.bwa.read2.fastq.gz 2>/dev/null | samtools sort -@2 -o s2.bam - 2>/dev/null
  samtools index s2.bam
  bcftools mpileup -a AD,DP -f "$REF" s2.bam 2>/dev/null | bcftools call -mv -Oz -o s2.calls.vcf.gz 2>/dev/null
  tabix -f -p vcf s2.calls.vcf.gz
  python3 "$HERE/dwgsim_truth.py" sim_s2.mutations.vcf "$REF.fai" s2 s2.truth.vcf.gz
  rm -f sim_s2.*
  touch .complete-s2-v1
fi
[ -f "$STAMP" ] && exit 0

LEN=$(awk '{s += $2} END {print s}' "$REF.fai")
PAIRS=$((LEN * 8 / 300))
dwgsim -z 21 -N "$PAIRS" -1 150 -2 150 -d 400 -s 40 -r 0.001 -R 0.15 -e 0.02 -E 0.02 -y 0 "$REF" sim_s1 >/dev/null 2>&1
bwa mem -t 4 -v 1 -R "@RG\tID:s1\tSM:s1\tLB:lib_s1\tPL:ILLUMINA" "$REF" \
  sim_s1.bwa.read1.fastq.gz sim_s1.bwa.read2.fastq.gz 2>/dev/null | samtools sort -@2 -o s1.bam - 2>/dev/null
samtools index s1.bam
bcftools mpileup -a AD,DP -f "$REF" s1.bam 2>/dev/null | bcftools call -mv -Oz -o s1.calls.vcf.gz 2>/dev/null
tabix -f -p vcf s1.calls.vcf.gz
python3 "$HERE/dwgsim_truth.py" sim_s1.mutations.vcf "$REF.fai" s1 s1.truth.vcf.gz
rm -f sim_s1.*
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
