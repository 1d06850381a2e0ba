#!/usr/bin/env bash
# Set-up refusals that keep what the user has: an output that is a file the
# run reads (a -q table, an index of a -i, -k, -d or --score_info input, an
# interval file, a target or gene list, the reference's dictionary, a Python
# script), one file given twice as -i, and more threads
# than the system gives. After each case: status 1, a message naming the
# user's file and the reason, every file of the user's folder byte-identical,
# nothing left there or in $TMPDIR.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init claims "$D"
TD=${QV_TESTDATA:?}
REF=$TD/ref.fa
U=$WORK/user
mkdir -p "$U" "$WORK/tmp"
cd "$U" || exit 1

# The user's files: reads of one small contig (BAM and CRAM, indexed), an
# indexed known-sites VCF, duplicate scores, a recalibration table and a
# BED.
samtools view -b -o in.bam "$TD/reads.bam" chr3 && samtools index in.bam &&
  samtools view -C -T "$REF" -o in.cram in.bam && samtools index in.cram || exit 1
{
  printf '##fileformat=VCFv4.2\n'
  awk '{printf "##contig=<ID=%s,length=%s>\n", $1, $2}' "$REF.fai"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  for pos in 1000 2000 3000; do
    printf 'chr3\t%d\t.\t%s\tN\t.\tPASS\t.\n' $pos "$(samtools faidx "$REF" chr3:$pos-$pos | tail -1)"
  done
} | sed 's/\tN\t/\tA\t/' | bgzip >k.vcf.gz && tabix -p vcf k.vcf.gz || exit 1
"$D" -t 2 -r "$REF" -i in.bam --algo LocusCollector --fun score_info s.txt.gz 2>/dev/null &&
  "$D" -t 2 -r "$REF" -i in.bam --algo QualCal -k k.vcf.gz r.txt 2>/dev/null || exit 1
[ -s s.txt.gz.tbi ] || { echo "LocusCollector made no index" >&2; exit 1; }
printf 'chr3\t0\t10000\n' >t.bed
# Target and bait lists, a gene list, a Python script, and a reference of
# the user's own with its sequence dictionary.
{
  printf '@HD\tVN:1.6\n'
  awk '{printf "@SQ\tSN:%s\tLN:%s\n", $1, $2}' "$REF.fai"
  printf 'chr3\t101\t4000\t+\tt1\n'
} >t.interval_list
sed 's/\tt1$/\tb1/' t.interval_list >b.interval_list
printf '0\tNM_1\tchr3\t+\t100\t4000\t100\t4000\t1\t100,\t4000,\t0\tgeneA\tcmpl\tcmpl\t0,\n' >genes.txt
printf 'class Algo:\n    def __init__(self, ctx):\n        pass\n' >s.py
cp "$REF" ref.fa && cp "$REF.fai" ref.fa.fai && samtools dict -o ref.dict ref.fa || exit 1
cp in.bam copy.bam && cp in.bam.bai copy.bam.bai
ln -s in.bam link.bam && ln -s in.bam.bai link.bam.bai
ln in.bam hard.bam && cp in.bam.bai hard.bam.bai

export TMPDIR=$WORK/tmp
# The folder as the user sees it: names, kinds, link targets and contents.
snapshot() {
  find . -printf '%p %y %l\n' | sort
  find . -type f -exec md5sum {} + | sort
}

