#!/usr/bin/env bash
# Realistic data sets with planted truth, generated deterministically (fixed
# seeds: the same bytes on every run) into DIR/SET and cached there, one
# stamp per set, so adding a set never regenerates another:
#
#   gen-realistic-data.sh SET [DIR] [--truth]      (DIR: build/realistic-data)
#
# SET        genome                 reads
# germline15 4 Mb: chr1 2.2 Mb,     one individual (SIM1) at 15x
# germline30   chr2 1.2 Mb,         ... at 30x
# germline40   chr3 0.6 Mb          ... at 40x (the three share genome and truth)
# cohort10                          C01..C10 at 15-30x, shared and private variants
# tn                                one individual: TUMOR 40x, NORMAL 20x
# germline30-quick  420 kb: chr1    SIM1 at 30x          (CI: seconds)
# germline15-quick  240, chr2 120,  ... at 15x (the two share genome and truth)
# tn-quick          chr3 60 kb      TUMOR 40x, NORMAL 20x (CI: seconds)
# demo       1.5 Mb: chr1 1 Mb,     SIM1 at 30x          (scripts/demo.sh)
#            chr2 0.5 Mb
#
# The genome (simulate_reference.py --realistic): GC varying in 3-30 kb
# segments, interspersed repeat families, satellites, microsatellites (all
# soft-masked), copied stretches and N runs; repeats.bed lists them. Reads:
# paired 150 bp from the haplotypes (dwgsim, no further mutations), errors
# rising toward the read end (first reads 0.1-1.2%, second 0.2-2%), fewer
# fragments of extreme GC and in low-coverage stretches (lowcov.bed), about
# 8% duplicates (3% of pairs with an optical copy: same tile, nearby x/y; 5.7%
# with a PCR-like copy elsewhere on the flow cell; bench/plant_pairs.py),
# aligned with bwa mem; the duplicates are NOT flagged in X.raw.bam and are
# marked in X.marked.bam by our own driver (LocusCollector, then Dedup:
# X.dedup_metrics.txt).
#
# Files of a set (VCFs bgzipped and tabix-indexed, BAMs indexed):
#   ref.fa (+ .fai, .dict, bwa index), repeats.bed (contig, start, end, kind
#              of each planted repeat), lowcov.bed (contig, start, end, share of
#              fragments kept), truth/hap_*.vcf.gz (the alleles of each
#              haplotype the reads come from; tn: truth/clones.tsv, the share
#              of the tumor's reads of each clone)
#   germline*, demo: reads.raw.bam, reads.marked.bam (RG SIM1, SM SIM1)
#              truth.vcf.gz (SNPs and 1-50 bp indels, phased GT of SIM1)
#              callable.bed (>= 10 reads of MAPQ >= 20 after duplicate marking)
#   cohort10:  C<nn>.raw.bam, C<nn>.marked.bam (RG and SM C<nn>, a flow cell
#              each), truth.vcf.gz (all ten), truth_C<nn>.vcf.gz (its carried
#              sites), callable_C<nn>.bed, callable.bed (callable in all ten)
#   tn*:       tumor.raw.bam, tumor.marked.bam (RG tumor, SM TUMOR),
#              normal.raw.bam, normal.marked.bam (RG normal, SM NORMAL): one
#              read-naming scheme, so the normal's names recur in the tumor;
#              tn.marked.bam (both marked BAMs merged);
#              truth_germline.vcf.gz (sample NORMAL), truth_somatic.vcf.gz
#              (INFO AF, SIDE): per AF class 0.1, 0.25, 0.5, 100 SNVs and 50
#              1-15 bp indels (quick: 20 and 10), at least 500 bp from each
#              other and 300 bp from germline variants, outside repeats, N and
#              low-coverage stretches; callable.bed (tumor and normal each
#              >= 10 reads of MAPQ >= 20 after duplicate marking)
#
# --truth stops once the reference, repeats, truth VCFs and haplotypes are
# written (no reads, no stamp): what a check of determinism compares.
# QV_DRIVER names the driver (default build/driver beside this script);
# QV_GEN_THREADS the threads of bwa, samtools and the driver (default 2; the
# records never depend on it, the @PG lines name it).
set -euo pipefail
usage() { echo "usage: gen-realistic-data.sh germline15|germline30|germline40|cohort10|tn|germline30-quick|germline15-quick|tn-quick|demo [DIR] [--truth]" >&2; exit 1; }
[ $# -ge 1 ] || usage
SET=$1
shift
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$HERE/../build/realistic-data
TRUTH_ONLY=0
for a in "$@"; do
  case "$a" in
    --truth) TRUTH_ONLY=1 ;;
    -*) usage ;;
    *) ROOT=$a ;;
  esac
