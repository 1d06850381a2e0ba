#!/usr/bin/env bash
# Every signal whose default action ends a process ends a Python run as a
# stop does, and no ending leaves a process or a thread running on, however
# many (tests/data/python/endings.py writes new.txt anew and appends to
# app.txt, both with earlier files of their own, then goes on as each row
# says; c/ must then be exactly as before the run, with nothing of the
# run's left):
#   1. each signal of the run's table sent once the script waits: status
#      128 + N (the crash signals too, sent by another process, and the
#      run's own SIGRTMIN+4 and +5), four runs at a time;
#   2. a real SIGXCPU at a soft processor-time limit, the hard one higher:
#      the kernel sends it again every second of processor time while the
#      run ends (a thread of the script's burns it, a child that ignores
#      SIGTERM holds the ending two seconds): no repeat ends it at once,
#      everything is put back, status 152;
#   3. a write past `ulimit -f` fails (EFBIG) and the run fails with
#      everything back (a guard: a write past the limit never ends a run
#      by SIGXFSZ);
#   4. eight threads of the script's that fault in C together: one Crash:
#      line and one backtrace, 139;
#   5. SIGTERM, then SIGABRT 0.2 s on, while the stop waits for a child
#      that ignores SIGTERM (a run that kept nothing): the SIGABRT ends it
#      at once (status 134, well within the child's two seconds of grace)
#      and says so in its Crash: line;
#   6. a thread of the script's that blocks the signal a crash stops
#      threads with: named in one line, the crash not held up for it;
#   7. 1,100 background jobs that have exited, then a shell's writer
#      appending to app.txt, then a fault: the writer gone and app.txt its
#      earlier file two seconds after the run; 5,000 live children of the
#      script's at a fault: every one ended;
#   8. SIGTERM while a thread of the script's is inside one long sqlite3
#      call (an index of 300,000 rows built, the interpreter lock let go),
#      five runs: the database exactly as before each, whole.
# As root; under the sanitizers without the larger counts of 7 and 8.
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyendings "$D"
export PYTHONMALLOC=malloc
ulimit -c 0
cd "$WORK" || exit 1
umask 022
SCRIPT=endings.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
K=(timeout -s KILL 60)
FX="earlier new.txt app.txt"

# start_in DIR WORDS...: the script in DIR/c with WORDS (after "fail"),
# its notes in DIR/side, in a session of its own with every signal at its
# default (signal_start); its pid in PID, its lines in DIR/run.err.
start_in() {
  local dir=$1
  shift
  CASE=$dir
  cd "$dir/c" || exit 1
  QV_SIDE=$dir/side signal_start "$D" --algo Python "$WORK/$SCRIPT" Algo fail "$@"
  cd "$WORK" || exit 1
}
# ready_in DIR: true once the script in DIR noted "ready" (a minute at
# most), false if PID ended first.
ready_in() {
  local i
  for ((i = 0; i < 6000; i++)); do
    [ -e "$1/side/ready" ] && return 0
    state_of "$PID"
    case $STATE in "" | Z | X) return 1 ;; esac
    tick
  done
  return 1
}
# ended_in DIR: waits for PID (20 s at most, then SIGKILL); its status in
# RC.
ended_in() {
  local i
  for ((i = 0; i < 2000; i++)); do
    state_of "$PID"
    case $STATE in "" | Z | X) break ;; esac
    tick
  done
  [ $i = 2000 ] && { echo "still running 20 s on" >"$1/hung"; kill -KILL "$PID"; }
  { wait "$PID"; } 2>/dev/null
  RC=$?
}
# case_dir NAME FIXTURE: $WORK/NAME with c/ made by FIXTURE, an empty side/.
case_dir() {
  rm -rf "$WORK/$1" && mkdir -p "$WORK/$1/c" "$WORK/$1/side" && (cd "$WORK/$1/c" && eval "$2")
}