# refuse <threads> <label> <driver args...> -- <stderr lines...>
# check_run (e2e_lib.sh) at status 1: each line must be a whole line of
# stderr, in the given order; a line starting with "~" is an extended regular
# expression. CHECK_LIMIT, when set, is a ulimit option run before the driver.
# Then: refused at set-up, the user's folder unchanged, $TMPDIR empty.
refuse() {
  local t=$1 label=$2
  shift 2
  local before
  before=$(snapshot)
  CHECK_LABEL=$label check_run "$t" 1 "$@"
  grep -q "^contig: \|^algo:" "$CHECK_ERR" && fail "$label: refused after set-up"
  [ "$(snapshot)" = "$before" ] || fail "$label: the user's folder changed: $(diff <(echo "$before") <(snapshot) | head -5)"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "$label: left in TMPDIR: $(ls -A "$TMPDIR")"
  rm -rf "${TMPDIR:?}"/* "${TMPDIR:?}"/.[!.]* 2>/dev/null
}

# 1. An output that the run reads: the driver's own inputs, and the index of
# every indexed input of an algorithm, existing or not (an index written
# beside an input would be taken for its index by the next run). One name
# given twice is refused in one line naming which algorithm and option made
# each; two spellings of one file keep the line that names both.
W="writing it would destroy it: give the output another name"
reads() {  # ALGO NAME[ (OPTION)] WHO
  echo "Error: $1: $2 is read by this run ($3); $W"
}
index() {  # ALGO NAME[ (OPTION)] INPUT WHO
  echo "Error: $1: $2 is the index of input $3, which this run reads ($4); $W"
}
earlier() {  # ALGO NAME (OPTION) WRITER
  echo "Error: $1: $2 is already an output of this run ($3); writing it would destroy what this run reads: give the output another name"
}
refuse 1 "-q table as ReadWriter output" -r "$REF" -i in.bam -q r.txt --algo ReadWriter r.txt -- \
  "$(reads ReadWriter r.txt "driver -q")"
refuse 1 "-q table as QualCal output" -r "$REF" -i in.bam -q r.txt --algo QualCal -k k.vcf.gz r.txt -- \
  "$(reads QualCal r.txt "driver -q")"
refuse 1 "QualCalFilter table as output" -r "$REF" -i in.bam --read_filter QualCalFilter,table=r.txt \
  --algo AlignmentStat r.txt -- "$(reads AlignmentStat r.txt "driver --read_filter QualCalFilter")"
refuse 1 "-k index as output" -r "$REF" -i in.bam --algo QualCal -k k.vcf.gz k.vcf.gz.tbi -- \
  "$(index QualCal k.vcf.gz.tbi k.vcf.gz "QualCal -k")"
refuse 1 "-d index to be as output" -r "$REF" -i in.bam --algo Genotyper -d k.vcf.gz k.vcf.gz.idx -- \
  "$(index Genotyper k.vcf.gz.idx k.vcf.gz "Genotyper -d")"
refuse 1 "--score_info index as output" -r "$REF" -i in.bam \
  --algo Dedup --score_info s.txt.gz --metrics s.txt.gz.tbi o.bam -- \
  "$(index Dedup "s.txt.gz.tbi (--metrics)" s.txt.gz "Dedup --score_info")"
refuse 1 "CRAM index as output" -r "$REF" -i in.cram --algo AlignmentStat in.cram.crai -- \
  "$(index AlignmentStat in.cram.crai in.cram "driver -i")"
printf 'g.vcf.gz\tsample1\n' >groups.txt
refuse 1 "split-group file as output" -r "$REF" --algo VURUzidud -v k.vcf.gz --split_by_sample groups.txt groups.txt -- \
  "$(reads VURUzidud groups.txt "VURUzidud --split_by_sample")"
refuse 1 "Pelwick solver's joined calls as output" -r "$REF" -i in.bam --algo Pelwick --tumor_sample sample1 \
  --sv_solver --pre_output k.vcf.gz --sv_data_tmp_output s.txt.gz --sv_mate_tmp_output s.txt.gz k.vcf.gz -- \
  "$(reads Pelwick k.vcf.gz "Pelwick --pre_output")"
refuse 1 "interval file as output" -r "$REF" -i in.bam --interval t.bed --algo AlignmentStat t.bed -- \
  "$(reads AlignmentStat t.bed "driver --interval")"
# Every file an algorithm reads through an option, whichever is named first.
refuse 1 "target list as HsMetricAlgo's output" -r "$REF" -i in.bam \
  --algo HsMetricAlgo --targets_list t.interval_list --baits_list b.interval_list t.interval_list -- \
  "$(reads HsMetricAlgo t.interval_list "HsMetricAlgo --targets_list")"
refuse 8 "bait list as an earlier output" -r "$REF" -i in.bam --algo AlignmentStat b.interval_list \
  --algo HsMetricAlgo --targets_list t.interval_list --baits_list b.interval_list hs.txt -- \
  "$(earlier HsMetricAlgo "b.interval_list (--baits_list)" AlignmentStat)"
refuse 1 "gene list as output" -r "$REF" -i in.bam --algo CoverageMetrics --gene_list genes.txt genes.txt -- \
  "$(reads CoverageMetrics genes.txt "CoverageMetrics --gene_list")"
refuse 1 "known sites of CollectVCMetrics as an earlier output" -r "$REF" --algo VariantEvaluator --eval k.vcf.gz \
  k.vcf.gz.tbi --algo CollectVCMetrics -d k.vcf.gz -v k.vcf.gz m -- \
  "$(index VariantEvaluator k.vcf.gz.tbi k.vcf.gz "VariantEvaluator --eval")"
refuse 1 "reference dictionary as output" -r ref.fa -i in.bam --algo AlignmentStat ref.dict -- \
  "$(index AlignmentStat ref.dict ref.fa "driver -r")"
refuse 8 "Python script as an earlier output" -r "$REF" -i in.bam --algo AlignmentStat s.py --algo Python s.py -- \
  "$(earlier Python s.py AlignmentStat)"
# Two spellings of one file: the line naming both, then who reads it.
refuse 1 "-q table spelled otherwise as output" -r "$REF" -i in.bam -q r.txt --algo ReadWriter ./r.txt -- \
  "Error: ReadWriter: output file ./r.txt is the same file as r.txt" \
  "r.txt is read by this run (driver -q); writing ./r.txt would destroy it: give the output another name"

# 2. One file given twice as -i, however it is spelled.
twice() {
  echo "Error: input file $2 is the same file as $1"
  echo "$1 and $2 are one file given twice as -i: its reads would be read twice; give each input once"
}
for second in in.bam ./in.bam "$U/in.bam" link.bam hard.bam; do
  refuse 1 "-i in.bam -i $second" -r "$REF" -i in.bam -i "$second" --algo AlignmentStat a.txt -- \
    "$(twice in.bam "$second" | head -1)" "$(twice in.bam "$second" | tail -1)"
done
# A copy is another file: both are read.
"$D" -t 2 -r "$REF" -i in.bam -i copy.bam --algo AlignmentStat a.txt 2>"$WORK/copy.err" ||
  fail "-i in.bam -i copy.bam: status $?: $(tail -n 2 "$WORK/copy.err")"
rm -f a.txt

# 3. More threads than the system gives: with its virtual memory capped, a
# run of 8 threads goes through; one of 1000 cannot start them all, and one
# of 64 cannot give each thread its own allocation space. (Runs near the
# limit, one algorithm after another: thread_limits.sh.) The run ends at
# set-up, saying how many threads started. (The address sanitizer reserves
# terabytes of address space: no cap fits it.)
full_form || { finish; exit; }
(ulimit -v 1000000 && exec "$D" -t 8 -r "$REF" -i in.bam --algo ReadWriter o.bam) 2>"$WORK/limit.err" ||
  fail "-t 8 under ulimit -v 1000000: status $?: $(tail -n 2 "$WORK/limit.err")"
rm -f o.bam o.bam.bai
# Beside its workers a run starts the merger's thread and, for a BAM output,
# the writer's.
for row in "2000000 1000 1 AlignmentStat a.txt" "1000000 64 2 ReadWriter o.bam"; do
  set -- $row
  CHECK_LIMIT="-v $1" refuse "$2" "-t $2 under ulimit -v $1" -r "$REF" -i in.bam --algo "$4" "$5" -- \
    "~Error: Failed to start thread [0-9]+ of $(($2 + $3)): .+" \
    "~[0-9]+ of $(($2 + $3)) threads \($2 workers, $3 for merging and writing\) started before the system refused one: run with fewer threads \(-t\), or raise the limit on processes \(ulimit -u\) or on memory \(ulimit -v\)"
done
finish
