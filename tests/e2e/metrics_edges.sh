#!/usr/bin/env bash
# Read QC metrics on small hand-made SAM cases (a table of case, file,
# category or key, column, expected value), the output layout, the option and
# set-up errors, one pass identical for 1 and 8 threads and for split
# intervals, and failing writes and reference reads.
set -u
D=${QV_DRIVER:?}
REF=${QV_TESTDATA:?}/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init metrics_edges "$D"
cd "$WORK" || exit 1

R=$(samtools faidx "$REF" chr3:1001-1010 | tail -1)  # the reference under the mapped cases
[ ${#R} -eq 10 ] || { echo "reference bases missing"; exit 1; }
# sub SEQ I...: SEQ with a different base at each 0-based index I.
sub() {
  local s=$1 i c
  shift
  for i in "$@"; do
    c=${s:$i:1}
    case $c in A) c=C ;; *) c=A ;; esac
    s=${s:0:$i}$c${s:$((i + 1))}
  done
  echo "$s"
}
Q=IIIIIIIIII
AD=AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG  # the last default adapter
A16=${AD:3:16}

# mk NAME: a sorted, indexed BAM from the SAM body on stdin.
mk() {
  {
    printf '@HD\tVN:1.6\tSO:coordinate\n'
    awk '{ printf "@SQ\tSN:%s\tLN:%s\n", $1, $2 }' "$REF.fai"
    printf '@RG\tID:g\tSM:s\tLB:l\n'
    sed 's/ \+/\t/g'
  } >"$1.sam"
  samtools sort -o "$1.bam" "$1.sam" 2>"$1.sortlog" && samtools index "$1.bam" || { echo "bad fixture $1: $(cat "$1.sortlog")"; exit 1; }
}

mk secsupp <<EOF2
a 0 chr3 1001 60 10M * 0 0 $R $Q RG:Z:g
b 256 chr3 1001 60 10M * 0 0 $R $Q RG:Z:g
c 2048 chr3 1001 60 10M * 0 0 $R $Q RG:Z:g
d 1024 chr3 1001 60 10M * 0 0 $R $Q RG:Z:g
EOF2
mk qcfail <<EOF2
a 512 chr3 1001 60 10M * 0 0 $(sub $R 1) $Q RG:Z:g
b 516 * 0 0 * * 0 0 $A16 IIIIIIIIIIIIIIII RG:Z:g
EOF2
mk median <<EOF2
a 0 chr3 1001 60 10M * 0 0 $(sub $R 1) $Q RG:Z:g
b 0 chr3 1001 60 10M * 0 0 $(sub $R 2 5) $Q RG:Z:g
EOF2
mk mapq19 <<EOF2
a 0 chr3 1001 19 10M * 0 0 $(sub $R 1) $Q RG:Z:g
b 0 chr3 1001 60 10M * 0 0 $(sub $R 2 5) $Q RG:Z:g
EOF2
mk chimera <<EOF2
a 97 chr3 1001 60 10M = 1101 100001 $R $Q RG:Z:g MQ:i:60
b 97 chr3 1001 60 10M = 1101 100000 $R $Q RG:Z:g MQ:i:60
c 113 chr3 1001 60 10M = 901 -110 $R $Q RG:Z:g MQ:i:60
EOF2
mk nomq <<EOF2
a 97 chr3 1001 0 10M = 1101 100001 $R $Q RG:Z:g
b 97 chr3 1001 0 10M = 1101 100001 $R $Q RG:Z:g MQ:i:60
EOF2
mk nomateflag <<EOF2
a 65 chr3 1001 60 10M = 1101 110 $R $Q RG:Z:g
b 9 chr3 1001 60 10M * 0 0 $R $Q RG:Z:g
EOF2
mk badcycle <<EOF2
a 0 chr3 1001 60 10M * 0 0 N${R:1} $Q RG:Z:g
b 0 chr3 1001 60 10M * 0 0 N${R:1} $Q RG:Z:g
c 0 chr3 1001 60 10M * 0 0 $(sub $R 0) $Q RG:Z:g
d 4 * 0 0 * * 0 0 N${R:1} $Q RG:Z:g
e 0 chr3 1001 60 10M * 0 0 $R $Q RG:Z:g
EOF2
mk goodcycle <<EOF2
a 0 chr3 1001 60 10M * 0 0 N${R:1} $Q RG:Z:g
b 0 chr3 1001 60 10M * 0 0 N${R:1} $Q RG:Z:g
c 0 chr3 1001 60 10M * 0 0 $(sub $R 0) $Q RG:Z:g
d 0 chr3 1001 60 10M * 0 0 $R $Q RG:Z:g
e 0 chr3 1001 60 10M * 0 0 $R $Q RG:Z:g
EOF2
mk adapter <<EOF2
a 4 * 0 0 * * 0 0 $(sub $A16 7)ACGT IIIIIIIIIIIIIIIIIIII RG:Z:g
b 4 * 0 0 * * 0 0 $(sub $A16 3 9)ACGT IIIIIIIIIIIIIIIIIIII RG:Z:g
c 4 * 0 0 * * 0 0 ${A16:0:15} IIIIIIIIIIIIIII RG:Z:g
EOF2
mk quals <<EOF2
a 16 chr3 1001 60 3M * 0 0 ${R:0:3} +5? RG:Z:g
b 0 chr3 1001 60 4M * 0 0 ANCA ?#?I RG:Z:g
c 0 chr3 1001 60 4M * 0 0 ACCA * RG:Z:g
d 512 chr3 1001 60 4M * 0 0 ACCA IIII RG:Z:g
EOF2
mk indel <<EOF2
a 0 chr3 1001 60 3M1I3M2D2M5S * 0 0 ${R:0:3}A${R:3:3}${R:8:2}GGGGG IIIIIIIIIIIIII RG:Z:g
EOF2
mk empty </dev/null
# A quality above what SAM text can hold (BAM stores any byte).
/usr/bin/python3 - q200.bam "$R" <<'PY' || { echo "q200 fixture failed"; exit 1; }
import sys
from array import array
import pysam
with pysam.AlignmentFile("secsupp.bam") as src:
    header = src.header