# 1. Every signal of the table, sent to a script that waits: SIGNAL |
# status. Each case's failures go to its own file, read once all are done.
SIGNALS=(HUP INT QUIT TERM USR1 USR2 ALRM VTALRM PROF XCPU PWR STKFLT IO SEGV BUS FPE ILL ABRT TRAP SYS)
rtmin=$(kill -l RTMIN) rtmax=$(kill -l RTMAX)
for ((s = rtmin; s <= rtmax; s++)); do SIGNALS+=("$s"); done
full_form || SIGNALS=(HUP USR1 XCPU IO SEGV TRAP $rtmin $((rtmin + 4)) $((rtmin + 5)) $rtmax)
sent_case() {
  local sig=$1 dir=$WORK/sent_$1 n want got
  n=$(kill -l "$sig" 2>/dev/null) || n=$sig
  [[ $sig =~ ^[0-9]+$ ]] && n=$sig
  case_dir "sent_$sig" "$FX"
  want=$(snapx "$dir/c")
  start_in "$dir" w new.txt a app.txt ready
  if ! ready_in "$dir"; then
    echo "SIG$sig: the script was never ready: $(said "$dir/run")"
    kill -KILL "$PID" 2>/dev/null
    return
  fi
  kill -s "$n" "$PID"
  ended_in "$dir"
  [ -e "$dir/hung" ] && echo "SIG$sig ($n): the run did not end"
  [ "$RC" = $((128 + n)) ] || echo "SIG$sig ($n): status $RC, not $((128 + n)): $(said "$dir/run")"
  got=$(snapx "$dir/c")
  [ "$got" = "$want" ] || echo "SIG$sig ($n): not as it was: $(differs "$want" "$got")"
  [ -z "$(left_in "$dir/c")" ] || echo "SIG$sig ($n): left $(left_in "$dir/c")"
}
i=0
for sig in "${SIGNALS[@]}"; do
  (sent_case "$sig" >"$WORK/sent_$sig.fails" 2>&1) &
  i=$((i + 1))
  [ $((i % 4)) = 0 ] && wait
done
wait
for sig in "${SIGNALS[@]}"; do
  while IFS= read -r line; do fail "sent $line"; done <"$WORK/sent_$sig.fails"
done

# 2. A real SIGXCPU: two seconds of processor time allowed, then the
# kernel's SIGXCPU every second; the stop waits two seconds for the child
# that ignores SIGTERM while a thread of the script's burns on. The hard
# limit is far: nothing but the first SIGXCPU ends the run.
cat >burn.py <<'EOF'
import threading


def burn():
    while True:
        pass


threading.Thread(target=burn, daemon=True).start()
EOF
case_dir xcpu "$FX"
want=$(snapx "$WORK/xcpu/c")
(cd "$WORK/xcpu/c" && QV_SIDE=$WORK/xcpu/side exec "${K[@]}" bash -c 'ulimit -S -t 2 && ulimit -H -t 30 && exec "$@"' - \
  "$D" --algo Python "$WORK/$SCRIPT" Algo fail w new.txt a app.txt stubborn burn "$WORK/burn.py" wait never) \
  >xcpu.out 2>xcpu.err </dev/null
RC=$?
[ "$RC" = 152 ] || fail "SIGXCPU: status $RC, not 152: $(said xcpu)"
got=$(snapx "$WORK/xcpu/c")
[ "$got" = "$want" ] || fail "SIGXCPU: not as it was: $(differs "$want" "$got")"
[ -z "$(left_in "$WORK/xcpu/c")" ] || fail "SIGXCPU: left $(left_in "$WORK/xcpu/c")"
if [ -s "$WORK/xcpu/side/stubborn" ]; then
  state_of "$(cat "$WORK/xcpu/side/stubborn")"
  case $STATE in "" | Z | X) ;; *) fail "SIGXCPU: the child outlived the run"; kill -KILL "$(cat "$WORK/xcpu/side/stubborn")" ;; esac
else
  fail "SIGXCPU: no child noted: $(said xcpu)"
fi

# 3. Past the file-size limit: EFBIG, the run failed, everything back.
case_dir fsize "$FX"
want=$(snapx "$WORK/fsize/c")
(cd "$WORK/fsize/c" && QV_SIDE=$WORK/fsize/side exec "${K[@]}" bash -c 'ulimit -f 64 && exec "$@"' - \
  "$D" --algo Python "$WORK/$SCRIPT" Algo fail w new.txt a app.txt big new.txt) >fsize.out 2>fsize.err </dev/null
