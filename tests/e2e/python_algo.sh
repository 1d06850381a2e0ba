#!/usr/bin/env bash
# The Python algorithm end to end: the life points of a run with and without
# traversal, per-window coverage equal to samtools depth at 1 and 8 threads,
# reads, aux fields, read groups and reference bases against pysam and
# samtools, the module's refusals, read margins and advance, separate
# interpreters per segment, the load and execution errors, and what a
# script may do to its arguments and its process.
# As root the whole script runs in a private mount namespace over a copy of
# /dev: a fault that removes or replaces /dev/stdout (a script's argument)
# then changes nothing of the machine's. Those rows are skipped without it.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
if ! private_mounts "$@"; then
  echo "note: no private mount namespace here: the rows that could remove /dev/stdout are skipped" >&2
fi
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
REF=$T/ref.fa
BAM=$T/reads.bam
S=${QV_SRC:?}/tests/data/python
PY=/usr/bin/python3
e2e_init python_algo "$D"
cd "$WORK" || exit 1
if [ -n "$PRIVATE_NS" ]; then
  # The copy is what this namespace sees as /dev; the machine's stays as it is.
  mkdir devcopy && mount -t tmpfs -o mode=755 qvdev devcopy && cp -a /dev/. devcopy/ &&
    mount --bind devcopy /dev || { echo "cannot make a private /dev" >&2; exit 1; }
  trap 'umount -l /dev; umount -l "$WORK/devcopy"; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
fi
# The interpreter's own allocator hides heap faults from the sanitizer.
export PYTHONMALLOC=malloc

# left: what a run left of its own beside the files here and in out/ (its
# temporaries, the earlier files it keeps aside while it runs).
left() { find . out -maxdepth 1 \( -name '.qvtmp-*' -o -name '.qvkeep-*' \) 2>/dev/null; }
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
expect_err top_exit 1 "the script called sys.exit(3) at module level; a script the driver loads must not exit"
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
expect_err hook_exit 255 "the script called sys.exit(5) in open(); return instead"
! grep -q Traceback hook_exit.err || fail "SystemExit in a hook prints a traceback"
# A file the script opens for writing under one of its arguments is one of
# the run's outputs: a failing run leaves what was there, a run that
# succeeds replaces it, and nothing of the run's (a temporary, the earlier
# file kept aside) is left either way.
echo earlier >out.txt
run out_raise --algo Python "$S/writes_output.py" Algo out.txt raise
expect_err out_raise 255 "Python: python execution error"
[ "$(cat out.txt)" = earlier ] || fail "a failing script's output replaced the earlier file: $(cat out.txt)"
run out_ok --algo Python "$S/writes_output.py" Algo out.txt ok
[ "$RC" -eq 0 ] || fail "out_ok: status $RC"
[ "$(cat out.txt)" = new ] || fail "the script's output was not put in place: $(cat out.txt)"
[ -z "$(left)" ] || fail "out_raise, out_ok: left $(left)"

# 7. An argument the script writes is an output like any other: one that
# another algorithm (or another Python segment) writes, spelled alike or
# not, is refused when the script opens it: status 1 while the algorithms
# are built, 255 later; the refusal names the other algorithm, once; the
# earlier file stays and nothing is left beside it. The refusal of an
# algorithm's own set-up keeps its lines. name | status | the line (after
# "Python: " when the script is refused) | driver words (A: the script
# writing its argument).
A="$S/arg_files.py Algo"
IV=(-r "$REF" -i "$BAM" --interval chr1:1-20000)
ANOTHER="is already an output of this run"
CLASHES=(
  "stat_then_py|255|e.txt $ANOTHER (AlignmentStat)|${IV[*]} --algo AlignmentStat e.txt --algo Python $A e.txt write close"
  "py_then_stat|255|e.txt $ANOTHER (AlignmentStat)|${IV[*]} --algo Python $A e.txt write close --algo AlignmentStat e.txt"
  "stat_then_init|1|e.txt $ANOTHER (AlignmentStat)|${IV[*]} --algo AlignmentStat e.txt --algo Python $A e.txt write init"
  "init_then_stat|1||${IV[*]} --algo Python $A e.txt write init --algo AlignmentStat e.txt"
  "two_scripts|255|e.txt $ANOTHER (Python)|--algo Python $A e.txt write run one --algo Python $A e.txt write run two"
  "spellings|255|./out/e.txt $ANOTHER (Python)|--algo Python $A out/e.txt write run one --algo Python $A ./out/e.txt write close two"
  "spellings_init|1|./out/e.txt $ANOTHER (Python)|--algo Python $A out/e.txt write init one --algo Python $A ./out/e.txt write init two"
  "stdout|255|- $ANOTHER (AlignmentStat)|${IV[*]} --algo AlignmentStat - --algo Python $A - write close"
  "stdout_init|1|/dev/stdout $ANOTHER (AlignmentStat)|${IV[*]} --algo AlignmentStat - --algo Python $A /dev/stdout write init"
)
mkdir -p out
for row in "${CLASHES[@]}"; do
  IFS='|' read -r name status line words <<<"$row"
  echo earlier >e.txt && echo earlier >out/e.txt
  # shellcheck disable=SC2086
  run "clash_$name" $words
  [ "$RC" -eq "$status" ] || fail "clash_$name: status $RC, expected $status: $(tail -3 "clash_$name.err")"
  if [ -n "$line" ]; then
    expect_err "clash_$name" "$status" "Python: $line: give each output its own file"
    [ "$(grep -c "$ANOTHER" "clash_$name.err")" = 1 ] || fail "clash_$name: not said once: $(cat "clash_$name.err")"
  else
    expect_err "clash_$name" "$status" "Error: AlignmentStat: e.txt $ANOTHER (Python): give each output its own file"
  fi
  [ "$(cat e.txt out/e.txt)" = "$(printf 'earlier\nearlier')" ] ||
    fail "clash_$name: written over: $(cat e.txt out/e.txt)"
  [ -z "$(left)" ] && [ ! -e ./- ] || fail "clash_$name: left $(left) $(ls ./- 2>/dev/null)"
