#!/usr/bin/env bash
# The Python algorithm's ends and streams: the threads a script leaves
# running when its segment ends never abort the run nor hold it (non-daemon
# ones are joined, daemon ones abandoned, and an abandoned thread's later
# calls are refused); a stream argument's file objects and descriptors
# cannot truncate, grow or stop appending to the shell's file; shutil's
# copies onto a stream argument are writes; the threads a script starts
# end, report their exceptions and take their arguments as in plain Python.
# As root the whole script runs in a private mount namespace over a copy of
# /dev, as tests/e2e/python_algo.sh does: a fault that renames a file over
# /dev/stdout (shutil.move onto it) then changes nothing of the machine's.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
if ! private_mounts "$@" && [ "$(id -u)" = 0 ]; then
  echo "note: no private mount namespace here: the rows that move files onto /dev/stdout are skipped" >&2
fi
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
REF=$T/ref.fa
BAM=$T/reads.bam
S=${QV_SRC:?}/tests/data/python
e2e_init python_threads "$D"
cd "$WORK" || exit 1
if [ -n "$PRIVATE_NS" ]; then
  mkdir devcopy && mount -t tmpfs -o mode=755 qvdev devcopy && cp -a /dev/. devcopy/ &&
    mount --bind devcopy /dev || { echo "cannot make a private /dev" >&2; exit 1; }
  trap 'touch "$WORK/gate"; umount -l /dev; umount -l "$WORK/devcopy"; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
else
  trap 'touch "$WORK/gate"; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
fi
# The interpreter's own allocator hides heap faults from the sanitizer.
export PYTHONMALLOC=malloc
IV=(-r "$REF" -i "$BAM" --interval chr1:1-20000)

# 1. A thread alive when the segment ends (see threads.py), beside an
# algorithm writing a BAM: the run ends 0 at once, with every output in
# place. Each thread would outlive the row's time limit (the asyncio one
# until the row makes its gate, after the run), so a run that waited for it
# ends by the limit.
run plain "${IV[@]}" --algo ReadWriter plain.bam
[ "$RC" -eq 0 ] || fail "plain: status $RC: $(tail -3 plain.err)"
samtools view plain.bam >plain.sam || fail "plain: samtools cannot read its BAM"
for how in sleep loop pool asyncio; do
  rm -f gate
  RUN_TIMEOUT=60 run "t_$how" "${IV[@]}" --algo ReadWriter "t_$how.bam" --algo Python "$S/threads.py" Algo \
    "t_$how.txt" $how "$WORK/gate"
  touch gate
  [ "$RC" -eq 0 ] || fail "t_$how: status $RC: $(tail -3 "t_$how.err")"
  [ "$(cat "t_$how.txt" 2>&1)" = done ] || fail "t_$how: the script's argument holds $(head -c 100 "t_$how.txt" 2>&1)"
  samtools quickcheck "t_$how.bam" && [ -f "t_$how.bam.bai" ] &&
    samtools view "t_$how.bam" chr1:1-20000 | cmp -s - plain.sam ||
    fail "t_$how: the BAM or its index is not the one of a run without the script: $(ls t_"$how"*)"
done

# A script that fails to load with a thread running ends the run as any
# failed load does.
run t_init "${IV[@]}" --algo ReadWriter t_init.bam --algo Python "$S/threads.py" Algo t_init.txt init
[ "$RC" -eq 1 ] && grep -qxF "Python: Error loading script file" t_init.err && [ ! -e t_init.bam ] ||
  fail "t_init: status $RC, $(ls t_init.* | tr '\n' ' '): $(tail -3 t_init.err)"

# 2. Two segments: the first leaves a daemon thread calling the hooks, the
# second a non-daemon thread that ends once that one has said what it got.
# The second segment's end joins its thread, and while it waits the first
# one's thread, past its segment's end, gets OSError from every call that
# goes through the hooks (never writing the argument, which keeps what
# close() wrote): both segments end and the run succeeds.
ENDED="the script's segment has ended: a thread it left running can no longer open, change or start anything"
run ended --algo Python "$S/threads.py" Algo late.txt late --algo Python "$S/threads.py" Algo join.txt join
[ "$RC" -eq 0 ] || fail "ended: status $RC: $(tail -3 ended.err)"
for call in os.open open; do
  grep -qxF "late $call OSError Python: $ENDED" ended.err || fail "ended: no refusal of $call: $(tail -3 ended.err)"
