#!/usr/bin/env bash
# Tumor-normal data sets with planted germline and somatic truth, generated
# deterministically (fixed seeds) into DIR/SET and cached there (one stamp
# per set, so adding a set never regenerates another):
#
#   gen-tn-data.sh DIR tn|ctm [--quick|--speed] [--truth]
#
#   ref.fa (+ .fai, .dict, bwa index)  chr1, chr2, chrX with homopolymers and
#                                      tandem repeats, and three fixed motifs
#                                      (a CA insertion in ACACACAG, an AT
#                                      deletion in GATATATC, a T after ATG)
#   germline.vcf.gz                    the individual's variants (NORMAL, phased)
#   somatic.vcf.gz                     the tumor's variants (INFO AF, SIDE, SPECIAL)
#   tn.bam                             read groups tumor/TUMOR and normal/NORMAL
#   tumor.bam, normal.bam              each sample alone
#   three.bam                          tn.bam plus 2x of other/OTHER
#   deep_tn.bam                        chr1:100001-102000, tumor 2000x, normal 500x
#   dbsnp.vcf.gz, dbsnp_badcontig.vcf.gz, cosmic.vcf.gz, pon.vcf.gz, given.vcf.gz
#   callable.bed                       tumor depth >= 20 and normal >= 10 at MAPQ 20
#
# --truth (tn) stops once the reference, the truth VCFs and the haplotypes
# the reads are drawn from are written (no reads, no stamp): what a check of
# the generator's determinism compares, without the alignment.
# Sizes: --quick 250 kb, tumor 60x, normal 30x, AF classes 0.5 and 0.25 (what
# ctest uses); default 2 Mb, 80x/40x, AF 0.5, 0.25, 0.1 (accuracy); --speed
# 5 Mb, same depths.
#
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
# The ctm set (cross-sample contamination) has a recipe of its own.
if [ "${2:-}" = ctm ]; then
  DIR=${1:?usage: gen-tn-data.sh DIR SET [--quick|--speed]}
  SET=${2:?usage: gen-tn-data.sh DIR SET [--quick|--speed]}
  MODE=${3:-}
  HERE=$(cd "$(dirname "$0")" && pwd)
  PY=/usr/bin/python3
  STAMP=.complete-v1

  # Paired reads of one haploid genome, without further mutations; the prefix
  # keeps read names unique across genomes.
  reads() {  # fasta prefix depth seed
    dwgsim -o 1 -H -r 0 -R 0 -X 0 -y 0 -e 0.002 -E 0.004 -1 150 -2 150 -d 400 -s 40 -C "$3" -z "$4" -P "$2" \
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
  exit 0
fi
usage() { echo "usage: gen-tn-data.sh DIR tn [--quick|--speed] [--truth]" >&2; exit 1; }
[ $# -ge 2 ] || usage
ROOT=$1 SET=$2
shift 2
[ "$SET" = tn ] || usage
MODE=default
TRUTH_ONLY=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) MODE=quick ;;
    --speed) MODE=speed ;;
    --truth) TRUTH_ONLY=1 ;;
    *) usage ;;
  esac
  shift
done
case $MODE in
  quick) C1=150000 C2=60000 CX=40000 TD=60 ND=30 AFS=0.5,0.25 ;;
  default) C1=1400000 C2=400000 CX=200000 TD=80 ND=40 AFS=0.5,0.25,0.1 ;;
  speed) C1=3500000 C2=1000000 CX=500000 TD=80 ND=40 AFS=0.5,0.25,0.1 ;;
esac
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
SEED=9090
SETTINGS="v1 $SET $MODE"
DIR=$ROOT/$SET
STAMP=.complete
. "$HERE/gen-lib.sh"
enter_set "$DIR" "$SETTINGS"
T=$(nproc)
[ "$T" -gt 3 ] && T=3

$PY "$HERE/simulate_reference.py" --repeats ref.fa $SEED "chr1:$C1" "chr2:$C2" "chrX:$CX"
mkdir -p truth
$PY "$HERE/tn_simulate.py" plant ref.fa $SEED $AFS truth
samtools faidx ref.fa
rm -f ref.dict
samtools dict -o ref.dict ref.fa
[ "$TRUTH_ONLY" = 1 ] || bwa index ref.fa 2>/dev/null

for f in germline somatic dbsnp dbsnp_badcontig cosmic pon given; do
  mv "truth/$f.vcf" "$f.vcf"
  gz "$f.vcf"
done

# Haplotypes: the normal's two, and per tumor side the nested clones.
for h in truth/hap_*.vcf; do
  gz "$h"
  n=$(basename "$h" .vcf)
  bcftools consensus -f ref.fa "$h.gz" 2>/dev/null > "truth/$n.fa"
done
[ "$TRUTH_ONLY" = 1 ] && exit 0

