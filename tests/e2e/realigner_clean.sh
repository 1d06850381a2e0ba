#!/usr/bin/env bash
# Realigner cleaning on generated fixtures: a deletion that aligners left as
# mismatches is shown on the reads that hid it, unless the target holds more
# than 19,999 reads; a read from inside a long known insertion gets a CIGAR
# of one insertion and stays indexable and queryable.
set -u
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
REF=$T/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init realignclean "$D"
RUN_TIMEOUT=300
cd "$WORK" || exit 1

for n in 19999 20000; do
  $PY "$HERE/realign_fixture.py" bigtarget "$REF" $n big$n.bam || exit 1
  run big$n -r "$REF" -i big$n.bam -t 8 --algo Realigner out$n.bam
  [ $RC -eq 0 ] || fail "big$n rc=$RC: $(tail -3 big$n.err)"
done
oc=$(samtools view out19999.bam | grep -c 'OC:Z:')
[ "$oc" -gt 0 ] || fail "19,999 reads: no read realigned"
samtools view out19999.bam | grep 'OC:Z:' | awk '$6 !~ /3D/' | grep -q . && fail "a realigned read without the deletion"
$PY "$HERE/realign_check.py" big19999.bam out19999.bam || fail "record checks (19,999)"
[ "$(samtools view out20000.bam | grep -c 'OC:Z:')" = 0 ] || fail "20,000 reads: target cleaned"

$PY "$HERE/realign_fixture.py" insertion "$REF" ins.bam ins.vcf || exit 1
read -r NAME POS < ins.bam.txt
for t in 1 8; do
  run ins$t -r "$REF" -i ins.bam -t $t --algo Realigner -k ins.vcf.gz io$t.bam
  [ $RC -eq 0 ] || fail "insertion -t $t rc=$RC: $(tail -3 ins$t.err)"
done
cmp -s <(samtools view io1.bam) <(samtools view io8.bam) || fail "insertion: -t 1 and -t 8 differ"
[ "$(samtools view io8.bam | awk -v n="$NAME" '$1 == n { print $4, $6 }')" = "$((POS + 1)) 100I" ] ||
  fail "read inside the insertion: $(samtools view io8.bam | awk -v n="$NAME" '$1 == n { print $4, $6 }')"
cp io8.bam st.bam && samtools index st.bam || fail "samtools index"
samtools view st.bam "chr1:$((POS + 1))-$((POS + 1))" | grep -q "^$NAME	" || fail "samtools region query (own index)"
samtools view io8.bam "chr1:$((POS + 1))-$((POS + 1))" | grep -q "^$NAME	" || fail "region query (written index)"
finish