RC=$?
[ "$RC" = 255 ] || fail "ulimit -f: status $RC, not 255: $(said fsize)"
grep -q 'File too large' fsize.err || fail "ulimit -f: no EFBIG said: $(said fsize)"
got=$(snapx "$WORK/fsize/c")
[ "$got" = "$want" ] || fail "ulimit -f: not as it was: $(differs "$want" "$got")"
[ -z "$(left_in "$WORK/fsize/c")" ] || fail "ulimit -f: left $(left_in "$WORK/fsize/c")"

# 4. Eight threads fault together: one of them tells it.
case_dir faults "$FX"
want=$(snapx "$WORK/faults/c")
(cd "$WORK/faults/c" && QV_SIDE=$WORK/faults/side exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo fail \
  w new.txt a app.txt faults 8) >faults.out 2>faults.err </dev/null
RC=$?
[ "$RC" = 139 ] || fail "eight faults: status $RC, not 139: $(said faults)"
[ "$(grep -c '^Crash: ' faults.err)" = 1 ] || fail "eight faults: $(grep -c '^Crash: ' faults.err) Crash: lines"
[ "$(grep -c '^Backtrace:' faults.err)" = 1 ] || fail "eight faults: $(grep -c '^Backtrace:' faults.err) backtraces"
[ "$(snapx "$WORK/faults/c")" = "$want" ] || fail "eight faults: not as it was: $(differs "$want" "$(snapx "$WORK/faults/c")")"

# 5. SIGTERM, then SIGABRT while the stop waits for a child that ignores
# SIGTERM: ended at once by the SIGABRT.
case_dir second ":"
start_in "$WORK/second" stubborn ready
if ready_in "$WORK/second"; then
  kill -TERM "$PID"
  sleep 0.2
  kill -ABRT "$PID"
  t0=$(date +%s%N)
  ended_in "$WORK/second"
  took=$((($(date +%s%N) - t0) / 1000000))
  [ "$RC" = 134 ] || fail "TERM then ABRT: status $RC, not 134: $(said "$WORK/second/run")"
  [ $took -lt 1200 ] || fail "TERM then ABRT: the SIGABRT took $took ms to end the run"
  grep -qx "Crash: SIGABRT, sent by process $$" "$WORK/second/run.err" ||
    fail "TERM then ABRT: no Crash: line: $(grep '^Crash' "$WORK/second/run.err")"
  child=$(cat "$WORK/second/side/stubborn" 2>/dev/null)
  if [ -n "$child" ]; then
    state_of "$child"
    case $STATE in "" | Z | X) ;; *) fail "TERM then ABRT: the child outlived the run"; kill -KILL "$child" ;; esac
  fi
else
  fail "TERM then ABRT: the script was never ready: $(said "$WORK/second/run")"
  kill -KILL "$PID"
fi

# 6. A thread that blocks the park signal: named, and the crash goes on.
case_dir deaf "$FX"
want=$(snapx "$WORK/deaf/c")
t0=$(date +%s%N)
(cd "$WORK/deaf/c" && QV_SIDE=$WORK/deaf/side exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo fail \
  w new.txt a app.txt deaf segv) >deaf.out 2>deaf.err </dev/null
RC=$?
took=$((($(date +%s%N) - t0) / 1000000))
deaf=$(cat "$WORK/deaf/side/deaf" 2>/dev/null)
[ "$RC" = 139 ] || fail "a deaf thread: status $RC, not 139: $(said deaf)"
grep -qE "^Threads not stopped, which may still write: ${deaf:-none} [^ ]+ \(it blocks the signal that stops them\)$" deaf.err ||
  fail "a deaf thread: not named: $(grep -i 'not stopped' deaf.err)"
[ $took -lt 1800 ] || fail "a deaf thread: the crash took $took ms"
[ "$(snapx "$WORK/deaf/c")" = "$want" ] || fail "a deaf thread: not as it was: $(differs "$want" "$(snapx "$WORK/deaf/c")")"