done
# The same script reopening its own argument, under another spelling too,
# writes the one file.
run own_reopen --algo Python "$S/writes_output.py" Algo ./out/own.txt ok
[ "$RC" -eq 0 ] && [ "$(cat out/own.txt)" = new ] || fail "own_reopen: status $RC: $(tail -3 own_reopen.err)"

# 8. shutil.copy and copy2 into an argument: the mode, times and extended
# attributes go to the file, so it gets the source's mode, new or replaced
# (as outside the driver), and a run that fails leaves the earlier file's
# bytes and mode alone.
printf 'source\n' >src.txt && chmod 0640 src.txt
rm -f new.txt
run copy_new --algo Python $A new.txt copy run src.txt
[ "$RC" -eq 0 ] || fail "copy_new: status $RC: $(tail -3 copy_new.err)"
cmp -s src.txt new.txt && [ "$(stat -c %a new.txt)" = 640 ] || fail "copy_new: $(stat -c %a new.txt 2>&1)"
for end in fail ok; do
  printf 'earlier\n' >old.txt && chmod 0600 old.txt
  run "over_$end" --algo Python $A old.txt copy run src.txt $end
  if [ $end = ok ]; then
    [ "$RC" -eq 0 ] && cmp -s src.txt old.txt || fail "over_ok: status $RC: $(tail -3 over_ok.err)"
  else
    expect_err over_fail 255 "Python: python execution error"
    [ "$(cat old.txt)" = earlier ] || fail "over_fail: the earlier file is now $(cat old.txt)"
  fi
  [ $end = ok ] && want=640 || want=600
  [ "$(stat -c %a old.txt)" = $want ] || fail "over_$end: the file's mode is $(stat -c %a old.txt), not $want"
done
if $PY -c 'import os, sys; os.setxattr(sys.argv[1], "user.qv", b"1")' src.txt 2>/dev/null; then
  touch -d '2001-02-03 04:05:06' src.txt
  rm -f new2.txt
  run copy2_new --algo Python $A new2.txt copy2 run src.txt
  [ "$RC" -eq 0 ] || fail "copy2_new: status $RC: $(tail -3 copy2_new.err)"
  $PY -c 'import os, sys; sys.exit(os.getxattr(sys.argv[1], "user.qv") != b"1")' new2.txt &&
    [ "$(stat -c %Y new2.txt)" = "$(stat -c %Y src.txt)" ] || fail "copy2_new: attributes or times not copied"
  printf 'earlier\n' >old.txt && chmod 0600 old.txt
  touch -d '2011-02-03 04:05:06' old.txt
  before=$(stat -c %a:%Y old.txt)
  run copy2_fail --algo Python $A old.txt copy2 run src.txt fail
  expect_err copy2_fail 255 "Python: python execution error"
  $PY -c 'import os, sys; sys.exit("user.qv" in os.listxattr(sys.argv[1]))' old.txt &&
    [ "$(stat -c %a:%Y old.txt)" = "$before" ] || fail "copy2_fail: the earlier file changed: $(stat -c %a:%Y old.txt)"
else
  echo "note: no user extended attributes here; the copy2 rows are skipped" >&2
fi
[ -z "$(left)" ] || fail "copies: left $(left)"

