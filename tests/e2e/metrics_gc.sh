#!/usr/bin/env bash
# GCBias on a small GC-varying reference against an independent recount of
# windows, read starts, base qualities, clusters and aligned reads, for all
# reads and per sample, library and read group with and without duplicates;
# identical output for 1 and 8 threads; option and file errors.
set -u
D=${QV_DRIVER:?}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$HERE/e2e_lib.sh"
e2e_init metrics_gc "$D"
cd "$WORK" || exit 1
$PY "$HERE/metrics_gc_fixture.py" make . || { echo "fixture failed"; exit 1; }
REF=gc.fa

for v in "t1:-t 1" "t8:-t 8"; do
  n=${v%%:*}
  run "$n" ${v#*:} -r $REF -i gc.bam --algo GCBias --summary "$n.gs" "$n.gc" \
    --algo GCBias --summary "$n.lgs" --accum_level SAMPLE,LIBRARY,READ_GROUP --also_ignore_duplicates "$n.lgc"
  [ $RC -eq 0 ] || fail "$n: rc=$RC $(tail -2 "$n.err")"
done
for f in gs gc lgs lgc; do cmp -s t1.$f t8.$f || fail "$f differs for -t 1 and -t 8"; done
$PY "$HERE/metrics_gc_fixture.py" check . t8.gc t8.gs || fail "all reads differ from the recount"
$PY "$HERE/metrics_gc_fixture.py" check . t8.lgc t8.lgs --unique --levels || fail "levels differ from the recount"
# With intervals, the windows starting inside them (one across a contig end).
printf 'g1\t1000\t2500\ng1\t7990\t8100\ng2\t2850\t3000\n' >part.bed
run bed -t 8 -r $REF -i gc.bam --interval part.bed --algo GCBias --summary bed.gs bed.gc
[ $RC -eq 0 ] || fail "bed: rc=$RC $(tail -2 bed.err)"
$PY "$HERE/metrics_gc_fixture.py" windows gc.fa bed.gc part.bed || fail "windows inside intervals"
# Every line of both files ends with a tab; each file ends with an empty line.
for f in t8.gc t8.gs t8.lgc; do
  awk 'NF && !/\t$/ { bad = 1 } END { exit bad }' $f || fail "$f: a line without its final tab"
  [ -z "$(tail -1 $f)" ] || fail "$f: no empty line at the end"
done

# Option and file errors: status 1, the message, neither file.
while IFS='|' read -r args want; do
  [ -z "$args" ] && continue
  rm -f o.txt s.txt
  run err $args
  { [ $RC -eq 1 ] && grep -qF -- "$want" err.err && [ ! -e o.txt ] && [ ! -e s.txt ]; } ||
    fail "'$args': rc=$RC $(tail -1 err.err)"
done <<ERRS
-r $REF -i gc.bam --algo GCBias o.txt|GCBias: missing option --summary
-r $REF -i gc.bam --algo GCBias --summary s.txt|GCBias: missing output file
-r $REF -i gc.bam --algo GCBias --summary s.txt --bogus o.txt|GCBias: invalid option ?
-r $REF -i gc.bam --algo GCBias --summary s.txt o.txt x.txt|GCBias: extra argument after output
-r $REF -i gc.bam --algo GCBias --summary s.txt nodir/o.txt|cannot open file nodir/o.txt, No such file or directory
-r $REF -i gc.bam --algo GCBias --summary nodir/s.txt o.txt|cannot open file nodir/s.txt, No such file or directory
ERRS
rm -f o.txt s.txt
run shard -r $REF -i gc.bam --shard g1:1-10000 --algo GCBias --summary s.txt o.txt
{ [ $RC -ne 0 ] && grep -q "Algo GCBias does not support sharded traversal mode" shard.err && [ ! -e o.txt ] &&
  [ ! -e s.txt ]; } || fail "sharded: rc=$RC"
# A failed summary write fails the run and leaves no detail file.
run full -r $REF -i gc.bam --algo GCBias --summary /dev/full o.txt
{ [ $RC -ne 0 ] && grep -q "GCBias: Failed to close file /dev/full: " full.err && [ ! -e o.txt ]; } ||
  fail "/dev/full summary: rc=$RC"
finish