with pysam.AlignmentFile(sys.argv[1], "wb", header=header) as out:
    r = pysam.AlignedSegment(out.header)
    r.query_name, r.flag, r.reference_id, r.reference_start, r.mapping_quality = "q", 0, 2, 1000, 60
    r.cigarstring, r.query_sequence = "10M", sys.argv[2]
    r.query_qualities = array("B", [200] + [30] * 9)
    r.set_tag("RG", "g")
    out.write(r)
pysam.index(sys.argv[1])
PY

# Insert-size cases: second reads of pairs (flag 161 forward with a reverse
# mate, 145 reverse with a forward mate, 129 both forward).
mk isfr <<EOF2
a 161 chr3 1001 60 10M = 1201 210 $R $Q RG:Z:g
EOF2
mk isrf <<EOF2
a 161 chr3 1001 60 10M = 801 -200 $R $Q RG:Z:g
EOF2
mk isrevfr <<EOF2
a 145 chr3 1001 60 10M = 901 -110 $R $Q RG:Z:g
EOF2
mk isrevrf <<EOF2
a 145 chr3 1001 60 10M = 1101 110 $R $Q RG:Z:g
EOF2
mk istandem <<EOF2
a 129 chr3 1001 60 10M = 1101 110 $R $Q RG:Z:g
EOF2
# Only the QC-failed second read counts: not the first read, the duplicate,
# the zero insert size, the secondary or the supplementary one.
mk isskip <<EOF2
a 97 chr3 1001 60 10M = 1201 300 $R $Q RG:Z:g
b 1185 chr3 1001 60 10M = 1201 300 $R $Q RG:Z:g
c 161 chr3 1001 60 10M = 1001 0 $R $Q RG:Z:g
d 417 chr3 1001 60 10M = 1201 300 $R $Q RG:Z:g
e 2209 chr3 1001 60 10M = 1201 300 $R $Q RG:Z:g
f 673 chr3 1001 60 10M = 1151 150 $R $Q RG:Z:g
EOF2
# Of 100 pairs, an orientation needs more than 5.
for rf in 5 6; do
  for i in $(seq 1 $((100 - rf))); do echo "f$i 161 chr3 1001 60 10M = 1191 200 $R $Q RG:Z:g"; done |
    { cat; for i in $(seq 1 $rf); do echo "r$i 161 chr3 1001 60 10M = 801 -200 $R $Q RG:Z:g"; done; } | mk isfrac$rf
