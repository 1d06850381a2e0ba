#!/usr/bin/env bash
# Tumor-normal data sets with planted germline and somatic truth, generated
# deterministically (fixed seeds) into DIR/SET and cached there (one stamp
# per set, so adding a set never regenerates another):
#
#   gen-tn-data.sh DIR tn [--quick|--speed]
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
# Sizes: --quick 250 kb, tumor 60x, normal 30x, AF classes 0.5 and 0.25 (what
# ctest uses); default 2 Mb, 80x/40x, AF 0.5, 0.25, 0.1 (accuracy); --speed
# 5 Mb, same depths.
set -euo pipefail
usage() { echo "usage: gen-tn-data.sh DIR tn [--quick|--speed]" >&2; exit 1; }
[ $# -ge 2 ] || usage
ROOT=$1 SET=$2
shift 2
[ "$SET" = tn ] || usage
MODE=default
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) MODE=quick ;;
    --speed) MODE=speed ;;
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
mkdir -p "$DIR"
cd "$DIR"
if [ -f "$STAMP" ]; then
  [ "$(cat "$STAMP")" = "$SETTINGS" ] && exit 0
  echo "gen-tn-data.sh: $DIR holds another data set ($(cat "$STAMP")); use another folder" >&2
  exit 1
fi
T=$(nproc)
[ "$T" -gt 3 ] && T=3

$PY "$HERE/simulate_reference.py" --repeats ref.fa $SEED "chr1:$C1" "chr2:$C2" "chrX:$CX"
mkdir -p truth
$PY "$HERE/tn_simulate.py" plant ref.fa $SEED $AFS truth
samtools faidx ref.fa
rm -f ref.dict
samtools dict -o ref.dict ref.fa
bwa index ref.fa 2>/dev/null

gz() { # FILE.vcf -> FILE.vcf.gz (+ .tbi)
  bgzip -f "$1"
  tabix -f -p vcf "$1.gz"
}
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

# simulate NAME DEPTH SEED [BED]: reads of one haplotype into sim_NAME.*.
simulate() {
  local extra=()
  [ $# -ge 4 ] && extra=(-x "$4")
  dwgsim -H -r 0 -R 0 -X 0 -y 0 -e 0.002 -E 0.004 -1 150 -2 150 -d 400 -s 40 -C "$2" -z "$3" -P "$1" \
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

samtools depth -a -Q 20 tumor.bam normal.bam | awk -v OFS='\t' '
  $3 >= 20 && $4 >= 10 {
    if ($1 == c && $2 == e + 1) { e = $2; next }
    if (c != "") print c, b - 1, e
    c = $1; b = $2; e = $2
  }
  END { if (c != "") print c, b - 1, e }' > callable.bed

bcftools view -H -v snps somatic.vcf.gz | awk -v OFS='\t' '$8 !~ /SPECIAL/ { print $1, $2 - 1, $2 }' > truth/snv.bed
samtools mpileup -B -Q 0 -q 0 -l truth/snv.bed -f ref.fa tumor.bam normal.bam 2>/dev/null > truth/snv.pileup
bgzip -dc somatic.vcf.gz > truth/somatic.vcf
$PY "$HERE/tn_simulate.py" summary ref.fa.fai truth/somatic.vcf callable.bed truth/snv.pileup
for b in tumor normal; do
  samtools coverage -r chr1 "$b.bam" | awk -v s="$b" 'NR == 2 {printf "%s: mean depth over chr1 %.1f\n", s, $7}'
done
echo "$SETTINGS" > "$STAMP"
