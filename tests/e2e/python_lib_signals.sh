#!/usr/bin/env bash
# A C library's own signals in a run, as in plain python3 (the Handler of
# tests/data/python/busy_scripts.py, through tests/e2e/busy_lib.c, run by
# the driver and by /usr/bin/python3 calling the class as the driver does):
#   1. a handler the library sets with sigaction after the run has started,
#      for SIGUSR1, SIGALRM and its SIGRTMIN + 1 (signals that end a run
#      when nothing else handles them): the signal raised by the library,
#      sent by kill() to its own process and by a POSIX timer
#      (SIGEV_SIGNAL). The library's handler runs, once, and the run goes
#      on to end 0 with what the script wrote, as python3 does: the run's
#      ending of these signals is only where no handler of the process's
#      own took them;
#   2. a thread of the library's that starts with SIGUSR1 blocked and takes
#      it by sigwait(), the signal sent to that thread alone: it gets it,
#      and the run ends 0 (a guard: a thread's own blocked signal is never
#      taken away from its sigwait).
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pylibsig "$D"
export PYTHONMALLOC=malloc
ulimit -c 0
cd "$WORK" || exit 1
umask 022
. "$E2E_DIR/signals_lib.sh"
. "$E2E_DIR/python_keeps_lib.sh"
. "$E2E_DIR/python_busy_lib.sh"

# lib_case "LABEL|SIG|HOW|WANT": the Handler with SIG and HOW writing
# out.txt, under the driver and under python3 (each in a folder of its
# own); each ends 0 with WANT in out.txt.
lib_case() {
  local label sig how want who got
  IFS='|' read -r label sig how want <<<"$1"
  for who in driver python3; do
    in_case "$label-$who" || return
    if [ $who = driver ]; then
      (cd c && exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Handler "$sig" "$how" out.txt) \
        >run.out 2>run.err </dev/null
    else
      (cd c && exec "${K[@]}" "$PY" -c 'import runpy, sys
a = runpy.run_path(sys.argv[1])["Handler"](None, *sys.argv[2:])
a.open(); a.run(); a.close()' "$WORK/$SCRIPT" "$sig" "$how" out.txt) >run.out 2>run.err </dev/null
    fi
    RC=$?
    got=$(cat c/out.txt 2>&1)
    [ "$RC" = 0 ] && [ "$got" = "$want" ] ||
      echo "SIG$sig by $how under $who: status $RC, out.txt '$got', not '$want': $(said run)"
  done
}

ROWS=()
for sig in USR1 ALRM RTMIN+1; do
  for how in raise kill timer; do ROWS+=("$sig-$how|$sig|$how|handled 1"); done
done
ROWS+=("USR1-sigwait|USR1|sigwait|waited 1")
side_by_side lib_case "${ROWS[@]}"

finish