done
mk is2 <<EOF2
a 161 chr3 1001 60 10M = 1091 100 $R $Q RG:Z:g
b 161 chr3 1001 60 10M = 1092 101 $R $Q RG:Z:g
EOF2
mk is3 <<EOF2
a 161 chr3 1001 60 10M = 1091 100 $R $Q RG:Z:g
b 161 chr3 1001 60 10M = 1091 100 $R $Q RG:Z:g
c 161 chr3 1001 60 10M = 1093 102 $R $Q RG:Z:g
EOF2
mk is1 <<EOF2
a 161 chr3 1001 60 10M = 1141 150 $R $Q RG:Z:g
EOF2

# metrics NAME [algo options]: all three tables for NAME.bam.
metrics() {
  local n=$1
  shift
  run "$n" -t 2 -r "$REF" -i "$n.bam" --algo AlignmentStat "$@" "$n.aln" --algo MeanQualityByCycle "$n.mq" \
    --algo QualDistribution "$n.qd"
  [ $RC -eq 0 ] || fail "$n: rc=$RC $(tail -2 "$n.err")"
}
for n in q200 secsupp qcfail median mapq19 chimera nomq nomateflag badcycle goodcycle adapter quals indel empty; do
  metrics $n
done
for n in isfr isrf isrevfr isrevrf istandem isskip isfrac5 isfrac6 is2 is3 is1 empty; do
  run $n -t 2 -r "$REF" -i "$n.bam" --algo InsertSizeMetricAlgo "$n.is"
  [ $RC -eq 0 ] || fail "$n: rc=$RC $(tail -2 "$n.err")"
done
run adapter_off -r "$REF" -i adapter.bam --algo AlignmentStat --adapter_seq "" adapter_off.aln
[ $RC -eq 0 ] || fail "adapter_off rc=$RC"

# cell FILE ROWKEY COLUMN: the value under COLUMN (named in the header) in
# the row whose first field is ROWKEY, "none" when there is no such row.
cell() {
  awk -F'\t' -v k="$2" -v c="$3" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == c) col = i; next }
    $1 == k && col { print $col; found = 1; exit } END { if (!found) print "none" }' "$1"
}
# The insert-size summary rows are keyed by their orientation.
iscell() {
  awk -F'\t' -v k="$2" -v c="$3" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == c) col = i; next }
    $0 == "" { exit } $8 == k && col { print $col; found = 1; exit } END { if (!found) print "none" }' "$1"
}
while read -r file key col want; do
  [ -z "$file" ] || [ "${file:0:1}" = "#" ] && continue
  if [ "${file##*.}" = is ]; then got=$(iscell "$file" "$key" "$col"); else got=$(cell "$file" "$key" "$col"); fi
  [ "$got" = "$want" ] || fail "$file $key $col: got $got, want $want"