# 7. Past any table: 1,100 exited background jobs, then a live writer,
# then a fault; and 5,000 live children at a fault.
JOBS=1100 SLEEPERS=5000
full_form || JOBS=100 SLEEPERS=300
case_dir many "$FX"
want=$(snapx "$WORK/many/c")
(cd "$WORK/many/c" && QV_SIDE=$WORK/many/side exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo fail \
  w new.txt a app.txt jobs $JOBS writer app.txt segv) >many.out 2>many.err </dev/null
RC=$?
sleep 2
writer=$(cat "$WORK/many/side/writer" 2>/dev/null)
[ "$RC" = 139 ] || fail "$JOBS jobs and a writer: status $RC, not 139: $(said many)"
[ -n "$writer" ] || fail "$JOBS jobs and a writer: no writer noted: $(said many)"
if [ -n "$writer" ]; then
  state_of "$writer"
  case $STATE in "" | Z | X) ;; *) fail "$JOBS jobs and a writer: the writer outlived the run"; kill -KILL "$writer" ;; esac
fi
[ "$(snapx "$WORK/many/c")" = "$want" ] ||
  fail "$JOBS jobs and a writer, 2 s on: not as it was: $(differs "$want" "$(snapx "$WORK/many/c")")"
case_dir sleepers "$FX"
(ulimit -u unlimited 2>/dev/null; cd "$WORK/sleepers/c" && QV_SIDE=$WORK/sleepers/side exec "${K[@]}" "$D" \
  --algo Python "$WORK/$SCRIPT" Algo fail w new.txt a app.txt sleepers $SLEEPERS segv) >sleepers.out 2>sleepers.err </dev/null
RC=$?
[ "$RC" = 139 ] || fail "$SLEEPERS children: status $RC, not 139: $(said sleepers)"
read -r -a pids <"$WORK/sleepers/side/sleepers" 2>/dev/null || pids=()
[ ${#pids[@]} = $SLEEPERS ] || fail "$SLEEPERS children: ${#pids[@]} noted"
alive=0
for p in ${pids[@]+"${pids[@]}"}; do
  state_of "$p"
  case $STATE in "" | Z | X) ;; *) alive=$((alive + 1)); kill -KILL "$p" 2>/dev/null ;; esac
done
[ $alive = 0 ] || fail "$SLEEPERS children: $alive outlived the crash"

# 8. SIGTERM while a thread of the script's is inside one long sqlite3 call.
ROWS=300000 RUNS=5
full_form || ROWS=100000 RUNS=1
$PY - "$ROWS" <<'EOF' || { echo "cannot make the database" >&2; exit 1; }
import random, sqlite3, sys
con = sqlite3.connect("fx.sqlite")
r = random.Random(5)
con.execute("create table t(k integer primary key, v text)")
con.executemany("insert into t(v) values (?)", (("%016x" % r.getrandbits(64) * 2,) for _ in range(int(sys.argv[1]))))
con.commit()
con.close()
EOF
for ((run = 1; run <= RUNS; run++)); do
  case_dir "db$run" "cp '$WORK/fx.sqlite' d.sqlite && noted d.sqlite"
  dir=$WORK/db$run
  want=$(snapx "$dir/c")
  start_in "$dir" ab d.sqlite index d.sqlite wait never
  if ready_in "$dir"; then
    kill -TERM "$PID"
    ended_in "$dir"
    [ "$RC" = 143 ] || fail "SIGTERM in an index, run $run: status $RC: $(said "$dir/run")"
    got=$(snapx "$dir/c")
    [ "$got" = "$want" ] || fail "SIGTERM in an index, run $run: not as it was: $(differs "$want" "$got")"
    [ "$($PY -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1])
print(c.execute("pragma integrity_check").fetchone()[0], c.execute("select count(*) from t").fetchone()[0])' \
      "$dir/c/d.sqlite" 2>&1)" = "ok $ROWS" ] || fail "SIGTERM in an index, run $run: the database is not whole"
    [ -e "$dir/side/indexed" ] && fail "SIGTERM in an index, run $run: the index was built before the stop"
  else
    fail "SIGTERM in an index, run $run: the script was never ready: $(said "$dir/run")"
    kill -KILL "$PID"
  fi
done

finish
