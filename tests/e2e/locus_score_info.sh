#!/usr/bin/env bash
# LocusCollector end to end: the score-info file (BGZF + .tbi, plain + .idx)
# against an independent expectation from pysam, tabix queries, header and
# order, thread-count independence, reduction of unique keys, fixmate, the
# pair-distance threshold and the errors.
set -u
D=${QV_DRIVER:?}
REF=${QV_TESTDATA:?}/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init locus "$D"
body() { case $1 in *.gz) zcat "$1" ;; *) cat "$1" ;; esac | grep -v '^#'; }
cd "$WORK" || exit 1

$PY "$HERE/locus_fixture.py" dup.bam 4000 7 || exit 1

# 1. BGZF output, no reduction: every column against pysam.
run gz -t 4 -r "$REF" -i dup.bam --algo LocusCollector --score_info_reduce 0 score.txt.gz
[ $RC -eq 0 ] || fail "gz rc=$RC: $(tail -3 gz.err)"
bgzip -t score.txt.gz || fail "bgzip -t"
[ -s score.txt.gz.tbi ] || fail "no .tbi"
[ "$(zcat score.txt.gz | head -1)" = "##fileformat=VCFv4.2" ] || fail "first header line"
zcat score.txt.gz | grep -q '^##contig=<ID=chr2,length=300000,assembly=unknown>' || fail "contig line"
zcat score.txt.gz | grep -q $'^#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO$' || fail "#CHROM line"
$PY "$HERE/locus_check.py" dup.bam score.txt.gz || fail "content differs from pysam expectation"
# Independent line count.
want=$(samtools view -F 0x90C -f 1 dup.bam | awk '$7!="*"{d=$4-$8; if(d<0)d=-d; if($7!="=" || d>=600) n++} END{print n+0}')
got=$(body score.txt.gz | wc -l)
[ "$got" -eq "$want" ] && [ "$got" -gt 1000 ] || fail "line count $got, samtools count $want"
# Column layout and order: header contig order, then position. The ID
# column names the read's group (the fixture's one, rg1).
body score.txt.gz | awk -F'\t' 'NF!=8 || $3 != "rg1" || $4$5$6$7!="****" || $8 !~ /^-?[0-9]+;[0-9]+;[0-9]+;[0-9]+;[0-9]+;[^;]+$/ {bad++}
  END{exit bad>0}' || fail "column layout"
body score.txt.gz | awk -F'\t' 'BEGIN{o["chr1"]=1;o["chr2"]=2;o["chr3"]=3}
  {k=o[$1]*1e10+$2; if(k<p) bad++; p=k} END{exit bad>0}' || fail "order"
# Indexed queries return exactly the lines of the region.
tq=$(tabix score.txt.gz chr1:1-50000 2>tq.err | wc -l)
aq=$(body score.txt.gz | awk -F'\t' '$1=="chr1" && $2<=50000' | wc -l)
[ "$tq" -eq "$aq" ] && [ "$aq" -gt 0 ] || fail "tabix chr1:1-50000: $tq lines, expected $aq ($(head -2 tq.err))"
tq=$(tabix score.txt.gz chr3 2>/dev/null | wc -l)
aq=$(body score.txt.gz | awk -F'\t' '$1=="chr3"' | wc -l)
[ "$tq" -eq "$aq" ] || fail "tabix chr3: $tq lines, expected $aq"

# 2. Threshold edges: 599 apart no line, 600 apart one line per mate; pairs
#    across contigs always; a leading clip past the contig start gives a
#    negative 5' position.
body score.txt.gz | grep -q ';d599_' && fail "pair 599 apart got lines"
[ "$(body score.txt.gz | grep -c ';d600_')" -eq 4 ] || fail "pairs 600 apart: want 4 lines"
body score.txt.gz | grep -q $'^chr1\t100001\t.*\t-7;93;[0-9]*;[0-9]*;[0-9]*;neg0$' || fail "negative 5' line"
run thr -r "$REF" -i dup.bam --algo LocusCollector --score_info_reduce 0 --pair_start_dist_thr 100000000 thr.txt
[ $RC -eq 0 ] || fail "thr rc=$RC"
body thr.txt | awk -F'\t' '{split($8,a,";"); print $1, a[6]}' | sort -u >thr.keys
$PY "$HERE/locus_check.py" dup.bam thr.txt 100000000 >/dev/null || fail "huge threshold: only cross-contig pairs expected"