done <<'TABLE'
# Secondary and supplementary reads are not counted; duplicates are.
secsupp.aln UNPAIRED TOTAL_READS 2
secsupp.aln UNPAIRED PF_ALIGNED_BASES 20
# Nothing passes the filter: every PF ratio stays 0.
qcfail.aln UNPAIRED PF_READS 0
qcfail.aln UNPAIRED PCT_PF_READS 0.000000
qcfail.aln UNPAIRED PCT_PF_READS_ALIGNED 0.000000
qcfail.aln UNPAIRED PF_MISMATCH_RATE 0.000000
qcfail.aln UNPAIRED PCT_ADAPTER 0.000000
qcfail.aln UNPAIRED MEAN_READ_LENGTH 13.000000
# 1 and 2 high-quality mismatches: median 1.5, error rate 3/20.
median.aln UNPAIRED PF_HQ_MEDIAN_MISMATCHES 1.500000
median.aln UNPAIRED PF_HQ_ERROR_RATE 0.150000
median.aln UNPAIRED PF_MISMATCH_RATE 0.150000
# MAPQ 19: aligned bases and mismatch rate, not HQ; a 0 in the median.
mapq19.aln UNPAIRED PF_ALIGNED_BASES 20
mapq19.aln UNPAIRED PF_HQ_ALIGNED_READS 1
mapq19.aln UNPAIRED PF_HQ_ALIGNED_BASES 10
mapq19.aln UNPAIRED PF_HQ_MEDIAN_MISMATCHES 1.000000
mapq19.aln UNPAIRED PF_MISMATCH_RATE 0.150000
mapq19.aln UNPAIRED PF_HQ_ERROR_RATE 0.200000
# Insert size 100001 and one orientation are chimeras; 100000 is not.
chimera.aln FIRST_OF_PAIR PCT_CHIMERAS 0.666667
chimera.aln PAIR PCT_CHIMERAS 0.666667
chimera.aln FIRST_OF_PAIR STRAND_BALANCE 0.666667
chimera.aln UNPAIRED TOTAL_READS none
# Without MQ a pair is a candidate even at MAPQ 0; with MQ it needs MAPQ 20.
nomq.aln FIRST_OF_PAIR PCT_CHIMERAS 1.000000
# Paired without first/second flags counts as the second read.
nomateflag.aln FIRST_OF_PAIR TOTAL_READS 1
nomateflag.aln SECOND_OF_PAIR TOTAL_READS 1
nomateflag.aln PAIR TOTAL_READS 2
nomateflag.aln PAIR READS_ALIGNED_IN_PAIRS 1
# Exactly 80% of the reads bad at cycle 1 (no-calls, a mismatch, an
# unmapped no-call) make it bad; 60% does not.
badcycle.aln UNPAIRED BAD_CYCLES 1
goodcycle.aln UNPAIRED BAD_CYCLES 0
# One substitution in the first 16 bases matches, two do not, 15 bases never.
adapter.aln UNPAIRED PCT_ADAPTER 0.333333
adapter.aln UNPAIRED TOTAL_READS 3
adapter_off.aln UNPAIRED PCT_ADAPTER 0.000000
# One insertion and one deletion over 8 aligned bases; clips not aligned.
indel.aln UNPAIRED PF_ALIGNED_BASES 8
indel.aln UNPAIRED PF_INDEL_RATE 0.250000
indel.aln UNPAIRED PF_MISMATCH_RATE 0.000000
# A reverse read of qualities 10, 20, 30 adds them to cycles 3, 2, 1, beside
# a forward read of 30, 2, 30, 40 (the QC-failed and QUAL "*" reads add nothing).
quals.mq 1 MEAN_QUALITY 30.000000
quals.mq 2 MEAN_QUALITY 11.000000
quals.mq 3 MEAN_QUALITY 20.000000
quals.mq 4 MEAN_QUALITY 40.000000
quals.mq 5 MEAN_QUALITY none
# A, N, C, A with 30, 2, 30, 40: the no-call's quality is not counted.
quals.qd 30 COUNT_OF_Q 3
quals.qd 40 COUNT_OF_Q 1
quals.qd 2 COUNT_OF_Q none
quals.qd 20 COUNT_OF_Q 1
quals.qd 10 COUNT_OF_Q 1
empty.aln UNPAIRED TOTAL_READS 0
q200.qd 200 COUNT_OF_Q 1
q200.qd 30 COUNT_OF_Q 9
q200.mq 1 MEAN_QUALITY 200.000000
empty.aln UNPAIRED PCT_ADAPTER 0.000000
# Orientation of forward and reverse second reads.
isfr.is FR READ_PAIRS 1
isrf.is RF READ_PAIRS 1
isrf.is FR READ_PAIRS none
isrf.is RF MEDIAN_INSERT_SIZE 200.000000
isrevfr.is FR READ_PAIRS 1
isrevrf.is RF READ_PAIRS 1
istandem.is TANDEM READ_PAIRS 1
isskip.is FR READ_PAIRS 1
isskip.is FR MIN_INSERT_SIZE 150
isfrac5.is RF READ_PAIRS none
isfrac5.is FR READ_PAIRS 95
isfrac6.is RF READ_PAIRS 6
isfrac6.is FR READ_PAIRS 94
# 100 and 101: 101 is trimmed, one pair is left.
is2.is FR MEDIAN_INSERT_SIZE 100.500000
is2.is FR MEDIAN_ABSOLUTE_DEVIATION 0.000000
is2.is FR MEAN_INSERT_SIZE 100.000000
is2.is FR STANDARD_DEVIATION 0.000000
is2.is FR READ_PAIRS 2
is2.is FR WIDTH_OF_10_PERCENT 1
is2.is FR WIDTH_OF_50_PERCENT 1
is2.is FR WIDTH_OF_60_PERCENT 3
is2.is FR WIDTH_OF_99_PERCENT 3
is3.is FR MEDIAN_INSERT_SIZE 100.000000
is3.is FR MEAN_INSERT_SIZE 100.000000
is3.is FR MAX_INSERT_SIZE 102
is1.is FR STANDARD_DEVIATION 0.000000
is1.is FR MEDIAN_INSERT_SIZE 150.000000
TABLE