# 9. A script cannot end or replace the driver's process: os._exit,
# os.abort and the exec family raise and fail the run (caught or not), with
# nothing put in place or left behind; a child it forks exits as usual;
# sys.exit says where it was called.
# name | status | words | a line of the errors
EXITS=(
  "exit|255|out.txt exit run|the script called os._exit(0) in run(); return instead"
  "exit_caught|255|out.txt exit-caught close|the script called os._exit(0) in close(); return instead"
  "abort|255|out.txt abort run|the script called os.abort() in run(); return instead"
  "sysexit_run|255|out.txt sysexit run 0|the script called sys.exit(0) in run(); return instead"
  "sysexit_init|1|out.txt sysexit init 4|the script called sys.exit(4) in __init__(); return instead"
  "execv|255|out.txt execv close|the script called os.execv('/bin/true') in close(); return instead"
  "execvp|255|out.txt execvp run|the script called os.execvp('true') in run(); return instead"
  "posix_execve|255|out.txt posix-execve run|the script called posix.execve('/bin/true') in run(); return instead"
)
for row in "${EXITS[@]}"; do
  IFS='|' read -r name status words line <<<"$row"
  echo earlier >out.txt
  # shellcheck disable=SC2086
  run "end_$name" --algo Python $A $words
  expect_err "end_$name" "$status" "$line"
  [ "$status" = 1 ] && first="Python: Error loading script file" || first="Python: python execution error"
  expect_err "end_$name" "$status" "$first"
  [ "$(cat out.txt)" = earlier ] || fail "end_$name: out.txt is now $(cat out.txt)"
  [ -z "$(left)" ] || fail "end_$name: left $(left)"
done
run child --algo Python $A out.txt fork run
[ "$RC" -eq 0 ] && [ "$(cat out.txt)" = "child 7" ] || fail "child: status $RC, $(cat out.txt): $(tail -3 child.err)"

# 10. With standard output one of the run's outputs (the script's own
# argument, or another algorithm's output before or after the script), the
# script's prints go to standard error: the stream holds only what is
# written to it.
PRINTS=("print at module level" "print in __init__" "sys.stdout in open" "print in close")
prints_aside() {  # NAME [PRINT...]: every print on standard error, none on standard output
  local name=$1 p
  shift
  for p in "${PRINTS[@]}" "$@"; do
    grep -qxF "$p" "$name.err" || fail "$name: '$p' is not on standard error: $(tail -3 "$name.err")"
  done
  ! grep -aq "print\|sys.stdout" "$name.out" || fail "$name: prints on standard output"
}
# A script's "-" and descriptor names are the driver's own descriptors:
# written through a duplicate (a ">>" keeps what its file held; no file "-"
# is made), in a run that fails as well.
printf 'PREVIOUS LOG LINE\n' >stream_own.out
timeout "${RUN_TIMEOUT:-120}" "$D" --algo Python "$S/stream.py" Algo /dev/stdout >>stream_own.out 2>stream_own.err </dev/null
RC=$?
[ "$RC" -eq 0 ] && [ "$(cat stream_own.out)" = "$(printf 'PREVIOUS LOG LINE\nline 1\nline 2')" ] ||
  fail "stream_own: status $RC, standard output: $(head -5 stream_own.out)"
prints_aside stream_own "print in run"
run stream_dash --algo Python "$S/stream.py" Algo -
[ "$RC" -eq 0 ] && [ "$(cat stream_dash.out)" = "$(printf 'line 1\nline 2')" ] && [ ! -e ./- ] ||
  fail "stream_dash: status $RC, standard output: $(head -5 stream_dash.out) $(ls ./- 2>/dev/null)"
prints_aside stream_dash "print in run"
run stream_dash_fail --algo Python "$S/writes_output.py" Algo - raise
expect_err stream_dash_fail 255 "Python: python execution error"
[ "$(cat stream_dash_fail.out)" = new ] && [ ! -e ./- ] ||
  fail "stream_dash_fail: standard output: $(head -5 stream_dash_fail.out) $(ls ./- 2>/dev/null)"
# A descriptor an argument names that was not open when the run started
# would be one of the driver's own files by the time the script writes it
# (here ReadWriter's): refused when the script is loaded, before any work,
# nothing written. One the shell opened for the run is written, or read (a
# process substitution), through the copy kept then.
run stream_closed "${IV[@]}" --algo ReadWriter a.bam --algo Python "$S/stream.py" Algo /dev/fd/5 5>&-
expect_err stream_closed 1 "Python: /dev/fd/5 is an argument of the script: descriptor 5 was not open when the run started"
! grep -q '^sw version' stream_closed.err && [ ! -e a.bam ] && [ -z "$(left)" ] ||
  fail "stream_closed: work began or files were made: $(ls a.bam 2>/dev/null) $(left)"
