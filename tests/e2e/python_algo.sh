#!/usr/bin/env bash
# The Python algorithm end to end: the life points of a run with and without
# traversal, per-window coverage equal to samtools depth at 1 and 8 threads,
# reads, aux fields, read groups and reference bases against pysam and
# samtools, the module's refusals, read margins and advance, separate
# interpreters per segment, and the load and execution errors.
set -u
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
REF=$T/ref.fa
BAM=$T/reads.bam
S=${QV_SRC:?}/tests/data/python
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init python_algo "$D"
cd "$WORK" || exit 1
# The interpreter's own allocator hides heap faults from the sanitizer.
export PYTHONMALLOC=malloc

# expect_err NAME STATUS TEXT: the run's status and a line of its errors.
expect_err() {
  [ "$RC" -eq "$2" ] || fail "$1: status $RC, expected $2"
  grep -qxF -- "$3" "$WORK/$1.err" || fail "$1: no line '$3' in: $(tail -5 "$WORK/$1.err")"
}

# 1. Without traversal: class, open, run, close in order; no shard, contig or
#    read groups. Each kind of script refuses the other kind of run.
run order --algo Python "$S/order.py" Algo a1 a2
[ "$RC" -eq 0 ] || fail "order: status $RC"
printf '%s\n' "init passthru None None None ['a1', 'a2']" open run close | cmp -s - order.out ||
  fail "order: $(cat order.out)"
run only_engine --algo Python "$S/only_engine.py"
expect_err only_engine 255 "Algo does not support non-traversal mode, Algo.run() method is not defined"
run only_run -r "$REF" -i "$BAM" --algo Python "$S/only_run.py"
expect_err only_run 255 "Algo does not support traversal mode, Algo.engine() method is not defined"

# 2. Coverage per window, accumulated in order, equals samtools depth -aa
#    (same default filter, no deletions, overlapping mates both counted).
samtools depth -aa "$BAM" >depth.txt
for t in 8 1; do
  [ $t = 1 ] && ! full_form && break
  run cov$t -t $t -r "$REF" -i "$BAM" --algo Python "$S/coverage.py" Algo cov$t.txt
  [ "$RC" -eq 0 ] || fail "cov$t: status $RC: $(tail -3 cov$t.err)"
done
cmp -s cov8.txt depth.txt || fail "coverage at 8 threads differs from samtools depth"
! full_form || cmp -s cov1.txt cov8.txt || fail "coverage differs between 1 and 8 threads"
grep -q "engine mode unsharded" cov8.err || fail "engines of a whole run do not say unsharded"
run shard -t 4 -r "$REF" -i "$BAM" --shard chr2:1-300000 --algo Python "$S/coverage.py" Algo shard.txt
[ "$RC" -eq 0 ] || fail "shard: status $RC"
grep -q "engine mode sharded" shard.err || fail "engines of a sharded run do not say sharded"
awk '$1 == "chr2" && $2 <= 300000' depth.txt | cmp -s - shard.txt || fail "sharded coverage differs"

# 3. Reads, aux fields, read groups and reference bases against pysam and
#    samtools faidx, on a BAM with an aux field of every type.
{
  printf '@HD\tVN:1.6\tSO:coordinate\n'
  awk '{ printf "@SQ\tSN:%s\tLN:%s\n", $1, $2 }' "$REF.fai"
  printf '@RG\tID:rgA\tSM:s1\tLB:libA\tPL:ILLUMINA\n@RG\tID:rgB\tSM:s2\tLB:libB\n'
  cat "$S/aux_body.sam"
} >aux.sam
samtools sort -o aux.bam aux.sam 2>/dev/null && samtools index aux.bam || fail "aux fixture"
run fields -r "$REF" -i aux.bam --passthru --algo Python "$S/fields.py" Algo aux.json chr1 100000 100100
[ "$RC" -eq 0 ] || fail "fields(aux): status $RC: $(tail -3 fields.err)"
$PY "$HERE/python_fields_check.py" aux.json aux.bam "$REF" || fail "fields of aux.bam differ from pysam"
run fields2 -r "$REF" -i "$BAM" --passthru --algo Python "$S/fields.py" Algo reads.json chr1 100000 100400
[ "$RC" -eq 0 ] || fail "fields(reads): status $RC: $(tail -3 fields2.err)"
$PY "$HERE/python_fields_check.py" reads.json "$BAM" "$REF" || fail "fields of reads.bam differ from pysam"

# 4. The module's refusals and edge cases.
run module -r "$REF" -i "$BAM" --passthru --temp_dir "$WORK" --algo Python "$S/module_errors.py" Algo chr1
[ "$RC" -eq 0 ] || fail "module: status $RC: $(tail -5 module.err)"
for c in "name True" purged purged-aux empty-fetch empty-coverage not-a-read not-a-sequence purged-coverage \
  ext-size ext-float ext-bool ext-delete ext-negative ext-huge ext-set ref-backwards ref-unknown \
  cov-backwards tmp-suffix ref-clipped tempfile; do
  grep -qxF "ok $c" module.out || fail "module case $c: $(grep -F " $c" module.out)"