# File layout: header, rows ending with a tab, one empty line (two more for
# the empty table of original qualities).
[ "$(wc -l <empty.aln)" = 3 ] && [ "$(sed -n 3p empty.aln)" = "" ] || fail "empty.aln layout"
grep -c . empty.aln | grep -qx 2 || fail "empty.aln: one zero line"
printf 'CYCLE\tMEAN_QUALITY\t\n\n\n\n' | cmp -s - empty.mq || fail "empty.mq layout"
printf 'QUALITY\tCOUNT_OF_Q\t\n\n\n\n' | cmp -s - empty.qd || fail "empty.qd layout"
awk 'NR > 1 && NF && !/\t$/ { bad = 1 } END { exit bad }' chimera.aln quals.mq quals.qd || fail "lines end with a tab"
[ "$(tail -c 5 quals.qd | od -An -tx1 | tr -d ' \n')" = 090a0a0a0a ] || fail "quals.qd ends with three line ends"

# Insert-size file layout: both tables, each ending with an empty line.
T1=$(head -1 isfr.is)
printf '%s\n\ninsert_size\n\n' "$T1" | cmp -s - empty.is || fail "empty.is layout"
[ "$(tail -1 isfr.is | od -An -c | tr -d ' ')" = '\n' ] && [ "$(grep -c . isfr.is)" = 4 ] || fail "isfr.is layout"
[ "$(sed -n '/^insert_size/,$p' is2.is)" = "$(printf 'insert_size\tAll_Reads.fr_count\n100\t1')" ] || fail "is2.is histogram"
[ "$(grep '^insert_size' isfrac6.is)" = "$(printf 'insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count')" ] ||
  fail "isfrac6.is histogram title"
grep -q $'\t$' isfr.is && fail "isfr.is: a line ends with a tab"
[ "$T1" = "$(printf 'MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\tSTANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\tWIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT')" ] ||
  fail "insert-size title"