done
case "$SET" in
  germline15|germline30|germline40|cohort10|tn) CONTIGS="chr1:2200000 chr2:1200000 chr3:600000" SNVS=100 INDELS=50 ;;
  germline30-quick|germline15-quick|tn-quick) CONTIGS="chr1:240000 chr2:120000 chr3:60000" SNVS=20 INDELS=10 ;;
  demo) CONTIGS="chr1:1000000 chr2:500000" ;;
  *) usage ;;
esac
PY=/usr/bin/python3
DRIVER=${QV_DRIVER:-$HERE/../build/driver}
T=${QV_GEN_THREADS:-2}
SETTINGS="v1 $SET"
DIR=$ROOT/$SET
STAMP=.complete
. "$HERE/gen-lib.sh"
enter_set "$DIR" "$SETTINGS"
if [ "$TRUTH_ONLY" = 0 ] && [ ! -x "$DRIVER" ]; then
  echo "gen-realistic-data.sh: no driver at $DRIVER (build it, or name it with QV_DRIVER)" >&2
  exit 1
fi

# The genome and its truth. Every set of one size has the same genome; the
# germline sets also share their individual.
SEED=5150
case "$SET" in
  *-quick) SEED=5151 ;;
  demo) SEED=5152 ;;
esac
$PY "$HERE/simulate_reference.py" --realistic --repeat-bed repeats.bed ref.fa $SEED $CONTIGS
samtools faidx ref.fa
rm -f ref.dict
samtools dict -o ref.dict ref.fa
mkdir -p truth
case "$SET" in
  germline*|demo) SAMPLES=(SIM1) ;;
  cohort10) SAMPLES=(C01 C02 C03 C04 C05 C06 C07 C08 C09 C10) ;;
  tn*) SAMPLES=(NORMAL) ;;
esac
SOMATIC=()
[[ "$SET" = tn* ]] && SOMATIC=(0.5,0.25,0.1 $SNVS $INDELS)
# Cohort truth has a seed of its own; one individual's is shared by its sets.
TSEED=$SEED
[ "$SET" = cohort10 ] && TSEED=$((SEED + 1))
[[ "$SET" = tn* ]] && TSEED=$((SEED + 2))
(IFS=,; $PY "$HERE/realistic_data.py" plant ref.fa repeats.bed $TSEED "${SAMPLES[*]}" truth "${SOMATIC[@]}")
mv truth/lowcov.bed lowcov.bed
for h in truth/hap_*.vcf; do
  gz "$h"
  bcftools consensus -f ref.fa "$h.gz" 2>/dev/null > "${h%.vcf}.fa"
done
case "$SET" in
  tn*)
    bcftools view --no-version -Oz -o truth_germline.vcf.gz truth/truth.vcf 2>/dev/null
    tabix -f -p vcf truth_germline.vcf.gz
    mv truth/somatic.vcf truth_somatic.vcf
    gz truth_somatic.vcf ;;
  *)
    mv truth/truth.vcf truth.vcf
    gz truth.vcf ;;
esac
rm -f truth/truth.vcf
if [ "$SET" = cohort10 ]; then
  for s in "${SAMPLES[@]}"; do
    bcftools view --no-version -s "$s" -c 1 -Oz -o "truth_$s.vcf.gz" truth.vcf.gz
    tabix -f -p vcf "truth_$s.vcf.gz"
  done
fi
[ "$TRUTH_ONLY" = 1 ] && exit 0
bwa index ref.fa 2>/dev/null

