#!/usr/bin/env bash
# SIGKILL at each step of each way a script's claim keeps an earlier file
# (tests/e2e/keep_steps.c stops the driver at the step, the row kills it
# there), then the README's restoring of the folder (recipe.sh in
# python_keeps_lib.sh): at every step each .qvkeep- file holds its name's
# earlier file whole (bytes, mode, owner, group, user.note, modification
# time), and after the recipe every argument is exactly as before the run,
# its inode and other hard links included, with nothing of the run's left.
# The keeps: a write that starts anew (a link of the earlier file, a new
# file made with its metadata and renamed onto the name), a copy (the
# temporary made, half copied, copied, named; FICLONE refused so the copy
# goes by parts), a removal and a replacement (a link), a BAM's indexes
# moved aside, a hard-linked argument (a copy, written in place; appended
# then replaced: two kept files for one name; both names arguments,
# appended through each: one copy of the earlier file), and metadata
# changes (kept on disk only by a later data claim), a database's side
# files beside an appended argument (one that stood there linked aside, its
# copy made and put at its name, all before the argument's own keep; one
# that had none made, or one that stood there written, by a child once
# ready), sqlite databases with an earlier hot journal or log, claimed by
# an "ab" open, then a committed transaction and an open update that
# spilled (killed once their side files are kept and not the database,
# once it is too, and once ready: each opens with integrity_check ok and
# its earlier rows after the recipe; two runs of one pid killed one after
# the other, then the recipe once); and SIGKILL while a
# failed run puts its files back (a copy half written back, a link renamed
# back). As root and as the plain user, over files of the plain user's
# (under the sanitizers a step of each keep, as root).
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pykeepkill "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
SCRIPT=put_back.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
keep_steps_lib

# The keeps and their steps are python_keeps_lib.sh's (keep_steps_table,
# below); the rows killed once ready run together, each in a folder of its
# own.

# await PID: CAME "stopped" once PID is stopped, "ready" once the script
# has noted it, "ended" once PID has ended (a minute at most).
await() {
  local i
  CAME=ended
  for ((i = 0; i < 6000; i++)); do
    state_of "$1"
    case $STATE in
      T | t) CAME=stopped && return ;;
      "" | Z | X) return ;;
    esac
    [ -e side/ready ] && CAME=ready && return
    tick
  done
}

# killed TAG STEP WORDS...: the script in c/ with WORDS, then "ready" (but
# for a step of the put-back), run with the preload and stopped at STEP (or,
# for "ready", once the script has said so), then SIGKILL: each kept file must hold its name's earlier file
# (by WANT, the snapshot before the run) whole; then the recipe.
killed() {
  local tag=$1 step=$2 s at nth match env pid bad
  shift 2
  env=("${STEP_ENV[@]}" "QV_KEEP_LOG=$WORK/side/steps.log" QV_KEEP_CHUNK=1048576)
  if [ "$step" != ready ]; then
    IFS=: read -r s at nth match <<<"$step"
    env+=("QV_KEEP_STEP=$s" "QV_KEEP_AT=$at" "QV_KEEP_NTH=$nth" "QV_KEEP_MATCH=$match")
  fi
  [[ $step == back:* ]] || set -- "$@" ready
  (cd c && exec "${RUNNER[@]}" "${env[@]}" "$D" --algo Python "$WORK/put_back.py" Algo fail steps "$@") \
    >run.out 2>run.err </dev/null &
  pid=$!
  await $pid
  [ "$CAME" = "$([ "$step" = ready ] && echo ready || echo stopped)" ] ||
    fail "$tag: the run $CAME before the step $step: $(grep -v '^ ' side/steps.log 2>&1 | tr '\n' ' ' | head -c 600) $(said run)"
  kill -KILL $pid 2>/dev/null
  { wait $pid; } 2>/dev/null
  bad=$(unwhole c "$WANT")
  [ -z "$bad" ] || fail "$tag: a kept file not whole when killed: $bad"
  [ -z "${KEEP:-}" ] || { echo "== $tag ($CAME)" && cat side/steps.log; } >>steps.all 2>/dev/null
  restore c
}

