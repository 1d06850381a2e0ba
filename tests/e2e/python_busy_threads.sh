#!/usr/bin/env bash
# The threads of a run's ending that no call of the script's entered
# (tests/data/python/busy_scripts.py over e.txt, an argument with an earlier
# file; c/ exactly as before the run each time, nothing of the run's left):
#   1. a thread a C library started (pthread_create) appending to e.txt as
#      fast as it can, then SIGTERM, or a raise on the main thread: that
#      thread is stopped before the put-back as the script's own are, so
#      e.txt is its earlier file once the run has ended (five runs each: a
#      thread left writing adds bytes to the file put back in every run);
#      a guard: a threading.Thread in a C call that let the lock go,
#      appending the same way, then SIGTERM: the same (the stop parks the
#      threads the script started);
#   2. a thread that blocks every signal, as a C library's pool does, while
#      the run ends by a fault or by SIGTERM: it runs the script's code, so
#      the run names it in one line by its kernel id and its name, the
#      kernel's for a thread the C library started (one that blocks them by
#      pthread_sigmask, which leaves the C library's own two signals
#      unblocked, and one that blocks those too by the system call, as a
#      sanitizer's own threads do), the threading name ("blocker") for a
#      thread the script started that blocks them in C;
#   3. a guard: a run that keeps nothing, with a child that takes SIGTERM
#      without ending and two threads burning processor time in C, under a
#      soft limit of 2 s and a hard one of 30 s: the first SIGXCPU ends it
#      152 after the child's whole grace of 2 s; the kernel's SIGXCPU
#      every further second of processor time is no second signal (one
#      would end the run 1 s after the first, mid-grace).
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pybusyt "$D"
export PYTHONMALLOC=malloc
ulimit -c 0
cd "$WORK" || exit 1
umask 022
. "$E2E_DIR/python_keeps_lib.sh"
. "$E2E_DIR/python_busy_lib.sh"
RUNS=5
full_form || RUNS=1

# thread_case "LABEL|SHAPE|END|HOW|STATUS|NAMED": the script with SHAPE and
# END over an earlier e.txt, ended by HOW (busy_run); NAMED, when not "-",
# the name the line of threads not stopped gives the thread whose id the
# script noted.
thread_case() {
  local label shape end how status named want got tid
  IFS='|' read -r label shape end how status named <<<"$1"
  in_case "$label" || return
  printf 'EARLIER e.txt, of its own\n' >c/e.txt && noted c/e.txt
  want=$(snapx c)
  busy_run "$label" "$how" 12 --algo Python "$WORK/$SCRIPT" Algo "$shape" "$end" e.txt
  [ "$RC" = "$status" ] || echo "$label: status $RC, not $status: $(said run)"
  [ "$TOOK" -le 5000 ] || echo "$label: ended $TOOK ms after the signal (at most 5 s)"
  got=$(snapx c)
  [ "$got" = "$want" ] || echo "$label: not as it was: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || echo "$label: left $(left_in c)"
  if [ "$named" != - ]; then
    tid=$(cat side/tid 2>/dev/null)
    grep -qE "^Threads not stopped, which may still write: (.*, )?${tid:-none} $named \(it blocks every signal\)(,|$)" run.err ||
      echo "$label: thread ${tid:-?} not named as $named: $(grep -i 'not stopped' run.err || said run)"
  fi
}

# 1. One at a time: a writer left running writes in the moment between the
# put-back and the end of the process, which it misses when the row's other
# runs keep the processors busy.
ROWS=()
for ((run = 1; run <= RUNS; run++)); do
  ROWS+=("cwriter-term-$run|cwriter|signal|TERM|143|-" "cwriter-raise-$run|cwriter|raise|-|255|-"
    "ctypes-term-$run|ctypes|signal|TERM|143|-")
done
AT_ONCE=1 DELAY=0.1 side_by_side thread_case "${ROWS[@]}"

# 2.
ROWS=("cblock-fault|cblock|fault|-|139|qvblock" "cblock-term|cblock|signal|TERM|143|qvblock"
  "rawblock-fault|rawblock|fault|-|139|qvblock" "rawblock-term|rawblock|signal|TERM|143|qvblock"
  "pyblock-fault|pyblock|fault|-|139|blocker" "pyblock-term|pyblock|signal|TERM|143|blocker")
side_by_side thread_case "${ROWS[@]}"

# 3. Alone: the burning threads' processor seconds are the row's clock.
in_case xcpu || exit 1
{
  (cd c && exec "${K[@]}" "$BASH" -c 'ulimit -S -t 2 && ulimit -H -t 30 && exec "$@"' - \
    "$D" --algo Python "$WORK/$SCRIPT" Algo stubborn signal) >run.out 2>run.err </dev/null
} 2>/dev/null
RC=$?
ended=$(date +%s.%N)
[ "$RC" = 152 ] || fail "SIGXCPU with a stubborn child: status $RC, not 152: $(said run)"
if [ -s side/termed ]; then
  grace=$(awk -v a="$(cat side/termed)" -v b="$ended" 'BEGIN {printf "%d", (b - a) * 1000}')
  [ "$grace" -ge 1700 ] && [ "$grace" -le 4000 ] ||
    fail "SIGXCPU with a stubborn child: ended $grace ms after the child's SIGTERM, not after its 2 s of grace"
else
  fail "SIGXCPU with a stubborn child: the child never got SIGTERM: $(said run)"
fi
state_of "$(cat side/stubborn 2>/dev/null || echo 0)"
case $STATE in "" | Z | X) ;; *) fail "SIGXCPU with a stubborn child: the child outlived the run" ;; esac
[ -z "$(ls -A c)" ] || fail "SIGXCPU with a stubborn child: left $(ls -A c)"

finish
