#!/usr/bin/env bash
# The structural-variant test genome, generated deterministically (fixed
# seeds) into DIR and cached there:
#
#   gen-sv-data.sh DIR [--quick]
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
# A re-run with the data present does nothing.
set -euo pipefail
usage() { echo "usage: gen-sv-data.sh DIR [--quick]" >&2; exit 1; }
[ $# -ge 1 ] || usage
DIR=$1
shift
KIND=full
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) KIND=quick ;;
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
if [ -f "$STAMP" ]; then
  [ "$(cat "$STAMP")" = "$SETTINGS" ] && exit 0
  echo "gen-sv-data.sh: $DIR holds another data set ($(cat "$STAMP")); use another folder" >&2
  exit 1
fi
T=$(nproc)
[ "$T" -le 3 ] || T=3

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

# reads FASTA DEPTH SEED PREFIX
reads() {
  dwgsim -z "$3" -C "$2" -1 150 -2 150 -d 400 -s 40 -r 0 -R 0 -e 0.002 -E 0.004 -y 0 "$1" "$4" >/dev/null 2>&1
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