# 3. Plain output with ".idx"; identical files for 1 and 8 threads.
mkdir -p t1 t8
run t1 -t 1 -r "$REF" -i dup.bam --algo LocusCollector t1/score.txt
[ $RC -eq 0 ] || fail "t1 rc=$RC: $(tail -3 t1.err)"
run t8 -t 8 -r "$REF" -i dup.bam --algo LocusCollector t8/score.txt
[ $RC -eq 0 ] || fail "t8 rc=$RC: $(tail -3 t8.err)"
[ -s t1/score.txt.idx ] || fail "no .idx"
cmp -s t1/score.txt t8/score.txt || fail "-t 1 and -t 8 differ"
# (Indexes are not compared: ".idx" records the data file's time stamp.)
cp t1/score.txt score1.txt
run t8b -t 8 -r "$REF" -i dup.bam --algo LocusCollector --readahead 150 --block_size 500 score8b.txt
[ $RC -eq 0 ] || fail "small chunks rc=$RC: $(tail -3 t8b.err)"

# 4. Reduction: a subset of the unreduced lines that keeps the planted
#    duplicates (their 5' key is shared) and drops keys seen once.
body score.txt.gz | cut -f1,2 >all.k
body score1.txt | awk -F'\t' '{split($8,a,";"); print $1"\t"$2"\t"a[1]";"a[2]";"a[3]";"a[4]";"a[6]}' | sort >red.k
body score.txt.gz | awk -F'\t' '{split($8,a,";"); print $1"\t"$2"\t"a[1]";"a[2]";"a[3]";"a[4]";"a[6]}' | sort >full.k
[ -z "$(comm -23 red.k full.k)" ] || fail "reduced lines not a subset"
nr=$(wc -l <red.k); nf=$(wc -l <full.k)
[ "$nr" -gt 0 ] && [ "$nr" -lt "$nf" ] || fail "reduction: $nr of $nf"
# Every planted copy whose original qualifies keeps its line.
for n in $(grep -o ';p[0-9]*_d0$' full.k | cut -c2- | sort -u | head -50); do
  grep -q ";$n\$" red.k || fail "planted duplicate $n reduced away"
done

# 5. fixmate: reads with an unmapped mate may get lines; no reduction.
run fm -r "$REF" -i dup.bam --algo LocusCollector --fun fixmate fm.txt
[ $RC -eq 0 ] || fail "fixmate rc=$RC"
[ "$(body fm.txt | wc -l)" -ge "$nf" ] || fail "fixmate has fewer lines than no reduction"
run fm2 -r "$REF" -i dup.bam --algo LocusCollector --fixmate fm2.txt
cmp -s fm.txt fm2.txt || fail "--fixmate differs from --fun fixmate"

# 6. A run without qualifying reads: header only, with its index.
run empty -r "$REF" -i "$QV_TESTDATA/reads.bam" --algo LocusCollector --score_info_reduce 0 empty.txt.gz
[ $RC -eq 0 ] || fail "empty rc=$RC"
[ "$(body empty.txt.gz | wc -l)" -eq 0 ] && [ -s empty.txt.gz.tbi ] || fail "empty run: lines or no index"
bgzip -t empty.txt.gz || fail "empty bgzip -t"

# 7. Errors.
check_err() {
  local name=$1 msg=$2
  shift 2
  run "$name" "$@"
  [ $RC -eq 1 ] || fail "$name: rc=$RC"
  grep -qF -- "$msg" "$name.err" "$name.out" || fail "$name: no '$msg' in: $(cat "$name.err" | tail -2)"
}
check_err interval "LocusCollector: interval not supported." -r "$REF" -i dup.bam --interval chr1 --algo LocusCollector e.txt
check_err fun "LocusCollector: unknown function bogus" -r "$REF" -i dup.bam --algo LocusCollector --fun bogus e.txt
check_err opt "LocusCollector: unknown option --no_such_option" -r "$REF" -i dup.bam --algo LocusCollector --no_such_option e.txt
check_err noarg "LocusCollector: unknown option --readahead" -r "$REF" -i dup.bam --algo LocusCollector e.txt --readahead
# Numeric options: a value that is not a whole 32-bit decimal is refused.
while read -r opt val; do
  check_err "num_$opt" "LocusCollector: invalid value for --$opt: $val" \
    -r "$REF" -i dup.bam --algo LocusCollector "--$opt" "$val" e.txt
done <<'CASES'
readahead abc
readbehind 12x
pair_start_dist_thr 99999999999
score_info_reduce 1.5
block_size -99999999999
CASES
check_err noout "LocusCollector: missing output file" -r "$REF" -i dup.bam --algo LocusCollector
check_err extra "LocusCollector: extra argument after output" -r "$REF" -i dup.bam --algo LocusCollector a.txt b.txt
check_err nobam "LocusCollector: missing bam input" -r "$REF" --algo LocusCollector e.txt
check_err badout "LocusCollector: cannot open file /nonexistent/x.txt, No such file or directory" \
  -r "$REF" -i dup.bam --algo LocusCollector /nonexistent/x.txt
# No part files are left beside the output.
ls t1/score.txt_* score.txt.gz_* 2>/dev/null | grep -q . && fail "part files left: $(ls score*_*)"

[ $FAILS -eq 0 ] && echo "locus_score_info: all passed"
exit $((FAILS > 0))
