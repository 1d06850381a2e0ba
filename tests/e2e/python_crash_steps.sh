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
#      second ends the clean-up at once (1 s allowed; the child's grace
#      held would take 2 s); with it written, the grace and the put-back
#      hold the second and all is put back; the child ended either way;
#   3. 14,000 arguments only read and one written: their watches spend
#      none of the keeps' records, the run ends well, its output written;
#   4. what each of these alone gets right: the put-back's own descriptors
#      (a script that used up the descriptor limit, then a raise: all back,
#      no "Not put back" line); the parking of the script's other threads
#      at a crash (one appending to an argument while a fault runs without
#      the interpreter's lock: nothing written after the put-back); the
#      ending of the script's children at a crash (the same, a child
#      appending); os.closerange(3, 4096) sparing the run's folder
#      descriptors (a later claim in a subfolder kept, put back by a raise,
#      as the script left it by a good end);
#   5. every line a put-back prints true and once: a BAM argument with only
#      its .bam.bai and a VCF with only its .tbi, both written, then a
#      fault or a sent SIGABRT (which ends the run through the stop path):
#      the `Put back:` line names the four files that stood there, each
#      once, and no other name; an argument only read that a program
#      changed is named by a `Changed, not kept:` line at a crash, with
#      nothing kept too; a kept name cut to the file-name limit, then a
#      raise or a fault: the argument exact and no `.names` list left.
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
  local who=$1 row label fixture step check words
  for row in "${TABLE[@]}"; do
    IFS="|" read -r label fixture step check words <<<"$row"
    [ "$step" != ready ] || continue
    fresh "$fixture && chown -R 1000:1000 ." || { fail "$who $label: cannot make the fixture"; continue; }
    # shellcheck disable=SC2086
    faulted "$who $label" "$step" $words
    case $check in "db "*) db_opens "$who $label" c "${check#db }" ;; esac
  done
  # The rows once ready, together, each in a folder of its own.
  ready_rows_together "$who"
  chown -R 1000:1000 c
  [ ${#ALL[@]} = 0 ] || faulted "$who faulted once ready" ready "${ALL[@]}"
  for row in "${TABLE[@]}"; do
    IFS="|" read -r label fixture step check words <<<"$row"
    [ "$step" = ready ] || continue
    case $check in "db "*) db_opens "$who $label" "c/${label// /-}" "${check#db }" ;; esac
  done
}

keep_steps_table "anew made" "copy half" "index moved" "put back half"
D0=$D
if full_form; then as_root_and_plain fault_rows; else fault_rows root; fi
D=$D0
RUNNER=()

# 2. Two SIGTERMs 0.2 s apart to a run whose script started a child that
# ignores SIGTERM (its pid in side/child), with in.txt only read or out.txt
# written: the second ends a clean-up that has nothing to put back at once
# (the child's grace cut short: 2 s, were it held), and is held by one
# that has (all put back). The child is ended either way.
STUBBORN="trap '' TERM; sleep 60 >/dev/null 2>&1 & echo \$! >$WORK/side/child"
term_twice() {
  local tag=$1 want sent took
  shift
  fresh "earlier in.txt out.txt"
  want=$(snapx c)
  CASE=$WORK/twice
  rm -rf "$CASE" && mkdir -p "$CASE"
  cd c && signal_start "$D" --algo Python "$WORK/put_back.py" Algo fail steps "$@" sh "$STUBBORN" ready
  cd "$WORK" || exit 1
  if ready $PID; then
    kill -TERM $PID
    sleep 0.2
    kill -TERM $PID
    sent=$EPOCHREALTIME
  else
    fail "$tag: the script was never ready: $(tail -c 400 "$CASE/run.err")"
    kill -KILL $PID
  fi
  { wait $PID; } 2>/dev/null
  RC=$?
  took=$(awk -v a="$sent" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')
  cp "$CASE/run.err" twice.err
  [ $RC = 143 ] || fail "$tag: status $RC, not 143: $(said twice)"
  exact "$tag" "$want" twice.err
  state_of "$(cat side/child 2>/dev/null)"
  case $STATE in "" | Z | X) ;; *) fail "$tag: the child that ignores SIGTERM outlived the run" && kill -KILL "$(cat side/child)" ;; esac
  TOOK=$took
}
term_twice "two SIGTERMs, nothing kept" r in.txt
awk -v t="$TOOK" 'BEGIN {exit !(t <= 1.0)}' || fail "two SIGTERMs, nothing kept: $TOOK s from the second to the end"
term_twice "two SIGTERMs, out.txt kept" r in.txt w out.txt

# 3. 14,000 arguments only read, each named as a BAM (not one, read as
# text: a set-up watches it and its four index names, 70,000 in all, more
# than the keeps' 65,536 records), and out.txt written: the run ends well,
# out.txt as the script left it, the arguments read as they were.
fresh "$PY -S -c 'for i in range(14000): open(\"r%05d.bam\" % i, \"w\").write(\"read %d\\n\" % i)' && earlier out.txt"
many=()
for ((i = 0; i < 14000; i++)); do printf -v name 'r%05d.bam' $i && many+=(r "$name"); done
want=$(snapx c | grep -v '^out\.txt ')
drv many well steps "${many[@]}" w out.txt
[ $RC = 0 ] || fail "14,000 arguments read: status $RC: $(said many)"
[ "$(cat c/out.txt 2>&1)" = "written by the script" ] || fail "14,000 arguments read: out.txt holds $(head -c 80 c/out.txt 2>&1)"
[ "$(snapx c | grep -v '^out\.txt ')" = "$want" ] || fail "14,000 arguments read: the arguments read changed"
[ -z "$(left_in c)" ] || fail "14,000 arguments read: left $(left_in c | head -c 300)"

