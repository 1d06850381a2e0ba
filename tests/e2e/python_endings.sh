#!/usr/bin/env bash
# Every signal whose default action ends a process ends a Python run as a
# stop does, and no ending leaves a process or a thread running on, however
# many (tests/data/python/put_back.py's steps write new.txt anew and append
# to app.txt, both with earlier files of their own, then go on as each row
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
#      threads with: named in one line by its threading name, the crash
#      not held up for it;
#   7. 1,100 background jobs that have exited, then a shell's writer
#      appending to app.txt, then a fault: the writer gone and app.txt its
#      earlier file two seconds after the run; 5,000 live children of the
#      script's at a fault: every one ended;
#   8. SIGTERM while a thread of the script's is inside one long sqlite3
#      call (an index of 300,000 rows built, the interpreter lock let go),
#      five runs: the database exactly as before each, whole;
#   9. a signal the run was started with ignored (SIGUSR1) stays ignored,
#      and one a preloaded library handles from the start (SIGPROF, as a
#      profiler does) stays that library's: the run goes on and ends 0.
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
SCRIPT=put_back.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
K=(timeout -s KILL 60)
FX="earlier new.txt app.txt"

# in_case NAME FIXTURE: $WORK/NAME made the working folder, c/ in it made
# by FIXTURE (fresh), the script's notes in its side/.
in_case() {
  rm -rf "$WORK/$1" && mkdir "$WORK/$1" && cd "$WORK/$1" && export QV_SIDE=$PWD/side && fresh "$2"
}
# start WORDS...: the script's steps WORDS in c/ (then a failure), in a
# session of its own with every signal at its default (signal_start); its
# pid in PID, its lines in run.err.
start() {
  CASE=$PWD
  cd c || exit 1
  signal_start "$D" --algo Python "$WORK/$SCRIPT" Algo fail steps "$@"
  cd "$CASE" || exit 1
}
# ended: waits for PID (20 s at most, then SIGKILL: "hung" noted); its
# status in RC.
ended() {
  local i
  for ((i = 0; i < 2000; i++)); do
    state_of "$PID"
    case $STATE in "" | Z | X) break ;; esac
    tick
  done
  [ $i = 2000 ] && { touch hung; kill -KILL "$PID"; }
  { wait "$PID"; } 2>/dev/null
  RC=$?
}
# gone PID...: those still running (killed now), on one line.
gone() {
  local p left=
  for p; do
    state_of "$p"
    case $STATE in "" | Z | X) ;; *) left+="$p " && kill -KILL "$p" 2>/dev/null ;; esac
  done
  echo "$left"
}