# One pass over real reads: identical for 1 and 8 threads, and for contigs
# cut in two with a one-base gap (a read across the cut counted once, one
# starting in the gap with the second interval).
BIG=$QV_TESTDATA/reads.bam
awk -v OFS='\t' '{ print $1, 0, $2 }' "$REF.fai" >whole.bed
awk -v OFS='\t' '{ h = int($2 / 2); print $1, 0, h; print $1, h + 1, $2 }' "$REF.fai" >cut.bed
for v in "t1:-t 1" "t8:-t 8" "whole:-t 8 --interval whole.bed" "cut:-t 8 --interval cut.bed"; do
  n=${v%%:*}
  run "$n" ${v#*:} -r "$REF" -i "$BIG" --algo AlignmentStat "$n.aln" --algo MeanQualityByCycle "$n.mq" \
    --algo QualDistribution "$n.qd" --algo InsertSizeMetricAlgo "$n.is"
  [ $RC -eq 0 ] || fail "$n rc=$RC $(tail -2 "$n.err")"
done
for f in aln mq qd is; do
  cmp -s t1.$f t8.$f || fail "$f differs for -t 1 and -t 8"
  cmp -s whole.$f cut.$f || fail "$f differs for cut intervals"
done
[ "$(cell t8.aln PAIR TOTAL_READS)" = "$(samtools view -c -F 0x900 "$BIG")" ] || fail "TOTAL_READS of reads.bam"

# Set-up errors: status 1, the message, no file.
while IFS='|' read -r args want; do
  [ -z "$args" ] && continue
  rm -f o.txt
  run err $args
  { [ $RC -eq 1 ] && grep -qF -- "$want" err.err && [ ! -e o.txt ]; } || fail "'$args': rc=$RC $(tail -1 err.err)"
done <<ERRS
-r $REF -i secsupp.bam --algo AlignmentStat|AlignmentStat: missing output file
-r $REF -i secsupp.bam --algo AlignmentStat o.txt x.txt|AlignmentStat: extra argument after output
-i secsupp.bam --algo AlignmentStat o.txt|AlignmentStat: missing reference
--algo AlignmentStat o.txt|AlignmentStat: missing reference and bam input
-r $REF --algo AlignmentStat o.txt|AlignmentStat: missing bam input
-r $REF -i secsupp.bam --algo AlignmentStat --bogus o.txt|AlignmentStat: invalid option ?
-r $REF -i secsupp.bam --algo MeanQualityByCycle o.txt x.txt|MeanQualityByCycle: extra argument after output
-r $REF -i secsupp.bam --algo QualDistribution|QualDistribution: missing output file
-r $REF -i secsupp.bam --algo InsertSizeMetricAlgo|InsertSizeMetricAlgo: missing output file
-r $REF -i secsupp.bam --algo InsertSizeMetricAlgo o.txt x.txt|InsertSizeMetricAlgo: extra argument after output
-r $REF -i secsupp.bam --algo AlignmentStat nodir/o.txt|cannot open file nodir/o.txt, No such file or directory
ERRS
grep -q "missing reference and" err.err && fail "missing reference message"  # last case ran with both
for a in AlignmentStat MeanQualityByCycle QualDistribution InsertSizeMetricAlgo; do
  rm -f o.txt
  run shard -r "$REF" -i secsupp.bam --shard chr1:1-100000 --algo $a o.txt
  { [ $RC -ne 0 ] && grep -q "Algo $a does not support sharded traversal mode" shard.err && [ ! -e o.txt ]; } ||
    fail "$a sharded: rc=$RC"
done
run help --help --algo AlignmentStat o.txt
{ grep -q "Usage for AlignmentStat:" help.err && grep -q "Options for AlignmentStat:" help.err &&
  grep -q -- "--adapter_seq" help.err && [ ! -e o.txt ]; } || fail "help"

# A device may take several outputs; one regular file may not.
run devnull -r "$REF" -i secsupp.bam --algo AlignmentStat /dev/null --algo QualDistribution /dev/null
[ $RC -eq 0 ] && [ -c /dev/null ] || fail "/dev/null twice: rc=$RC"
run twice -r "$REF" -i secsupp.bam --algo AlignmentStat same.txt --algo QualDistribution same.txt
{ [ $RC -eq 1 ] &&
  grep -qxF "Error: QualDistribution: same.txt is already an output of this run (AlignmentStat): give each output its own file" twice.err; } ||
  fail "one file twice: rc=$RC"
# A failed write fails the run; a failed reference read names the contig.
run full -r "$REF" -i secsupp.bam --algo QualDistribution /dev/full
[ $RC -ne 0 ] && grep -q "QualDistribution: Failed to close file /dev/full: " full.err || fail "/dev/full: rc=$RC"
# The file ends 500 bytes into chr3; the cases' reads lie at chr3:1001.
off=$(awk '$1 == "chr3" { print $3 }' "$REF.fai")
mkdir -p cut && head -c "$((off + 500))" "$REF" >cut/ref.fa && cp "$REF.fai" cut/ref.fa.fai
run trunc -r cut/ref.fa -i secsupp.bam --algo AlignmentStat tr.aln
{ [ $RC -ne 0 ] && grep -q "chr3" trunc.err && ! grep -q CATEGORY tr.aln 2>/dev/null; } ||
  fail "truncated reference: rc=$RC $(tail -1 trunc.err)"
finish