# 4. What each piece alone gets right.
# The put-back's own descriptors: the script holds every one the limit
# leaves, then raises.
fresh "earlier new.txt app.txt gone.txt && ln app.txt twin.txt"
want=$(snapx c)
(ulimit -n 256 && drv fds fail steps w new.txt a app.txt rm gone.txt fds && exit $RC)
RC=$?
[ $RC = 255 ] || fail "descriptor limit: status $RC: $(said fds)"
grep -q ' EMFILE$' side/fds 2>/dev/null || fail "descriptor limit: the script's descriptors: $(cat side/fds 2>&1)"
exact "descriptor limit" "$want" fds.err

# The parking of the script's other threads, and the ending of its
# children, at a crash: a thread of the script appending to out.txt while
# the fault runs without the interpreter's lock (and with it, the thread
# waiting for the lock meanwhile), or a child appending to it: nothing is
# written after the put-back.
APPENDING=(
  "a thread appending, a fault without the lock|thread out.txt segv_free"
  "a thread appending, a fault with the lock|thread out.txt segv"
  "a child appending|w out.txt loop out.txt segv"
)
for row in "${APPENDING[@]}"; do
  tag="a crash: ${row%%|*}"
  fresh "earlier out.txt"
  want=$(snapx c)
  # shellcheck disable=SC2086
  { drv appending fail steps ${row#*|}; } 2>/dev/null
  [ $RC = 139 ] || fail "$tag: status $RC, not 139: $(said appending)"
  exact "$tag" "$want" appending.err
  sleep 0.2
  [ "$(snapx c)" = "$want" ] || fail "$tag: written after the run ended: $(differs "$want" "$(snapx c)")"
done

# os.closerange(3, 4096) spares the descriptor of the folder a later claim
# of sub/x.txt keeps in: a raise puts it back, a good end leaves it as the
# script wrote it.
for end in fail well; do
  tag="os.closerange, then a claim, $end"
  fresh "mkdir sub && earlier sub/x.txt"
  want=$(snapx c)
  drv closeall $end steps closeall w sub/x.txt
  if [ $end = fail ]; then
    [ $RC = 255 ] || fail "$tag: status $RC: $(said closeall)"
    exact "$tag" "$want" closeall.err
  else
    [ $RC = 0 ] || fail "$tag: status $RC: $(said closeall)"
    [ "$(cat c/sub/x.txt 2>&1)" = "written by the script" ] || fail "$tag: sub/x.txt holds $(head -c 80 c/sub/x.txt 2>&1)"
    [ "$(ls -A c c/sub | tr '\n' ' ')" = "c: sub  c/sub: x.txt " ] || fail "$tag: left $(ls -A c c/sub | tr '\n' ' ')"
  fi
done

# 5. LABEL | status | FIXTURE | the script's steps ("ready": SIGABRT sent
# once the script is ready) | the names the `Put back:` line gives ("-":
# no such line) | the argument a `Changed, not kept:` line names ("-":
# none).
LONG=$(printf '%0240d.txt' 0)
LINES=(
  "indexes, a fault|139|fixture_of bam bai && fixture_of vcf.gz tbi && earlier w.txt|cp $NEWBAM out.bam cp $WORK/fx/new.vcf.gz out.vcf.gz r w.txt sh echo>>w.txt segv|out.bam out.bam.bai out.vcf.gz out.vcf.gz.tbi|w.txt"
  "indexes, SIGABRT sent|134|fixture_of bam bai && fixture_of vcf.gz tbi && earlier w.txt|cp $NEWBAM out.bam cp $WORK/fx/new.vcf.gz out.vcf.gz r w.txt sh echo>>w.txt ready|out.bam out.bam.bai out.vcf.gz out.vcf.gz.tbi|w.txt"
  "nothing kept, a fault|139|earlier w.txt|r w.txt sh echo>>w.txt segv|-|w.txt"
  "a cut kept name, a raise|255|earlier $LONG|w $LONG|-|-"
  "a cut kept name, a fault|139|earlier $LONG|w $LONG segv|$LONG|-"
)
for row in "${LINES[@]}"; do
  IFS='|' read -r tag status fixture words named changed <<<"$row"
  fresh "$fixture"
  want=$(snapx c | grep -v '^w\.txt ')
  if [[ $words == *ready ]]; then
    # shellcheck disable=SC2086
    sig_run lines ABRT steps $words
  else
    # shellcheck disable=SC2086
    { drv lines fail steps $words; } 2>/dev/null
  fi
  [ $RC = "$status" ] || fail "$tag: status $RC, not $status: $(said lines)"
  got=$(snapx c | grep -v '^w\.txt ')
  [ "$got" = "$want" ] || fail "$tag: not as it was: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
  ! grep -q '^Not put back' lines.err || fail "$tag: $(grep '^Not put back' lines.err | tr '\n' ' ')"
  # Each name once, in the one line.
  got=$(sed -n 's/^Put back: //p' lines.err | sed 's/, /\n/g' | sort | tr '\n' ' ')
  [ "$named" = - ] && named=
  [ "$(grep -c '^Put back: ' lines.err)" -le 1 ] && [ "$got" = "${named:+$named }" ] ||
    fail "$tag: put back '$got', not '${named:+$named }': $(grep '^Put back' lines.err | head -c 600)"
  got=$(sed -n 's/^Changed, not kept: \([^ ]*\) .*/\1/p' lines.err | tr '\n' ' ')
  [ "$changed" = - ] && changed=
  [ "$got" = "${changed:+$changed }" ] || fail "$tag: changed, not kept: '$got', not '${changed:+$changed }'"
done

finish