run stream_fd3 --algo Python "$S/stream.py" Algo /dev/fd/3 3>fd3.txt
[ "$RC" -eq 0 ] && [ "$(cat fd3.txt)" = "$(printf 'line 1\nline 2')" ] ||
  fail "stream_fd3: status $RC, the file holds $(head -c 100 fd3.txt): $(tail -3 stream_fd3.err)"
run stream_read --algo Python "$S/arg_calls.py" Algo ok read <(echo from a pipe)
[ "$RC" -eq 0 ] && grep -qx "read /dev/fd/[0-9]* from a pipe" stream_read.err ||
  fail "stream_read: status $RC: $(tail -3 stream_read.err)"
run stream_file "${IV[@]}" --algo ReadWriter rw.bam
[ "$RC" -eq 0 ] || fail "stream_file: status $RC: $(tail -3 stream_file.err)"
for order in before after; do
  if [ $order = before ]; then
    run stream_$order "${IV[@]}" --algo Python "$S/stream.py" Algo x.txt --algo ReadWriter /dev/stdout
  else
    run stream_$order "${IV[@]}" --algo ReadWriter /dev/stdout --algo Python "$S/stream.py" Algo x.txt
  fi
  [ "$RC" -eq 0 ] || fail "stream_$order: status $RC: $(tail -3 stream_$order.err)"
  [ "$(samtools view -c stream_$order.out 2>&1)" = "$(samtools view -c rw.bam)" ] ||
    fail "stream_$order: $(samtools view -c stream_$order.out 2>&1) reads on standard output, $(samtools view -c rw.bam) in the file"
  prints_aside stream_$order "print in engine"
done
# With standard output closed (a service's, a cron job's) prints write
# nowhere, as in Python started so: the run ends 0 with no traceback, its
# argument in place.
cat >closed_out.py <<'EOF'
print("print at module level")


class Algo:
    def __init__(self, ctx, out):
        self.out = out
        print("print in __init__")

    def open(self):
        print("print in open")

    def run(self):
        print("print in run")
        with open(self.out, "w") as f:
            f.write("written\n")

    def close(self):
        print("print in close")
EOF
timeout "${RUN_TIMEOUT:-120}" "$D" --algo Python closed_out.py Algo closed_out.txt >&- 2>closed_out.err </dev/null
RC=$?
[ "$RC" -eq 0 ] && ! grep -q Traceback closed_out.err && [ "$(cat closed_out.txt)" = written ] && [ -z "$(left)" ] ||
  fail "closed_out: status $RC, the argument holds $(head -c 40 closed_out.txt 2>&1), left $(left): $(grep -Ev '^ |^cmdline: ' closed_out.err | head -3 | tr '\n' ' ')"

# A standard descriptor closed when the run started is /dev/null for the
# run, so no input takes its number: with a reference and reads, under >&-
# a script that prints in every method ends 0 with its output and no
# traceback, and under 2>&- so does coverage.py, whose engines write to
# sys.stderr. An output "-" there is still refused. The inputs are the
# rows' own copies: a file put at the closed number would be one of them.
mkdir cs && cp "$REF" "$REF.fai" "$BAM" "$BAM.bai" cs/ || fail "closed streams: set-up"
CS=(-t 2 -r cs/ref.fa -i cs/reads.bam --shard chr1:1-20000)
cat >closed_reads.py <<'EOF'
import sys


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx
        print("print in engine")

    def start(self):
        self.n = 0

    def step(self, begin, end):
        self.n += len(self.ctx.fetch_reads(begin, end))

    def stop(self):
        print("print in stop")
        return self.n


class Algo:
    def __init__(self, ctx, out):
        self.out = out
        self.n = 0
        print("print in __init__")

    def open(self):
        print("print in open")

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, n):
        self.n += n

    def close(self):
        print("print in close")
        sys.stdout.flush()
        with open(self.out, "w") as f:
            f.write("%d\n" % self.n)
EOF
awk '$1 == "chr1" && $2 <= 20000' depth.txt >cs_depth.txt
timeout "${RUN_TIMEOUT:-120}" "$D" "${CS[@]}" --algo Python closed_reads.py Algo cs_reads.txt >&- 2>cs_reads.err </dev/null
RC=$?
[ "$RC" -eq 0 ] && ! grep -q Traceback cs_reads.err && [ "$(cat cs_reads.txt)" -gt 0 ] ||
  fail "closed stdout, reads: status $RC, counted $(head -c 40 cs_reads.txt 2>&1): $(grep -Ev '^ |^cmdline: ' cs_reads.err | head -3 | tr '\n' ' ')"
