#!/usr/bin/env bash
# The run's descendants are the run's: the driver is its children's
# subreaper, so a process a script's shell left behind is its child and is
# ended with the others before anything is put back. Each row appends to
# an argument out/a.txt with an earlier file of its own, then leaves a
# writer behind, appending to it in a tight loop, and waits for its first
# line; the writer's command line holds a mark of the row's:
#   1. a shell's background writer (the shell exits at once), then a raise
#      (255), a crash (ctypes.string_at(0), 139) or SIGTERM of the driver
#      (143); a double fork's writer and a `setsid -f` one, then a raise:
#      one second after the run has ended out/a.txt is its earlier file
#      exactly, nothing of the run's is left, and no process of the writer
#      runs;
#   2. a run that ends well leaves its background writer running, as
#      Python does (the row ends it);
#   3. the script's own non-blocking os.waitpid(-1), with a child of its
#      own running, gives (0, 0) as plain Python does, never a background
#      process a shell left that has exited (the driver reaps that as init
#      would), and the child the script started is still ended when the
#      run fails;
#   4. signal.signal of each crash signal and of the signal a crash parks
#      the threads with: ValueError naming the call and the signal, caught
#      (the run ends 0) or not (255, the line on standard error); of
#      SIGUSR1 the real call's own answer.
# As root; under the sanitizers without the SIGTERM and `setsid -f` rows.
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyorphans "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
SCRIPT=put_back.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"

# The mark in each writer's command line; writers: the processes that run
# with it, by pid (a zombie's command line is empty). The pattern's own
# text ([w]) is not the mark, so grep never finds itself.
MARK=qvorphan-$$-w
writers() {
  grep -laE "qvorphan-$$-[w]" /proc/[0-9]*/cmdline 2>/dev/null | sed 's,^/proc/\([0-9]*\)/cmdline$,\1,' | tr '\n' ' '
}
LOOP="while :; do echo d >> out/a.txt; done"
BACKGROUND=": $MARK; ($LOOP) >/dev/null 2>&1 & exit 0"
DOUBLE="(sh -c ': $MARK; $LOOP' >/dev/null 2>&1 &); exit 0"
SETSID="setsid -f sh -c ': $MARK; $LOOP' >/dev/null 2>&1; exit 0"

# ended LABEL: no writer of the row's runs (any found is killed).
ended() {
  local left
  left=$(writers)
  [ -z "$left" ] && return
  fail "$1: the writer left behind runs on after the run: $left"
  kill -KILL $left 2>/dev/null
}

# 1. LABEL | COMMAND | END: raise, segv or TERM.
ROWS=(
  "background-raise|$BACKGROUND|raise"
  "background-crash|$BACKGROUND|segv"
  "double-fork-raise|$DOUBLE|raise"
)
full_form && ROWS+=("background-term|$BACKGROUND|TERM")
full_form && command -v setsid >/dev/null && ROWS+=("setsid-raise|$SETSID|raise")
for row in "${ROWS[@]}"; do
  IFS='|' read -r label command end <<<"$row"
  fresh "mkdir out && earlier out/a.txt"
  want=$(snapx c)
  steps=(steps a out/a.txt sh "$command" until out/a.txt d)
  case $end in
    raise) drv "$label" fail "${steps[@]}" && expect=255 ;;
    segv) { drv "$label" fail "${steps[@]}" segv; } 2>/dev/null && expect=139 ;;
    TERM) sig_run "$label" TERM "${steps[@]}" ready && expect=143 ;;
  esac
  [ "$RC" = "$expect" ] || fail "$label: status $RC, expected $expect: $(said "$label")"
  [ "$(cat side/until 2>&1)" = seen ] || fail "$label: the writer never wrote: $(cat side/until 2>&1)"
  sleep 1
  got=$(snapx c)
  [ "$got" = "$want" ] || fail "$label: a second after the run: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || fail "$label: left $(left_in c)"
  ended "$label"
done

# 2. A run that ends well: its background writer runs on.
fresh "mkdir out && earlier out/a.txt"
drv good well steps a out/a.txt sh "$BACKGROUND" until out/a.txt d
[ "$RC" = 0 ] || fail "good end: status $RC: $(said good)"
left=$(writers)
if [ -z "$left" ]; then
  fail "good end: the background writer was ended"
else
  before=$(stat -c %s c/out/a.txt)
  sleep 0.2
  [ "$(stat -c %s c/out/a.txt)" -gt "$before" ] || fail "good end: the background writer ($left) writes no more"
  kill -KILL $left
fi

# 3. os.waitpid(-1) never gives what a shell left; the script's own child
# is ended at the failure all the same.
fresh ":"
drv reap fail steps reap
[ "$RC" = 255 ] || fail "reap: status $RC: $(said reap)"
read -r given orphan child <side/reap 2>/dev/null
if [ -z "${child:-}" ]; then
  fail "reap: nothing noted: $(said reap)"
else
  [ "$given" = 0 ] || fail "reap: os.waitpid(-1, WNOHANG) gave $given, not only 0 (the background process: $orphan)"
  state_of "$child"
  [ -z "$STATE" ] || { fail "reap: the script's child ($child, $STATE) outlived the run"; kill -KILL "$child"; }
fi

# 4. signal.signal of the run's own signals, caught and not.
refused="is refused: the run ends by a crash signal itself, with every argument put back"
fresh ":"
drv signals well steps signal SIGSEGV signal SIGBUS signal SIGFPE signal SIGILL signal SIGABRT signal SIGRTMIN+4 \
  signal SIGUSR1
[ "$RC" = 0 ] || fail "signal.signal caught: status $RC: $(said signals)"
want=$(for s in SIGSEGV SIGBUS SIGFPE SIGILL SIGABRT; do echo "ValueError: Python: signal.signal($s) $refused"; done
  echo "ValueError: Python: signal.signal(SIGRTMIN+4) is refused: the run holds its other threads by that signal at a crash"
  echo "ValueError: signal only works in main thread of the main interpreter")
got=$(cat side/signal 2>&1)
[ "$got" = "$want" ] || fail "signal.signal caught: $(differs "$want" "$got")"
drv uncaught well steps signal_uncaught SIGABRT
[ "$RC" = 255 ] || fail "signal.signal uncaught: status $RC: $(said uncaught)"
grep -qxF "ValueError: Python: signal.signal(SIGABRT) $refused" uncaught.err ||
  fail "signal.signal uncaught: $(said uncaught)"

finish
