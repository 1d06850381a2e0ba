#!/usr/bin/env bash
# Generates the tumor-normal data sets deterministically (fixed seeds):
#   gen-tn-data.sh DIR SET [--quick|--speed]
# Each set is a sub-folder of DIR with its own stamp, so adding a set never
# regenerates the others.
#   ctm: DIR/ctm/  cross-sample contamination
#     ref.fa (+ .fai, .dict, bwa index)  quick 150 kb (chr1 100 kb, chr2 50 kb), default 3 Mb
#     pop.vcf.gz (+ .tbi)    minor-allele sites with per-population frequencies
#                            in INFO (quick 400, default 4000), plus decoy lines
#     geno.vcf.gz (+ .tbi)   sample S1: "1/1" at the sites, 20 "0/1", 10 "1|1"
#     clean.bam              the sample at 40x, RG lane1 SM S1
#     mix5.bam, mix2.bam     38x + 2x and 39.2x + 0.8x of a second individual
#     mixrg.bam              RG lane1 20x clean; RG lane2 18x + 2x contaminant
#     twosample.bam          SM S1 (RG s1) the mix5 reads, SM S2 (RG s2) 20x clean
#     sites.bed              the real sites
set -euo pipefail
DIR=${1:?usage: gen-tn-data.sh DIR SET [--quick|--speed]}
SET=${2:?usage: gen-tn-data.sh DIR SET [--quick|--speed]}
MODE=${3:-}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
STAMP=.complete-v1

# Paired reads of one haploid genome, without further mutations; the prefix
# keeps read names unique across genomes.
reads() {  # fasta prefix depth seed
  dwgsim -H -r 0 -R 0 -X 0 -y 0 -e 0.002 -E 0.004 -1 150 -2 150 -d 400 -s 40 -C "$3" -z "$4" -P "$2" \
    "$1" "$2" >/dev/null 2>&1
}
# One bwa run over the reads of the given prefixes; the fixed batch size keeps
# the alignments independent of bwa's thread count.
align() {  # out.bam rg sample prefix...
  local out=$1 rg=$2 sm=$3
  shift 3
  local r1=() r2=()
  for p in "$@"; do r1+=("$p.bwa.read1.fastq.gz"); r2+=("$p.bwa.read2.fastq.gz"); done
  bwa mem -t 2 -v 1 -K 100000000 -R "@RG\tID:$rg\tSM:$sm\tLB:lib$sm\tPL:ILLUMINA" ref.fa \
    <(zcat "${r1[@]}") <(zcat "${r2[@]}") 2>/dev/null | samtools sort -@2 -o "$out" - 2>/dev/null
  samtools index "$out"
}
# A fraction of a BAM (pairs stay together) under one read group.
part() {  # in.bam seed.frac|all rg sample out.bam
  local sub=()
  [ "$2" = all ] || sub=(-s "$2")
  # The old read-group lines go: each part names only its own group.
  samtools view -h "${sub[@]}" "$1" | grep -v '^@RG' |
    samtools addreplacerg -m overwrite_all -r "@RG\tID:$3\tSM:$4\tLB:lib$4\tPL:ILLUMINA" -O BAM -o "$5" - 2>/dev/null
}
merge() {  # out.bam in.bam...
  local out=$1
  shift
  samtools merge -f -c -p -o "$out" "$@" 2>/dev/null
  samtools index "$out"
}

make_ctm() {
  local len1=1000000 len2=2000000 nsites=4000
  if [ "$MODE" = "--quick" ]; then len1=100000 len2=50000 nsites=400; fi
  $PY "$HERE/simulate_reference.py" ref.fa 9401 chr1:$len1 chr2:$len2
  samtools faidx ref.fa
  samtools dict -o ref.dict ref.fa
  bwa index ref.fa 2>/dev/null
  $PY "$HERE/tn_simulate.py" ctm ref.fa . 9402 $nsites
  for v in pop geno; do
    bgzip -f "$v.vcf"
    tabix -f -p vcf "$v.vcf.gz"
  done
  reads sample.fa smp 40 9403
  reads contam1.fa ct1 5 9404
  reads contam2.fa ct2 5 9405
  align sample.bam lane1 S1 smp
  align contam.bam lane1 S1 ct1 ct2
  part sample.bam all lane1 S1 clean.bam
  samtools index clean.bam
  part sample.bam 21.95 lane1 S1 p1.bam
  part contam.bam 22.2 lane1 S1 p2.bam
  merge mix5.bam p1.bam p2.bam
  part sample.bam 31.98 lane1 S1 p1.bam
  part contam.bam 32.08 lane1 S1 p2.bam
  merge mix2.bam p1.bam p2.bam
  part sample.bam 41.5 lane1 S1 p1.bam
  part sample.bam 42.45 lane2 S1 p2.bam
  part contam.bam 43.2 lane2 S1 p3.bam
  merge mixrg.bam p1.bam p2.bam p3.bam
  part mix5.bam all s1 S1 p1.bam
  part sample.bam 52.5 s2 S2 p2.bam
  merge twosample.bam p1.bam p2.bam
  rm -f p1.bam p2.bam p3.bam sample.bam* contam.bam* smp.* ct1.* ct2.* sample.fa contam1.fa contam2.fa
}

mkdir -p "$DIR/$SET"
cd "$DIR/$SET"
[ -f "$STAMP" ] && exit 0
case "$SET" in
  ctm) make_ctm ;;
  *) echo "gen-tn-data.sh: unknown set $SET" >&2; exit 1 ;;
esac
touch "$STAMP"