timeout "${RUN_TIMEOUT:-120}" "$D" "${CS[@]}" --algo Python "$S/coverage.py" Algo cs_cov.txt >cs_cov.out 2>&- </dev/null
RC=$?
[ "$RC" -eq 0 ] && cmp -s cs_cov.txt cs_depth.txt ||
  fail "closed stderr, coverage.py: status $RC, $(wc -l <cs_cov.txt 2>&1) lines, samtools depth $(wc -l <cs_depth.txt)"
timeout "${RUN_TIMEOUT:-120}" "$D" "${CS[@]}" --algo Python closed_reads.py Algo - >&- 2>cs_dash.err </dev/null
RC=$?
[ "$RC" -ne 0 ] && grep -qF "descriptor 1 was not open when the run started" cs_dash.err ||
  fail "closed stdout, output -: status $RC: $(grep -Ev '^ |^cmdline: ' cs_dash.err | tail -3 | tr '\n' ' ')"
for f in ref.fa ref.fa.fai reads.bam reads.bam.bai; do
  cmp -s "cs/$f" "$(dirname "$REF")/$f" || fail "closed streams: the input $f changed"
done

# 11. What a script does to an argument acts on the file at its name, as in
# plain Python; one driver run makes every call of the table, once failing
# and once succeeding. Over earlier files with mode 0640 and a user
# attribute, a run that fails leaves each file's bytes, mode and attribute
# alone; one that succeeds leaves what the script made: a file written over
# (open, os.open, FileIO, truncate, append) is the same file with its mode
# and attribute, one made after a removal or renamed onto the name has its
# own (the umask's mode, no attribute), and a chmod by name or through the
# file sets the mode; a data file's earlier index goes when the data is
# written, replaced or removed. Every name of a call does the same
# (posix.unlink is os.unlink, _io.open and io.FileIO are open()). An
# argument removed is missing for the script until written again. A name
# relative to a dir_fd that reaches an argument is that argument (its chmod
# is the argument's). Moving away an argument whose name still holds its
# earlier file is refused; renaming it onto itself leaves it (OSError,
# errno EBUSY). A link, folder, FIFO or node is never made at an argument,
# there or not (refused with the rule: FileExistsError where a file stands,
# PermissionError where none). A refusal is OSError(errno, sentence), so it
# prints as "[Errno N] sentence". Every call that forks is refused naming
# the call the script made; the children of os.system, os.posix_spawn,
# subprocess and os.popen start with SIGPIPE at its default action and the
# signals that stop a run and SIGCHLD unblocked.
# call | argument | the script's line | after a run that succeeds:
# [bytes, "/" for a line end] mode attribute, or "-" when absent
# [| "-": absent before the run, else the earlier file].
NOTFILE="is an argument of the script: a file this run writes, never a link, folder, FIFO or device node"
FORK="is refused: a forked child of the driver's embedded interpreter cannot run; start programs with subprocess or os.posix_spawn"
# The mode of a file made anew, as Python's open() and pathlib's touch() make it.
NEW=$(printf '%o' $((0666 & ~0$(umask))))
CALLS=(
  "remove|r.txt|False|-"
  "remove-write|w.txt|(False, True)|[new/] $NEW 0"
  "remove-touch|h.txt|0|[] $NEW 0"
  "truncate|t.txt|0|[] 640 1"
  "replace|p.txt|part|[part/] 644 0"
  "rename-away|m.txt|OSError [Errno 16] Python: m.txt is an argument of the script: it may be written, replaced or removed, not moved away: copy it, then remove it|[earlier/] 640 1"
  "os-open|o.txt|osopen|[osopen/] 640 1"
  "dir-fd|d.txt|None|[earlier/more/] 600 1"
  "append|a.txt|b'1'|[earlier/more/] 640 1"
  "append-removexattr|x.txt|[]|[earlier/more/] 640 0"
  "remove|v.vcf.gz|False|-"
  "fileio|fi.txt|(True, 'fileio')|[fileio/] 640 1"
  "fileio|fi.vcf.gz|(True, 'fileio')|[fileio/] 640 1"
  "io-open|io.txt|ioopen|[ioopen/] 640 1"
  "io-open|io.vcf.gz|ioopen|[ioopen/] 640 1"
  "posix-unlink|pu.txt|False|-"
  "posix-unlink|pu.vcf.gz|False|-"
  "posix-truncate|pt.txt|0|[] 640 1"
  "posix-truncate|pt.vcf.gz|0|[] 640 1"
  "posix-open|po.txt|posixopen|[posixopen/] 640 1"
  "posix-open|po.vcf.gz|posixopen|[posixopen/] 640 1"
  "link|l.txt|PermissionError [Errno 1] Python: l.txt $NOTFILE|-|-"
  "symlink|y.txt|PermissionError [Errno 1] Python: y.txt $NOTFILE|-|-"
  "mkdir|k.txt|PermissionError [Errno 1] Python: k.txt $NOTFILE|-|-"
  "mkfifo|f.txt|PermissionError [Errno 1] Python: f.txt $NOTFILE|-|-"
  "mknod|n.txt|PermissionError [Errno 1] Python: n.txt $NOTFILE|-|-"
  "link|l2.txt|FileExistsError [Errno 17] Python: l2.txt $NOTFILE|[earlier/] 640 1"
  "symlink|y2.txt|FileExistsError [Errno 17] Python: y2.txt $NOTFILE|[earlier/] 640 1"
  "mkdir|k2.txt|FileExistsError [Errno 17] Python: k2.txt $NOTFILE|[earlier/] 640 1"
  "mkfifo|f2.txt|FileExistsError [Errno 17] Python: f2.txt $NOTFILE|[earlier/] 640 1"
  "rename-self|s.txt|earlier|[earlier/] 640 1"
  "chmod|c.txt|0o600|[earlier/] 600 1"
  "chmod-write|cw.txt|0o600|[chmod/] 600 1"
  "posix-chmod|pc.txt|0o600|[earlier/] 600 1"
  "fchmod|fc.txt|0o600|[fchmod/] 600 1"
  "fork|fk.txt|OSError Python: os.fork() $FORK|[earlier/] 640 1"
  "posix-fork|fk.txt|OSError Python: posix.fork() $FORK|[earlier/] 640 1"
  "forkpty|fk.txt|OSError Python: os.forkpty() $FORK|[earlier/] 640 1"
  "pty-fork|fk.txt|OSError Python: pty.fork() $FORK|[earlier/] 640 1"
  "spawnv|fk.txt|OSError Python: os.spawnv() $FORK|[earlier/] 640 1"
  "spawnlp|fk.txt|OSError Python: os.spawnlp() $FORK|[earlier/] 640 1"
  "mp-fork|fk.txt|OSError Python: multiprocessing's fork start method is refused: a forked child of the driver's embedded interpreter cannot run; use the spawn start method (multiprocessing.get_context(\"spawn\"))|[earlier/] 640 1"
  "system|fk.txt|0|[earlier/] 640 1"
  "posix-spawn|fk.txt|0|[earlier/] 640 1"
  "subprocess|fk.txt|0|[earlier/] 640 1"
  "subprocess-spawn|fk.txt|0|[earlier/] 640 1"
  "popen|fk.txt|0|[earlier/] 640 1"
)
# state FILE...: "FILE [BYTES] MODE ATTRIBUTE" per file, "FILE -" when absent,
# "FILE not a file" for anything else (never opened: a FIFO would block).
state() {
  $PY -c 'import os, sys
for f in sys.argv[1:]:
    if not os.path.lexists(f):
        print(f, "-")
        continue
    if os.path.islink(f) or not os.path.isfile(f):
        print(f, "not a file")
        continue
    with open(f) as h:
        text = h.read().replace("\n", "/")
    print(f, "[%s]" % text, "%o" % (os.stat(f).st_mode & 0o777), int("user.qv" in os.listxattr(f)))' "$@"
}
if $PY -c 'import os, sys; os.setxattr(sys.argv[1], "user.qv", b"1")' src.txt 2>/dev/null; then
  words=() files=() earlier=() absent=() lines=() kept=() done_=()
  for row in "${CALLS[@]}"; do
    IFS='|' read -r call file line after before <<<"$row"
    words+=("$call" "$file") files+=("$file") lines+=("$call $file $line")
    if [ "$before" = - ]; then
      absent+=("$file") kept+=("$file -")
    else
      earlier+=("$file") kept+=("$file [earlier/] 640 1")
    fi
    done_+=("$file $after")
    # A variant file's index: kept unless its data was replaced or removed.
    case $file in *.vcf.gz)
      earlier+=("$file.tbi") files+=("$file.tbi") kept+=("$file.tbi [earlier/] 640 1")
      [ "$after" = "[earlier/] 640 1" ] && done_+=("$file.tbi [earlier/] 640 1") || done_+=("$file.tbi -")
      ;;
    esac
  done
  for end in fail ok; do
    rm -rf -- "${absent[@]}"
    $PY -c 'import os, sys
