#!/usr/bin/env bash
# The structural-variant test genome, generated deterministically (fixed
# seeds) into DIR and cached there:
#
#   gen-sv-data.sh DIR [--quick] [--germline]
#
#   ref.fa (+ .fai, .dict, bwa index)  quick: chr1 1.2 Mb, chr2 300 kb, chrUn_gl3 100 kb;
#                                      full: 5 Mb, 3 Mb, 2 Mb (the underscore is
#                                      deliberate: split-read names carry contig names)
#   donor.fa                           the tumor haplotype: the reference with the events
#   truth_sv.vcf.gz (+ .tbi)           one record per event; the inter-contig joins as
#                                      BND pairs with MATEID
#   junctions.tsv                      one line per join (scripts/sv_data.py)
#   tumor.bam, normal.bam (+ .bai)     quick: 20x from the donor (RG T, SM TUMOR) and
#                                      15x from the reference (RG N, SM NORMAL); full:
#                                      15x donor + 15x reference in one read group, and 30x
# Quick events: deletions of 300 bp (its left end 300 bp before chr1:1,000,000),
# 1.5 kb with 3 inserted bases, 5 kb, 20 kb and 2 kb on chrUn_gl3; inversions
# of 1 and 5 kb; tandem duplications of 1 and 4 kb; a reciprocal chr1-chr2
# translocation; a 600-bp novel insertion on chrUn_gl3.
# --germline adds, under a stamp of its own and leaving the files above as
# they are: a 1-kb deletion and a 2-kb inversion on one haplotype of the
# individual, at least 5 kb from every somatic event (germline_sv.vcf.gz,
# junctions_germline.tsv), reads from +-10 kb around them (20x tumor, 15x
# normal) and tn_tumor.bam / tn_normal.bam, the BAMs above with those reads
# merged in, so both samples carry the germline events at about half depth.
# A re-run with the data present does nothing.
set -euo pipefail
usage() { echo "usage: gen-sv-data.sh DIR [--quick] [--germline]" >&2; exit 1; }
[ $# -ge 1 ] || usage
DIR=$1
shift
KIND=full
GERMLINE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) KIND=quick ;;
    --germline) GERMLINE=1 ;;
    *) usage ;;
  esac
  shift
done
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
SETTINGS="v1 $KIND"
STAMP=.complete
mkdir -p "$DIR"
cd "$DIR"
T=$(nproc)
[ "$T" -le 3 ] || T=3

# reads FASTA DEPTH SEED PREFIX
reads() {
  dwgsim -o 1 -z "$3" -C "$2" -1 150 -2 150 -d 400 -s 40 -r 0 -R 0 -e 0.002 -E 0.004 -y 0 "$1" "$4" >/dev/null 2>&1
}
# align RG OUT PREFIX...: one read group over the prefixes' pairs. A fixed
# batch size (-K) keeps bwa's output independent of its thread count.
align() {
  local rg=$1 out=$2
  shift 2
  local r1=() r2=()
  for p in "$@"; do r1+=("$p.bwa.read1.fastq.gz"); r2+=("$p.bwa.read2.fastq.gz"); done
  bwa mem -t "$T" -K 100000000 -v 1 -R "$rg" ref.fa <(zcat "${r1[@]}") <(zcat "${r2[@]}") 2>/dev/null |
    samtools sort -@ "$T" -m 512M -T "sort_$out" -o "$out" - 2>/dev/null
  samtools index "$out"
}
germline() {
  local gs=.complete-germline
  [ "$GERMLINE" = 1 ] || return 0
  [ -f "$gs" ] && [ "$(cat "$gs")" = "v1" ] && return 0
  $PY "$HERE/sv_data.py" germline ref.fa 7075 junctions.tsv germ_win.fa germline_sv.vcf junctions_germline.tsv
  bgzip -f germline_sv.vcf
  tabix -f -p vcf germline_sv.vcf.gz
  reads germ_win.fa 20 7076 germ_t
  reads germ_win.fa 15 7077 germ_n
  align '@RG\tID:T\tSM:TUMOR\tLB:T\tPL:ILLUMINA' germ_t.bam germ_t
  align '@RG\tID:N\tSM:NORMAL\tLB:N\tPL:ILLUMINA' germ_n.bam germ_n
  samtools merge -f -o tn_tumor.bam tumor.bam germ_t.bam
  samtools merge -f -o tn_normal.bam normal.bam germ_n.bam
  samtools index tn_tumor.bam
  samtools index tn_normal.bam
  rm -f germ_t* germ_n* germ_win.fa
  echo v1 > "$gs"
}
if [ -f "$STAMP" ]; then
  if [ "$(cat "$STAMP")" = "$SETTINGS" ]; then
    germline
    exit 0
  fi
  echo "gen-sv-data.sh: $DIR holds another data set ($(cat "$STAMP")); use another folder" >&2
  exit 1
fi
if [ "$KIND" = quick ]; then
  $PY "$HERE/simulate_reference.py" ref.fa 7070 chr1:1200000 chr2:300000 chrUn_gl3:100000
else
  $PY "$HERE/simulate_reference.py" ref.fa 7070 chr1:5000000 chr2:3000000 chrUn_gl3:2000000
fi
samtools faidx ref.fa
samtools dict -o ref.dict ref.fa
bwa index ref.fa 2>/dev/null
$PY "$HERE/sv_data.py" ref.fa 7071 "$KIND" donor.fa truth_sv.vcf junctions.tsv
bgzip -f truth_sv.vcf
tabix -f -p vcf truth_sv.vcf.gz

if [ "$KIND" = quick ]; then
  reads donor.fa 20 7072 sim_t
  reads ref.fa 15 7073 sim_n
  align '@RG\tID:T\tSM:TUMOR\tLB:T\tPL:ILLUMINA' tumor.bam sim_t
  align '@RG\tID:N\tSM:NORMAL\tLB:N\tPL:ILLUMINA' normal.bam sim_n
else
  reads donor.fa 15 7072 sim_t
  reads ref.fa 15 7074 sim_tr
  reads ref.fa 30 7073 sim_n
  align '@RG\tID:T\tSM:TUMOR\tLB:T\tPL:ILLUMINA' tumor.bam sim_t sim_tr
  align '@RG\tID:N\tSM:NORMAL\tLB:N\tPL:ILLUMINA' normal.bam sim_n
fi
rm -f sim_*
echo "joins:"
cat junctions.tsv | cut -c1-120
echo "$SETTINGS" > "$STAMP"
germline
