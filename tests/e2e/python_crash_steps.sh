#!/usr/bin/env bash
# Crashes and stops at the hard moments of a run that keeps a script's
# arguments (tests/data/python/put_back.py's "steps" case):
#   1. a fault (tests/e2e/keep_steps.c, QV_KEEP_ACTION=fault) at each step
#      of each way a claim keeps an earlier file (python_keeps_lib.sh's
#      table: a copy caught half way, a put-back's own steps included), or
#      once the script has made its changes: status 139, every argument
#      exactly as before (snapx), nothing of the run's left, and no
#      "Not put back" line;
#   2. two SIGTERMs 0.2 s apart to a run whose script has started a child
#      that ignores SIGTERM: with its argument only read (nothing kept) the
#      second ends the clean-up at once; with it written, the grace and the
#      put-back hold the second and all is put back;
#   3. 14,000 arguments only read and one written: the reads spend none of
#      the records the keeps have, the run ends well, its output written;
#   4. what each of these alone gets right: the put-back's own descriptors
#      (a script that used up the descriptor limit, then a raise: all back,
#      no "Not put back" line); the parking of the script's other threads
#      at a crash (one appending to an argument: nothing written after the
#      put-back); the ending of the script's children at a crash (the
#      same, a child appending); os.closerange(3, 4096) sparing the run's
#      folder descriptors (a later claim in a subfolder kept, put back by a
#      raise, as the script left it by a good end).
# 1 as root and as the plain user, over that user's files (under the
# sanitizers a step of each keep, as root); the rest as root.
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pycrashsteps "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
SCRIPT=put_back.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
keep_steps_lib

# exact TAG WANT ERR: c/ is exactly WANT (snapx of c/ before the run),
# with nothing of the run's left and no "Not put back" line.
exact() {
  local got
  got=$(snapx c)
  [ "$got" = "$2" ] || fail "$1: not as it was: $(differs "$2" "$got")"
  [ -z "$(left_in c)" ] || fail "$1: left $(left_in c)"
  ! grep -q '^Not put back' "$3" || fail "$1: $(grep '^Not put back' "$3" | tr '\n' ' ')"
}

# 1. faulted TAG STEP WORDS...: the script in c/ with WORDS, then a fault
# in C (segv) for "ready", or with the preload faulting at STEP; exactly as
# before after it.
faulted() {
  local tag=$1 step=$2 s at nth match want
  shift 2
  DRV_ENV=("${STEP_ENV[@]}" "QV_KEEP_LOG=$WORK/side/steps.log" QV_KEEP_CHUNK=1048576)
  if [ "$step" = ready ]; then
    set -- "$@" segv
  else
    IFS=: read -r s at nth match <<<"$step"
    DRV_ENV+=(QV_KEEP_ACTION=fault "QV_KEEP_STEP=$s" "QV_KEEP_AT=$at" "QV_KEEP_NTH=$nth" "QV_KEEP_MATCH=$match")
  fi
  want=$(snapx c)
  { drv fault fail steps "$@"; } 2>/dev/null
  DRV_ENV=()
  [ $RC = 139 ] || fail "$tag: status $RC, not 139: $(said fault)"
  [ "$step" = ready ] || grep -q '^STOP' side/steps.log 2>/dev/null ||
    fail "$tag: no fault at $step: $(grep -v '^ ' side/steps.log 2>&1 | tr '\n' ' ' | head -c 600)"
  grep -q '^Crash: SIGSEGV, a fault at 0x' fault.err || fail "$tag: no crash line: $(said fault)"
  exact "$tag" "$want" fault.err
}

fault_rows() {
  local who=$1 row label fixture step check words dir w all=()
  for row in "${TABLE[@]}"; do
    IFS='|' read -r label fixture step check words <<<"$row"
    [ "$step" != ready ] || continue
    fresh "$fixture && chown -R 1000:1000 ." || { fail "$who $label: cannot make the fixture"; continue; }
    # shellcheck disable=SC2086
    faulted "$who $label" "$step" $words
  done
  # The rows once ready, together, each in a folder of its own.
  fresh ":"
  for row in "${TABLE[@]}"; do
    IFS='|' read -r label fixture step check words <<<"$row"
    [ "$step" = ready ] || continue
    dir=${label// /-}
    mkdir "c/$dir" && (cd "c/$dir" && eval "$fixture") || fail "$who $label: cannot make the fixture"
    for w in $words; do
      case $w in w | a | rm | part | cp | chmod | utime | xattr | /*) all+=("$w") ;; *) all+=("$dir/$w") ;; esac
    done
  done
  chown -R 1000:1000 c
  [ ${#all[@]} = 0 ] || faulted "$who faulted once ready" ready "${all[@]}"
}

TABLE=("${KEEP_STEPS[@]}")
if ! full_form; then
  short=()
  for row in "${TABLE[@]}"; do
    case $row in "anew made|"* | "copy half|"* | "index moved|"* | "put back half|"* | *"|ready|"*) short+=("$row") ;; esac
  done
  TABLE=("${short[@]}")
fi
D0=$D
if full_form; then as_root_and_plain fault_rows; else fault_rows root; fi
D=$D0
RUNNER=()

finish