for f in sys.argv[1:]:
    with open(f, "w") as h:
        h.write("earlier\n")
    os.chmod(f, 0o640)
    os.setxattr(f, "user.qv", b"1")' "${earlier[@]}"
    run "calls_$end" --algo Python "$S/arg_calls.py" Algo $end "${words[@]}"
    if [ $end = ok ]; then
      [ "$RC" -eq 0 ] || fail "calls_ok: status $RC: $(tail -3 calls_ok.err)"
      printf '%s\n' "${done_[@]}" >want.txt
    else
      expect_err calls_fail 255 "Python: python execution error"
      printf '%s\n' "${kept[@]}" >want.txt
    fi
    for l in "${lines[@]}"; do grep -qxF -- "$l" "calls_$end.err" || fail "calls_$end: no line '$l'"; done
    state "${files[@]}" | diff want.txt - >&2 || fail "calls_$end: the arguments differ from the expected (diff above)"
    [ -z "$(left)" ] && [ ! -e m.txt.moved ] || fail "calls_$end: left $(left) $(ls m.txt.moved 2>/dev/null)"
  done
else
  echo "note: no user extended attributes here; the call table is skipped" >&2
fi

# A removed argument that is a symbolic link: a run that succeeds removes
# the link and the index beside it, never the file it names nor that file's
# index; a run that fails leaves all of them.
for end in fail ok; do
  rm -rf lk && mkdir -p lk/there
  echo target >lk/there/t.vcf.gz && echo "target's index" >lk/there/t.vcf.gz.tbi
  echo "link's index" >lk/l.vcf.gz.tbi && ln -s there/t.vcf.gz lk/l.vcf.gz
  run "link_$end" --algo Python "$S/arg_calls.py" Algo $end remove lk/l.vcf.gz
  if [ $end = ok ]; then
    [ "$RC" -eq 0 ] || fail "link_ok: status $RC: $(tail -3 link_ok.err)"
    [ ! -L lk/l.vcf.gz ] && [ ! -e lk/l.vcf.gz.tbi ] || fail "link_ok: the link or its index is left: $(ls -A lk)"
  else
    expect_err link_fail 255 "Python: python execution error"
    [ "$(readlink lk/l.vcf.gz)" = there/t.vcf.gz ] && [ "$(cat lk/l.vcf.gz.tbi)" = "link's index" ] ||
      fail "link_fail: the link or its index changed: $(ls -lA lk)"
  fi
  [ "$(cat lk/there/t.vcf.gz)" = target ] && [ "$(cat lk/there/t.vcf.gz.tbi)" = "target's index" ] &&
    [ "$(ls -A lk/there)" = "$(printf 't.vcf.gz\nt.vcf.gz.tbi')" ] ||
    fail "link_$end: the file the link names or its index changed: $(ls -lA lk/there)"
  [ -z "$(find lk -name '.qvtmp-*' -o -name '.qvkeep-*')" ] ||
    fail "link_$end: left $(find lk -name '.qvtmp-*' -o -name '.qvkeep-*')"