# reads NAME RG SM FLOWCELL DEPTH SEED HAP:SHARE...: NAME.raw.bam and
# NAME.marked.bam from reads of the haplotypes, each at DEPTH x SHARE.
reads() {
  local name=$1 rg=$2 sm=$3 fc=$4 depth=$5 seed=$6
  shift 6
  local k=0 pids=() r1=() r2=()
  for hs in "$@"; do
    local hap=${hs%%:*} share=${hs##*:}
    # 6% more than the target: the low-coverage and GC draws take about that.
    local d
    d=$(awk -v d="$depth" -v s="$share" 'BEGIN { printf "%.3f", d * s * 1.06 }')
    dwgsim -o 1 -H -r 0 -R 0 -X 0 -y 0 -e 0.001-0.012 -E 0.002-0.02 -1 150 -2 150 -d 400 -s 40 \
      -C "$d" -z $((seed + k)) "truth/hap_$hap.fa" "sim_${name}_$k" >/dev/null 2>&1 &
    pids+=($!)
    r1+=("sim_${name}_$k.bwa.read1.fastq.gz")
    r2+=("sim_${name}_$k.bwa.read2.fastq.gz")
    k=$((k + 1))
    if [ ${#pids[@]} -ge "$T" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  done
  local p
  for p in "${pids[@]}"; do wait "$p"; done
  cat "${r1[@]}" > "sim_$name.1.fq.gz"
  cat "${r2[@]}" > "sim_$name.2.fq.gz"
  $PY "$HERE/../bench/plant_pairs.py" ref.fa "sim_$name.1.fq.gz" "sim_$name.2.fq.gz" "sim_$name.r1.fq" \
    "sim_$name.r2.fq" "$seed" --optical 0.03 --pcr 0.057 --far 0.002 --drop lowcov.bed --gc-bias --flowcell "$fc"
  # A fixed batch size keeps bwa's output independent of its thread count.
  bwa mem -t "$T" -K 100000000 -v 1 -R "@RG\tID:$rg\tSM:$sm\tLB:lib$sm\tPL:ILLUMINA\tPU:$fc.1" ref.fa \
    "sim_$name.r1.fq" "sim_$name.r2.fq" 2>/dev/null |
    samtools sort -@ "$T" -m 512M -T "sort_$name" -o "$name.raw.bam" - 2>/dev/null
  samtools index "$name.raw.bam"
  rm -f sim_"$name"*
  "$DRIVER" -t "$T" -r ref.fa -i "$name.raw.bam" --algo LocusCollector --fun score_info "$name.score.txt.gz" \
    >/dev/null 2>"$name.err" || { cat "$name.err" >&2; exit 1; }
  "$DRIVER" -t "$T" -r ref.fa -i "$name.raw.bam" --algo Dedup --score_info "$name.score.txt.gz" \
    --metrics "$name.dedup_metrics.txt" "$name.marked.bam" >/dev/null 2>"$name.err" || { cat "$name.err" >&2; exit 1; }
  rm -f "$name.score.txt.gz"* "$name.err"
}
# callable OUT.bed BAM...: where every BAM has >= 10 reads of MAPQ >= 20.
callable() {
  local out=$1
  shift
  bash "$HERE/callable_bed.sh" "$out" 10 "$@"
}

case "$SET" in
  germline*|demo)
    depth=${SET#germline}
    depth=${depth%-quick}
    [ "$SET" = demo ] && depth=30
    reads reads SIM1 SIM1 FCG$depth "$depth" $((SEED + depth)) SIM1_1:0.5 SIM1_2:0.5
    callable callable.bed reads.marked.bam ;;
  cohort10)
    DEPTHS=(15 17 18 20 22 23 25 27 28 30)
    for i in "${!SAMPLES[@]}"; do
      s=${SAMPLES[$i]}
      reads "$s" "$s" "$s" "FC$s" "${DEPTHS[$i]}" $((SEED + 100 + 10 * i)) "${s}_1:0.5" "${s}_2:0.5"
      callable "callable_$s.bed" "$s.marked.bam"
    done
    callable callable.bed "${SAMPLES[@]/%/.marked.bam}" ;;
  tn*)
    # Tumor: the clones of both sides at their shares; the normal: its two
    # haplotypes. One flow cell: the names recur across the two samples.
    clones=()
    while read -r c share; do clones+=("$c:$share"); done < truth/clones.tsv
    reads tumor tumor TUMOR FCTN1 40 $((SEED + 200)) "${clones[@]}"
    reads normal normal NORMAL FCTN1 20 $((SEED + 300)) NORMAL_1:0.5 NORMAL_2:0.5
    samtools merge -f -o tn.marked.bam tumor.marked.bam normal.marked.bam 2>/dev/null
    samtools index tn.marked.bam
    callable callable.bed tumor.marked.bam normal.marked.bam ;;
esac
rm -f truth/hap_*.fa truth/hap_*.fa.fai
echo "$SETTINGS" > "$STAMP"