# restored TAG CHECK WANT GOT: after the recipe, GOT (a snapshot) is WANT,
# whole or ("data") by the bytes and inode of each file.
restored() {
  local want=$3 got=$4 cut='s/^([^ ]+) file [0-7]+ uid [0-9]+ gid [0-9]+ ([0-9a-f]{40}) .* (inode=[0-9]+) .*$/\1 \2 \3/'
  if [ "$2" = data ]; then
    want=$(sed -E "$cut" <<<"$want")
    got=$(sed -E "$cut" <<<"$got")
  fi
  [ "$got" = "$want" ] || fail "$1: after the recipe: $(differs "$want" "$got")"
}

rows() {
  local who=$1 row label fixture step check words tag dir got
  for row in "${TABLE[@]}"; do
    IFS='|' read -r label fixture step check words <<<"$row"
    [ "$step" != ready ] || continue
    tag="$who $label"
    fresh "$fixture && chown -R 1000:1000 ." || { fail "$tag: cannot make the fixture"; continue; }
    WANT=$(snapx c)
    # shellcheck disable=SC2086
    killed "$tag" "$step" $words
    restored "$tag" "$check" "$WANT" "$(snapx c)"
    [ -z "$(left_in c)" ] || fail "$tag: the recipe left $(left_in c)"
    case $check in "db "*) db_opens "$tag" c "${check#db }" ;; esac
  done
  # The rows killed once ready, together: each row's names in its folder.
  ready_rows_together "$who"
  [ ${#ALL[@]} = 0 ] && return
  chown -R 1000:1000 c
  WANT=$(snapx c)
  killed "$who killed once ready" ready "${ALL[@]}"
  got=$(snapx c)
  for row in "${TABLE[@]}"; do
    IFS='|' read -r label fixture step check words <<<"$row"
    [ "$step" = ready ] || continue
    dir=${label// /-}
    restored "$who $label" "$check" "$(grep "^$dir/" <<<"$WANT")" "$(grep "^$dir/" <<<"$got")"
    case $check in "db "*) db_opens "$who $label" "c/$dir" "${check#db }" ;; esac
  done
  [ -z "$(left_in c)" ] || fail "$who killed once ready: the recipe left $(left_in c)"
}

# Two runs over one database killed one after another, then the recipe
# once: the first run's journal (made by it, or the earlier hot journal it
# kept) is what the second keeps. Each run is process 1 of a pid namespace
# of its own, as in a container, so only their kept names' run part tells
# them apart. The database exact after, opening with its earlier rows.
twice_killed() {
  local mode=$1 tag="two runs, one pid, $1" n pid
  fresh "db_fixture $mode" || { fail "$tag: cannot make the fixture"; return; }
  WANT=$(snapx c)
  for n in 1 2; do
    rm -f side/ready
    (cd c && exec unshare --pid --fork --kill-child=SIGKILL "$D" --algo Python "$WORK/put_back.py" Algo fail steps \
      sqlite d.sqlite ready) >run.out 2>run.err </dev/null &
    pid=$!
    ready $pid && [ "$(cat side/ready)" = 1 ] || fail "$tag: run $n never ready as process 1: $(said run)"
    kill -KILL $pid 2>/dev/null
    { wait $pid; } 2>/dev/null
  done
  restore c
  restored "$tag" exact "$WANT" "$(snapx c)"
  [ -z "$(left_in c)" ] || fail "$tag: the recipe left $(left_in c)"
  db_opens "$tag" c "$mode"
}
if unshare --pid --fork --kill-child=SIGKILL true 2>/dev/null; then
  for mode in journal $(full_form && echo hot); do twice_killed $mode; done
else
  echo "note: no pid namespace here: the rows of two runs with one pid are skipped" >&2
fi

# Under the sanitizers: a step of each keep, and the rows killed once
# ready, as root.
keep_steps_table "anew made" "copy half" "copy named" "index moved"
D0=$D
if full_form; then as_root_and_plain rows; else rows root; fi
D=$D0
finish