done
[ "$(cat late.txt join.txt 2>&1)" = "$(printf 'done\ndone')" ] ||
  fail "ended: the arguments hold $(head -c 100 late.txt join.txt 2>&1)"

# 3. A stream argument's file objects, whatever opened them, refuse
# truncate(), and os.posix_fallocate and an fcntl dropping O_APPEND are
# refused on its descriptor, in a run that fails as in one that succeeds:
# the log the run's standard output is appended to keeps its line and its
# size, and what is written after the fcntl is appended.
STREAM="is an argument of the script that names a stream: it can be written, not removed, truncated, replaced or changed"
calls=(text-truncate bytes-truncate raw-truncate fileio-truncate _io-fileio-truncate fdopen-truncate fallocate
  fcntl-append)
words=(write-line /dev/stdout)
for c in "${calls[@]}"; do words+=("$c" /dev/stdout); done
words+=(write-line /dev/stdout)
for end in fail ok; do
  printf 'PREVIOUS LOG LINE\n' >log.txt
  timeout "${RUN_TIMEOUT:-120}" "$D" --algo Python "$S/stream_calls.py" Algo $end "${words[@]}" \
    >>log.txt 2>"files_$end.err" </dev/null
  RC=$?
  [ $end = ok ] && want=0 || want=255
  [ $RC = $want ] || fail "files $end: status $RC, expected $want: $(tail -3 "files_$end.err")"
  for c in "${calls[@]}"; do
    grep -qxF -- "$c /dev/stdout OSError Python: /dev/stdout $STREAM" "files_$end.err" ||
      fail "files $end: no refusal of $c: $(grep -- "^$c " "files_$end.err")"
  done
  printf 'PREVIOUS LOG LINE\nwritten\nwritten\n' | cmp -s - log.txt ||
    fail "files $end: the log is now $(stat -c %s log.txt) bytes: $(head -c 200 log.txt | tr '\0' @)"
done

# 4. shutil's copies onto a stream argument write the source, once each,
# after a line already written (the descriptor's offset is past 0, where
# the kernel's sendfile refuses an appending descriptor), and skip the
# mode, times and attributes a stream has none of; move's source goes. The
# log keeps its mode.
if [ -n "$PRIVATE_NS" ] || [ "$(id -u)" != 0 ]; then
  for c in copy copy2 move copymode copystat; do printf '%s\n' "$c" >$c.src && chmod 600 $c.src; done
  printf 'PREVIOUS LOG LINE\n' >log.txt && chmod 640 log.txt
  timeout "${RUN_TIMEOUT:-120}" "$D" --algo Python "$S/stream_calls.py" Algo ok write-line /dev/stdout \
    copy /dev/stdout copy2 /dev/stdout move /dev/stdout copymode /dev/stdout copystat /dev/stdout \
    >>log.txt 2>shutil.err </dev/null
  RC=$?
  [ $RC = 0 ] || fail "shutil: status $RC: $(tail -3 shutil.err)"
  for line in "copy True" "copy2 True" "move False" "copymode True" "copystat True"; do
    grep -qxF "${line% *} /dev/stdout ${line#* }" shutil.err || fail "shutil: no line '$line': $(grep -- "^${line% *} " shutil.err)"
  done
  printf 'PREVIOUS LOG LINE\nwritten\ncopy\ncopy2\nmove\n' | cmp -s - log.txt && [ "$(stat -c %a log.txt)" = 640 ] ||
    fail "shutil: the log is now $(stat -c %a log.txt): $(head -c 200 log.txt)"
  [ ! -e move.src ] && [ "$(readlink /dev/stdout)" = /proc/self/fd/1 ] ||
    fail "shutil: move's source stays or /dev/stdout changed: $(ls -ld move.src /dev/stdout 2>&1)"
fi