done

# 12. An argument that names a descriptor is the stream the shell gave the
# run: the script writes it, and every call that would remove, truncate,
# replace or change it (by its name, or through a descriptor of its file)
# raises OSError, in a run that fails as in one that succeeds: the log it is
# appended to keeps its line and its mode, no file "-" is made, and
# /dev/stdout stays the link it is. Removing or replacing /dev/stdout is
# tried only in a private /dev (see the top).
STREAM="is an argument of the script that names a stream: it can be written, not removed, truncated, replaced or changed"
for name in /dev/stdout -; do
  calls=(truncate ftruncate chmod fchmod-stream)
  [ "$name" = - ] || [ -n "$PRIVATE_NS" ] && calls+=(os-remove replace)
  words=()
  for c in "${calls[@]}"; do words+=("$c" "$name"); done
  for end in fail ok; do
    ctx="stream $name $end"
    printf 'PREVIOUS LOG LINE\n' >log.txt && chmod 640 log.txt
    timeout "${RUN_TIMEOUT:-120}" "$D" --algo Python "$S/arg_calls.py" Algo $end write-line "$name" "${words[@]}" \
      >>log.txt 2>stream.err </dev/null
    RC=$?
    [ $end = ok ] && want=0 || want=255
    [ $RC = $want ] || fail "$ctx: status $RC, expected $want: $(tail -3 stream.err)"
    for c in "${calls[@]}"; do
      grep -qxF -- "$c $name OSError Python: $name $STREAM" stream.err || fail "$ctx: no refusal of $c"
    done
    [ "$(cat log.txt)" = "$(printf 'PREVIOUS LOG LINE\nwritten')" ] && [ "$(stat -c %a log.txt)" = 640 ] ||
      fail "$ctx: the log is now $(stat -c %a log.txt): $(head -c 200 log.txt)"
    [ ! -e ./- ] && [ "$(readlink /dev/stdout)" = /proc/self/fd/1 ] ||
      fail "$ctx: ./- made or /dev/stdout changed: $(ls -ld -- ./- /dev/stdout 2>&1)"
    rm -f ./*.part
  done
done

# An argument that leads to a FIFO, socket or device is written as it is,
# and the same calls are refused on it: the script's own FIFO (held open
# for reading here, so its writes never wait) and, in a private /dev only,
# /dev/null, which a root run would otherwise remove or narrow to root.
mkfifo -m 640 dev.fifo && exec 3<>dev.fifo || fail "cannot make a FIFO here"
names=(dev.fifo)
[ -n "$PRIVATE_NS" ] && names+=(/dev/null)
for name in "${names[@]}"; do
  calls=(truncate chmod fchmod-stream os-remove replace)
  words=()
  for c in "${calls[@]}"; do words+=("$c" "$name"); done
  for end in fail ok; do
    ctx="device $name $end"
    before=$(stat -L -c '%F %a %t,%T' "$name")
    timeout "${RUN_TIMEOUT:-120}" "$D" --algo Python "$S/arg_calls.py" Algo $end "${words[@]}" write-line "$name" \
      2>device.err </dev/null
    RC=$?
    [ $end = ok ] && want=0 || want=255
    [ $RC = $want ] || fail "$ctx: status $RC, expected $want: $(tail -3 device.err)"
    for c in "${calls[@]}"; do
      grep -qxF -- "$c $name OSError Python: $name $STREAM" device.err || fail "$ctx: no refusal of $c"
    done
    [ "$(stat -L -c '%F %a %t,%T' "$name" 2>&1)" = "$before" ] ||
      fail "$ctx: $name was '$before', now: $(ls -ld "$name" 2>&1)"
    rm -f ./*.part
  done
done
[ "$(timeout 5 head -c 16 <&3)" = "$(printf 'written\nwritten')" ] || fail "device: the FIFO's reader did not get both lines"
exec 3<&-

# 13. A script's argument in a shared folder is held to what stood at its
# name when the script was loaded: a file another user makes there
# afterwards, before the script opens the argument, is never written, and
# the run fails even when the script catches the refusal. Run as a plain
# user (uid 1000) in a root-owned 1777 folder, the other user uid 65534;
# the script waits for the row's gate file once it is running.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  RUNNER=(setpriv --reuid=1000 --regid=1000 --clear-groups)
  NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 755 "$WORK"
  mkdir -m 755 pu && cp "$S/gated.py" pu/ && mkdir -m 700 pu/home && chown 1000:1000 pu/home || fail "late: set-up"
  DU=$D
  "${RUNNER[@]}" sh -c 'test -r "$1" && test -x "$1"' sh "$D" || { cp "$D" pu/driver && DU=$WORK/pu/driver; }
  chmod -R a+rX pu/gated.py "$DU"
  for how in plain catch; do
    ctx="late plant, $how"
    rm -rf sticky gate && mkdir -m 1777 sticky
    TMPDIR=$WORK/pu/home "${RUNNER[@]}" "$DU" --algo Python pu/gated.py Algo sticky/out.txt "$WORK/gate" $how \
      >late.out 2>late.err </dev/null &
    pid=$!
    for _ in $(seq 1 6000); do
      grep -qx ready late.err && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.01
    done
    grep -qx ready late.err || fail "$ctx: the script did not start: $(tail -3 late.err)"
    "${NOBODY[@]}" sh -c 'umask 0; : >sticky/out.txt' || fail "$ctx: the plant failed"
    touch gate
    wait $pid
    RC=$?
    expect_err late 255 "Python: sticky/out.txt is a file another user made there during the run: not written (write to a folder only you can write)"
    [ ! -s sticky/out.txt ] && [ "$(stat -c %u sticky/out.txt)" = 65534 ] && [ "$(ls -A sticky)" = out.txt ] ||
      fail "$ctx: the planted file was written: $(ls -lA sticky)"
  done
  # Another user's FIFO there before the run is never opened, and the run
  # fails whatever the script catches.
  for how in plain catch; do
    ctx="FIFO of another user's, $how"
    rm -rf sticky && mkdir -m 1777 sticky && touch gate
    "${NOBODY[@]}" mkfifo -m 0622 sticky/out.txt || fail "$ctx: the plant failed"
    TMPDIR=$WORK/pu/home timeout -k 5 60 "${RUNNER[@]}" "$DU" --algo Python pu/gated.py Algo sticky/out.txt \
      "$WORK/gate" $how >late.out 2>late.err </dev/null
    RC=$?
    expect_err late 255 "Python: sticky/out.txt is a FIFO another user made in a shared folder: not written (write to a folder only you can write)"
    [ -p sticky/out.txt ] && [ "$(ls -A sticky)" = out.txt ] || fail "$ctx: $(ls -lA sticky)"
  done
else
  echo "note: not root or no setpriv: the shared-folder rows are skipped" >&2
fi

run help --help --algo Python
printf '%s\n' "Usage for Python:" "  driver -r reference.fasta [driver_options] \\" \
  "         --algo Python script.py [class [args]]" "Options for Python:" | cmp -s - help.err ||
  fail "help text: $(cat help.err)"

finish