# 1. Every signal of the table, sent to a script that waits. Each case's
# failures go to a file of its own, read once all are done.
SIGNALS=(HUP INT QUIT TERM USR1 USR2 ALRM VTALRM PROF XCPU PWR STKFLT IO SEGV BUS FPE ILL ABRT TRAP SYS)
rtmin=$(kill -l RTMIN) rtmax=$(kill -l RTMAX)
for ((s = rtmin; s <= rtmax; s++)); do SIGNALS+=("$s"); done
full_form || SIGNALS=(HUP USR1 XCPU IO SEGV TRAP $rtmin $((rtmin + 4)) $((rtmin + 5)) $rtmax)
sent_case() {
  local sig=$1 n want got
  n=$sig
  [[ $sig =~ ^[0-9]+$ ]] || n=$(kill -l "$sig")
  in_case "sent_$sig" "$FX"
  want=$(snapx c)
  start w new.txt a app.txt ready
  if ! ready $PID; then
    echo "SIG$sig: the script was never ready: $(said run)"
    kill -KILL "$PID" 2>/dev/null
    return
  fi
  kill -s "$n" "$PID"
  ended
  [ -e hung ] && echo "SIG$sig ($n): the run did not end"
  [ "$RC" = $((128 + n)) ] || echo "SIG$sig ($n): status $RC, not $((128 + n)): $(said run)"
  got=$(snapx c)
  [ "$got" = "$want" ] || echo "SIG$sig ($n): not as it was: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || echo "SIG$sig ($n): left $(left_in c)"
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
in_case xcpu "$FX"
want=$(snapx c)
(cd c && exec "${K[@]}" bash -c 'ulimit -S -t 2 && ulimit -H -t 30 && exec "$@"' - \
  "$D" --algo Python "$WORK/$SCRIPT" Algo fail steps w new.txt a app.txt stubborn burn wait never) \
  >run.out 2>run.err </dev/null
RC=$?
[ "$RC" = 152 ] || fail "SIGXCPU: status $RC, not 152: $(said run)"
got=$(snapx c)
[ "$got" = "$want" ] || fail "SIGXCPU: not as it was: $(differs "$want" "$got")"
[ -z "$(left_in c)" ] || fail "SIGXCPU: left $(left_in c)"
[ -s side/stubborn ] || fail "SIGXCPU: no child noted: $(said run)"
[ -z "$(gone $(cat side/stubborn 2>/dev/null))" ] || fail "SIGXCPU: the child outlived the run"

# 3. Past the file-size limit: EFBIG, the run failed, everything back.
in_case fsize "$FX"
want=$(snapx c)
(cd c && exec "${K[@]}" bash -c 'ulimit -f 64 && exec "$@"' - \
  "$D" --algo Python "$WORK/$SCRIPT" Algo well steps w new.txt a app.txt big new.txt) >run.out 2>run.err </dev/null
RC=$?
[ "$RC" = 255 ] || fail "ulimit -f: status $RC, not 255: $(said run)"
grep -q 'File too large' run.err || fail "ulimit -f: no EFBIG said: $(said run)"
got=$(snapx c)
[ "$got" = "$want" ] || fail "ulimit -f: not as it was: $(differs "$want" "$got")"
[ -z "$(left_in c)" ] || fail "ulimit -f: left $(left_in c)"

# 4. Eight threads fault together: one of them tells it.
in_case faults "$FX"
want=$(snapx c)
(cd c && exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo fail steps w new.txt a app.txt faults 8) \
  >run.out 2>run.err </dev/null
RC=$?
[ "$RC" = 139 ] || fail "eight faults: status $RC, not 139: $(said run)"
[ "$(grep -c '^Crash: ' run.err)" = 1 ] || fail "eight faults: $(grep -c '^Crash: ' run.err) Crash: lines"
[ "$(grep -c '^Backtrace:' run.err)" = 1 ] || fail "eight faults: $(grep -c '^Backtrace:' run.err) backtraces"
[ "$(snapx c)" = "$want" ] || fail "eight faults: not as it was: $(differs "$want" "$(snapx c)")"

# 5. SIGTERM, then SIGABRT while the stop waits for a child that ignores
# SIGTERM (nothing kept): ended at once by the SIGABRT, which says so.
in_case second ":"
start stubborn ready
if ready $PID; then
  kill -TERM "$PID"
  sleep 0.2
  kill -ABRT "$PID"
  t0=$(date +%s%N)
  ended
  took=$((($(date +%s%N) - t0) / 1000000))
  [ "$RC" = 134 ] || fail "TERM then ABRT: status $RC, not 134: $(said run)"
  [ $took -lt 1200 ] || fail "TERM then ABRT: the SIGABRT took $took ms to end the run"
  grep -qx "Crash: SIGABRT, sent by process $$" run.err || fail "TERM then ABRT: no Crash: line: $(said run)"
  [ -z "$(gone $(cat side/stubborn 2>/dev/null))" ] || fail "TERM then ABRT: the child outlived the run"
else
  fail "TERM then ABRT: the script was never ready: $(said run)"
  kill -KILL "$PID"
fi

# 6. A thread that blocks the park signal: named by its threading name,
# and the crash goes on.
in_case deaf "$FX"
want=$(snapx c)
t0=$(date +%s%N)
(cd c && exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo fail steps w new.txt a app.txt deaf segv) \
  >run.out 2>run.err </dev/null
RC=$?
took=$((($(date +%s%N) - t0) / 1000000))
deaf=$(cat side/deaf 2>/dev/null)
[ "$RC" = 139 ] || fail "a deaf thread: status $RC, not 139: $(said run)"
# By its threading name: the kernel's is the program's for every thread.
grep -qE "^Threads not stopped, which may still write: (.*, )?${deaf:-none} Thread-[0-9]+ \(deaf\) \(it blocks the signal that stops them\)(,|$)" run.err ||
  fail "a deaf thread: not named: $(grep -i 'not stopped' run.err)"
[ $took -lt 1800 ] || fail "a deaf thread: the crash took $took ms"
[ "$(snapx c)" = "$want" ] || fail "a deaf thread: not as it was: $(differs "$want" "$(snapx c)")"

# 7. Past any table: 1,100 exited background jobs, then a live writer,
# then a fault; and 5,000 live children at a fault.
JOBS=1100 SLEEPERS=5000
full_form || JOBS=100 SLEEPERS=300
in_case many "$FX"
want=$(snapx c)
(cd c && exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo fail steps w new.txt a app.txt jobs $JOBS \
  writer app.txt segv) >run.out 2>run.err </dev/null
RC=$?
sleep 2
[ "$RC" = 139 ] || fail "$JOBS jobs and a writer: status $RC, not 139: $(said run)"
[ -s side/writer ] || fail "$JOBS jobs and a writer: no writer noted: $(said run)"
[ -z "$(gone $(cat side/writer 2>/dev/null))" ] || fail "$JOBS jobs and a writer: the writer outlived the run"
[ "$(snapx c)" = "$want" ] || fail "$JOBS jobs and a writer, 2 s on: not as it was: $(differs "$want" "$(snapx c)")"
in_case sleepers "$FX"
(cd c && exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo fail steps w new.txt a app.txt \
  sleepers $SLEEPERS segv) >run.out 2>run.err </dev/null
RC=$?
[ "$RC" = 139 ] || fail "$SLEEPERS children: status $RC, not 139: $(said run)"
read -r -a pids <side/sleepers 2>/dev/null || pids=()
[ ${#pids[@]} = $SLEEPERS ] || fail "$SLEEPERS children: ${#pids[@]} noted"
left=$(gone ${pids[@]+"${pids[@]}"})
[ -z "$left" ] || fail "$SLEEPERS children: $(wc -w <<<"$left") outlived the crash"

# 8. SIGTERM while a thread of the script's is inside one long sqlite3 call.
ROWS=300000 RUNS=5
full_form || ROWS=100000 RUNS=1
cd "$WORK" || exit 1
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
  in_case "db$run" "cp '$WORK/fx.sqlite' d.sqlite && noted d.sqlite"
  want=$(snapx c)
  start ab d.sqlite index d.sqlite wait never
  if ready $PID; then
    kill -TERM "$PID"
    ended
    [ "$RC" = 143 ] || fail "SIGTERM in an index, run $run: status $RC: $(said run)"
    got=$(snapx c)
    [ "$got" = "$want" ] || fail "SIGTERM in an index, run $run: not as it was: $(differs "$want" "$got")"
    [ "$($PY -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1])
print(c.execute("pragma integrity_check").fetchone()[0], c.execute("select count(*) from t").fetchone()[0])' \
      c/d.sqlite 2>&1)" = "ok $ROWS" ] || fail "SIGTERM in an index, run $run: the database is not whole"
    [ -e side/indexed ] && fail "SIGTERM in an index, run $run: the index was built before the stop"
  else
    fail "SIGTERM in an index, run $run: the script was never ready: $(said run)"
    kill -KILL "$PID"
  fi
done

# 9. Ignored at start, or handled by a preloaded library: not the run's.
cd "$WORK" || exit 1
cat >prof.c <<'EOF'
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
/* A profiler's SIGPROF handler, set before the driver's main: each signal
   appends a line to $QV_PROF_LOG. */
static void on_prof(int sig) {
  (void)sig;
  const char* log = getenv("QV_PROF_LOG");
  int fd = log ? open(log, O_WRONLY | O_APPEND | O_CREAT, 0644) : -1;
  if (fd >= 0) {
    (void)!write(fd, "prof\n", 5);
    close(fd);
  }
}
__attribute__((constructor)) static void set_up(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_prof;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPROF, &sa, 0);
}
EOF
cc -O1 -shared -fPIC -o prof.so prof.c || { echo "cannot build the profiler's library" >&2; exit 1; }
for row in "USR1|ignored" "PROF|preloaded"; do
  sig=${row%|*} how=${row#*|}
  in_case "kept_$sig" "$FX"
  CASE=$PWD
  cd c || exit 1
  if [ $how = ignored ]; then
    signal_start $PY -c 'import os, signal, sys
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])' "$D" --algo Python "$WORK/$SCRIPT" Algo well steps w new.txt hold
  else
    signal_start /usr/bin/env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
      "LD_PRELOAD=$WORK/prof.so" "QV_PROF_LOG=$CASE/prof.log" "$D" --algo Python "$WORK/$SCRIPT" Algo well steps w new.txt hold
  fi
  cd "$CASE" || exit 1
  if ready $PID; then
    kill -s $sig $PID
    sleep 0.3
    touch side/go
    ended
    [ "$RC" = 0 ] || fail "SIG$sig $how at start: status $RC: $(said run)"
    [ "$(cat c/new.txt 2>&1)" = "written by the script" ] || fail "SIG$sig $how at start: new.txt: $(head -c 100 c/new.txt)"
    [ $how = ignored ] || [ "$(cat prof.log 2>&1)" = prof ] || fail "SIG$sig $how at start: the library's handler: $(cat prof.log 2>&1)"
  else
    fail "SIG$sig $how at start: the script was never ready: $(said run)"
    kill -KILL "$PID"
  fi
done

finish