# 5. The driver calls close(), an engine's step() and accumulate() on
# threads of its own; a thread made there without daemon= is not a daemon,
# as one made by a plain program's main thread: the segment's end joins it,
# and its work is in the run's outputs, every time. It waits for the marker
# close() writes last, or sleeps 1 s. A thread made with daemon=True is
# still abandoned (a run that waited for it would end by the limit), and a
# thread it makes is a daemon too. Ten runs of each case: a thread
# abandoned as a daemon lost its work in most runs, not in all
# (QV_THREAD_RUNS sets another count).
runs=${QV_THREAD_RUNS:-10}
full_form || runs=1
for where in close step accumulate; do
  for what in marker sleep daemon; do
    name=made_${where}_$what
    for ((i = 1; i <= runs; i++)); do
      rm -f "$name".txt* "$name".bam*
      timeout -s KILL 60 "$D" "${IV[@]}" --algo ReadWriter "$name.bam" --algo Python "$S/made_threads.py" Algo \
        "$name.txt" $where $what >"$name.out" 2>"$name.err" </dev/null
      RC=$?
      err="$name, run $i: status $RC, the argument holds '$(head -c 100 "$name.txt" 2>&1)'"
      [ $RC = 0 ] && [ "$(cat "$name.txt" 2>&1)" = done ] && samtools quickcheck "$name.bam" ||
        { fail "$err: $(tail -3 "$name.err")"; break; }
      [ $what = daemon ] && line="child daemon True" || line="$where runs on a daemon: False"
      grep -qxF "$line" "$name.err" || { fail "$err: $(grep daemon "$name.err")"; break; }
    done
  done
done

# A script that imports threading first in close() has that thread for its
# main thread, which never ends: the segment's end still joins the thread
# made there, and only that one.
for ((i = 1; i <= runs; i++)); do
  rm -f late_import.*
  timeout -s KILL 60 "$D" "${IV[@]}" --algo ReadWriter late_import.bam --algo Python "$S/late_import.py" Algo \
    late_import.txt >late_import.out 2>late_import.err </dev/null
  RC=$?
  [ $RC = 0 ] && [ "$(cat late_import.txt 2>&1)" = done ] ||
    { fail "late_import, run $i: status $RC, the argument holds '$(head -c 100 late_import.txt 2>&1)'"; break; }
done

# A stop signal ends a run whose segment waits for a thread that never ends
# (sent once close() has returned or is about to): status 143, the
# argument never made.
for where in close step; do
  name=stop_$where
  rm -f "$name".txt*
  timeout -s KILL 60 "$D" "${IV[@]}" --algo Python "$S/made_threads.py" Algo "$name.txt" $where forever \
    >"$name.out" 2>"$name.err" </dev/null &
  bg=$!
  for ((i = 0; i < 6000; i++)); do
    grep -qx "[0-9][0-9]*" "$name.txt.closed" 2>/dev/null && break
    kill -0 $bg 2>/dev/null || break
    sleep 0.01
  done
  kill -TERM "$(cat "$name.txt.closed" 2>/dev/null)" 2>/dev/null ||
    fail "$name: no driver to signal once close() had written its marker: $(tail -3 "$name.err")"
  wait $bg
  RC=$?
  [ $RC = 143 ] && [ ! -e "$name.txt" ] || fail "$name: status $RC, $(ls "$name".*): $(tail -3 "$name.err")"
done

# 6. Threads started every way a script starts them (thread_starts.py):
# what their exceptions print (threading's excepthook; "Exception ignored
# in thread started by" the script's function; nothing for SystemExit),
# what the script's own hooks are handed, the arguments, the thread id,
# the stack of threading.stack_size() and the error of every wrong call of
# _thread.start_new_thread, as plain Python has them (addresses aside).
for side in driver python; do
  if [ $side = driver ]; then
    QV_REPORT=$WORK/starts.$side timeout -s KILL 60 "$D" --algo Python "$S/thread_starts.py" Algo \
      >starts.out 2>starts.err </dev/null
  else
    QV_REPORT=$WORK/starts.$side timeout -s KILL 60 /usr/bin/python3 -c 'import runpy, sys
a = runpy.run_path(sys.argv[1])["Algo"](None)
a.open(); a.run(); a.close()' "$S/thread_starts.py" >starts.out 2>starts.err </dev/null
  fi
  RC=$?
  [ $RC = 0 ] || fail "thread starts: status $RC under $side: $(tail -3 starts.err)"
done
# A sanitizer's pthread_create may give a thread more stack than asked (the
# thread sanitizer's does).
mask='s/0x[0-9a-f]*/0x/g'
full_form || mask+='; /^stack size: /d'
got=$(sed "$mask" starts.driver 2>&1) want=$(sed "$mask" starts.python 2>&1)
[ -n "$want" ] && [ "$got" = "$want" ] || fail "thread starts: not as in plain Python: $(diff <(echo "$want") <(echo "$got") | head -8)"

finish