done

# 5. Life points: margins around the shard, advance, None results, and one
#    interpreter per segment.
L="--shard chr1:200001-260000 -r $REF -i $BAM"
run life_ext $L --algo Python "$S/life.py" Algo ext.txt extend
run life_plain $L --algo Python "$S/life.py" Algo plain.txt plain
run life_adv $L --algo Python "$S/life.py" Algo adv.txt advance
run life_none $L --algo Python "$S/life.py" Algo none.txt none
awk '/^first-window-before/ { if ($2 == 0) bad = 1; n++ } END { exit bad || !n }' ext.txt ||
  fail "a margin of 100 does not bring reads from before the shard: $(head -2 ext.txt)"
grep -qx "first-window-before 0" plain.txt || fail "reads from before the shard without a margin"
awk '/^older/ { if ($2 != 0) bad = 1; n++ } END { exit bad || !n }' plain.txt ||
  fail "reads behind the window were kept without advance"
awk '/^older/ { s += $2 } END { exit !(s > 0) }' adv.txt || fail "advance did not keep the earlier reads"
[ "$(sort -u none.txt)" = none ] || fail "stop() returning None: $(head -2 none.txt)"
run twice --algo Python "$S/counter.py" Algo one --algo Python "$S/counter.py" Algo two
[ "$RC" -eq 0 ] && grep -qx "one count 1" twice.out && grep -qx "two count 1" twice.out ||
  fail "segments share module globals: $(cat twice.out)"

# 6. Errors, with their exact texts.
run no_script --algo Python
expect_err no_script 1 "Python: missing script file"
run missing --algo Python "$WORK/none.py"
expect_err missing 1 "Python: Failed to open script file $WORK/none.py, No such file or directory"
grep -qxF "Python: Error loading script file" missing.err || fail "missing: no loading error"
run not_callable --algo Python "$S/not_callable.py"
expect_err not_callable 1 "Python: Algo is not callable"
run top_exit --algo Python "$S/toplevel_exit.py"
expect_err top_exit 1 "Python: Error loading script file"
! grep -q Traceback top_exit.err || fail "a module-level sys.exit prints a traceback"
run bad_option --algo Python -x "$S/order.py"
expect_err bad_option 1 "Python: unknown option"
run init_raise --algo Python "$S/failing.py" Algo init
expect_err init_raise 1 "Python: Error loading script file"
grep -q "ValueError: cannot start" init_raise.err || fail "constructor error not printed"
run hook_raise --algo Python "$S/failing.py" Algo raise
expect_err hook_raise 255 "Python: python execution error"
grep -q "ValueError: open failed" hook_raise.err || fail "hook error has no traceback"
# Engines failing at once on four threads: each traceback comes out whole,
# not interleaved with another's.
run steps -t 4 -r "$REF" -i "$BAM" --algo Python "$S/failing.py" Algo steps
expect_err steps 255 "Python: python execution error"
n=$(grep -c "^ValueError: step failed on" steps.err)
[ "$n" -ge 2 ] || fail "steps: $n tracebacks, not several at once: $(tail -5 steps.err)"
[ "$(grep -cx "Traceback (most recent call last):" steps.err)" = "$n" ] ||
  fail "steps: traceback headers broken: $(head -c 1500 steps.err)"
[ "$(grep -cE "^ValueError: step failed on chr[123] at [0-9]+, a message long enough to be written in pieces$" steps.err)" = "$n" ] ||
  fail "steps: tracebacks interleaved: $(head -c 1500 steps.err)"
[ "$(grep -cE '^  File ".*failing.py", line [0-9]+, in _(one|two|three|four)$' steps.err)" = $((n * 4)) ] ||
  fail "steps: frames of the tracebacks broken: $(head -c 1500 steps.err)"
run hook_exit --algo Python "$S/failing.py" Algo exit
expect_err hook_exit 255 "Python: python execution error"
! grep -q Traceback hook_exit.err || fail "SystemExit in a hook prints a traceback"
# A file the script opens for writing under one of its arguments is one of
# the run's outputs: a failing run leaves what was there, a run that
# succeeds replaces it, and no temporary is left either way.
echo earlier >out.txt
run out_raise --algo Python "$S/writes_output.py" Algo out.txt raise
expect_err out_raise 255 "Python: python execution error"
[ "$(cat out.txt)" = earlier ] || fail "a failing script's output replaced the earlier file: $(cat out.txt)"
run out_ok --algo Python "$S/writes_output.py" Algo out.txt ok
[ "$RC" -eq 0 ] || fail "out_ok: status $RC"
[ "$(cat out.txt)" = new ] || fail "the script's output was not put in place: $(cat out.txt)"
[ -z "$(find . -maxdepth 1 -name '.qvtmp-*')" ] || fail "temporaries left: $(find . -name '.qvtmp-*')"
run help --help --algo Python
printf '%s\n' "Usage for Python:" "  driver -r reference.fasta [driver_options] \\" \
  "         --algo Python script.py [class [args]]" "Options for Python:" | cmp -s - help.err ||
  fail "help text: $(cat help.err)"

finish