# simulate NAME DEPTH SEED [BED]: reads of one haplotype into sim_NAME.*.
simulate() {
  local extra=()
  [ $# -ge 4 ] && extra=(-x "$4")
  dwgsim -o 1 -H -r 0 -R 0 -X 0 -y 0 -e 0.002 -E 0.004 -1 150 -2 150 -d 400 -s 40 -C "$2" -z "$3" -P "$1" \
    "${extra[@]}" "truth/hap_$1.fa" "sim_$1" >/dev/null 2>&1
}
# align GROUP SAMPLE LIBRARY OUT HAP...: one bwa run over the reads of the
# haplotypes.
align() {
  local g=$1 s=$2 l=$3 o=$4
  shift 4
  local r1=() r2=()
  for h in "$@"; do r1+=("sim_$h.bwa.read1.fastq.gz"); r2+=("sim_$h.bwa.read2.fastq.gz"); done
  cat "${r1[@]}" > "reads_$g.1.fq.gz"
  cat "${r2[@]}" > "reads_$g.2.fq.gz"
  # A fixed batch size keeps bwa's output independent of its thread count.
  bwa mem -t "$T" -K 100000000 -v 1 -R "@RG\tID:$g\tSM:$s\tLB:$l\tPL:ILLUMINA" ref.fa \
    "reads_$g.1.fq.gz" "reads_$g.2.fq.gz" 2>/dev/null |
    samtools sort -@ "$T" -m 512M -T "sort_$g" -o "$o" - 2>/dev/null
  samtools index "$o"
  rm -f "reads_$g".*.fq.gz
}
IFS=, read -r -a CLASSES <<< "$AFS"
if [ ${#CLASSES[@]} -eq 2 ]; then SHARES=(50 50); else SHARES=(50 30 20); fi
# clone_depth SIDE_DEPTH SHARE -> depth with two decimals
cd_() { awk -v d="$1" -v s="$2" 'BEGIN { printf "%.2f", d * s / 100 }'; }

simset() { # PREFIX TUMOR_DEPTH NORMAL_DEPTH SEEDBASE [BED]
  local p=$1 td=$2 nd=$3 sb=$4 bed=${5:-}
  local hs=() k=0
  for side in 1 2; do
    for ((c = 1; c <= ${#CLASSES[@]}; c++)); do
      simulate "S${side}C$c" "$(cd_ "$td" "$((SHARES[c - 1] / 2))")" $((sb + k)) $bed
      k=$((k + 1))
      hs+=("S${side}C$c")
    done
  done
  align tumor TUMOR libT "${p}tumor.bam" "${hs[@]}"
  simulate N1 "$(cd_ "$nd" 50)" $((sb + 20)) $bed
  simulate N2 "$(cd_ "$nd" 50)" $((sb + 21)) $bed
  align normal NORMAL libN "${p}normal.bam" N1 N2
  rm -f sim_*
}
simset "" $TD $ND $((SEED + 100))
samtools merge -f -o tn.bam tumor.bam normal.bam 2>/dev/null
samtools index tn.bam
# A third sample at 2x.
simulate N1 2 $((SEED + 300))
bwa mem -t "$T" -K 100000000 -v 1 -R "@RG\tID:other\tSM:OTHER\tLB:libO\tPL:ILLUMINA" ref.fa \
  sim_N1.bwa.read1.fastq.gz sim_N1.bwa.read2.fastq.gz 2>/dev/null |
  samtools sort -@ "$T" -m 512M -T sort_other -o other.bam - 2>/dev/null
rm -f sim_*
samtools merge -f -o three.bam tn.bam other.bam 2>/dev/null
samtools index three.bam
rm -f other.bam
# The deep stretch.
printf 'chr1\t100000\t102000\n' > deep.bed
simset deep_ 2000 500 $((SEED + 400)) deep.bed
samtools merge -f -o deep_tn.bam deep_tumor.bam deep_normal.bam 2>/dev/null
samtools index deep_tn.bam
rm -f deep_tumor.bam* deep_normal.bam* deep.bed

bash "$HERE/callable_bed.sh" callable.bed 20,10 tumor.bam normal.bam

bcftools view -H -v snps somatic.vcf.gz | awk -v OFS='\t' '$8 !~ /SPECIAL/ { print $1, $2 - 1, $2 }' > truth/snv.bed
samtools mpileup -B -Q 0 -q 0 -l truth/snv.bed -f ref.fa tumor.bam normal.bam 2>/dev/null > truth/snv.pileup
bgzip -dc somatic.vcf.gz > truth/somatic.vcf
$PY "$HERE/tn_simulate.py" summary ref.fa.fai truth/somatic.vcf callable.bed truth/snv.pileup
for b in tumor normal; do
  samtools coverage -r chr1 "$b.bam" | awk -v s="$b" 'NR == 2 {printf "%s: mean depth over chr1 %.1f\n", s, $7}'
done
echo "$SETTINGS" > "$STAMP"
