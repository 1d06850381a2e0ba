#!/usr/bin/env bash
# A Python script's children are the run's. A run that fails ends every
# child the script started and did not wait for (subprocess.Popen,
# os.posix_spawn; the whole group of one started in a session of its own),
# with every process under it (a shell's program, a pipeline), before its
# removal: none of them runs on, or writes a file, once the
# driver has exited. A run that succeeds leaves such a child running, as
# Python does. A child leaves the run's children when the script reaps it,
# whichever wait does it. A command the run ends because another algorithm
# failed (Pelwick's aligner) is not reported as a failure of its own. The
# other stopped runs are in signals.sh.
set -u
D=${QV_DRIVER:?}
SRC=${QV_SRC:?}
S=$SRC/tests/data/python
SV=${QV_TESTDATA:?}/sv-quick
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init python_children "$D"
cd "$WORK" || exit 1
# The interpreter's own allocator hides heap faults from the sanitizer.
export PYTHONMALLOC=malloc

# alive PID: true while process PID runs (a zombie left for its new parent
# to reap does not count).
alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) && [ -n "$stat" ] && [ "${stat#Z}" = "$stat" ]
}
# gone PID: true once process PID has ended; a process signalled by the run
# may still be on its way out (two seconds at most: the run's SIGKILL).
gone() {
  local until=$((SECONDS + 3))
  while alive "$1"; do
    [ $SECONDS -le $until ] || return 1
    sleep 0.01
  done
}

# 1. A failing run: the child the script left running (its grandchild too,
#    in the group of a child started with start_new_session=True) is ended
#    and reaped before the driver exits.
for how in popen spawn session; do
  name=fail_$how
  mkdir "$name"
  run "$name" --algo Python "$S/children.py" Algo "$how" fail "$WORK/$name"
  [ "$RC" = 255 ] || fail "$name: status $RC, not 255: $(tail -3 "$name.err")"
  grep -qx "Python: python execution error" "$name.err" || fail "$name: $(tail -3 "$name.err")"
  if [ -s "$name/child.pid" ]; then
    child=$(cat "$name/child.pid")
    kill -0 "$child" 2>/dev/null && fail "$name: the child ($child) outlived the run" && kill -KILL "$child"
  else
    fail "$name: the script started no child"
  fi
  if [ "$how" = session ]; then
    grand=$(cat "$name/grand.pid" 2>/dev/null)
    if [ -z "$grand" ]; then
      fail "$name: no grandchild started"
    elif ! gone "$grand"; then
      fail "$name: the grandchild in the child's group ($grand) outlived the run"
      kill -KILL "$grand"
    fi
  fi
done

# 2. (guard) A run that succeeds leaves the child the script did not wait
#    for running.
mkdir ok_popen
run ok_popen --algo Python "$S/children.py" Algo popen return "$WORK/ok_popen"
[ "$RC" = 0 ] || fail "ok_popen: status $RC: $(tail -3 ok_popen.err)"
if [ -s ok_popen/child.pid ]; then
  child=$(cat ok_popen/child.pid)
  kill -0 "$child" 2>/dev/null || fail "ok_popen: the child of a run that succeeded was ended"
  kill -KILL "$child" 2>/dev/null
  rm -f ok_popen/late.txt
else
  fail "ok_popen: the script started no child"
fi

# 3. Every way a script reaps its child lets it go: the run holds a pidfd
#    for each child while it runs and none once it is reaped.
#    asyncio runs alone, without the sanitizer's leak check: the interpreter
#    leaks its event loop's objects in a sub-interpreter, with or without a
#    child.
WAYS=(wait poll os.waitpid os.wait os.wait3 os.wait4 os.waitid os.waitid-WNOWAIT os.popen os.system)
run reaps --algo Python "$S/reaps.py" Algo reaps.txt "${WAYS[@]}"
[ "$RC" = 0 ] || fail "reaps: status $RC: $(tail -3 reaps.err)"
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 run reaps_asyncio --algo Python "$S/reaps.py" Algo \
  reaps_asyncio.txt asyncio
[ "$RC" = 0 ] || fail "reaps (asyncio): status $RC: $(tail -3 reaps_asyncio.err)"
for way in "${WAYS[@]}" asyncio; do
  grep -qhx "$way 1 0" reaps.txt reaps_asyncio.txt ||
    fail "reaps: $way: $(grep -h "^$way " reaps.txt reaps_asyncio.txt || echo none) (pidfds while it runs, once reaped: want 1 0)"
done

# 4. Pelwick's aligner (the fake one, held running) ended because the
#    script beside it failed: the script's failure is the run's one error,
#    the aligner is not reported as failing, and it is gone.
mkdir pelwick
FAKE_DIR=$WORK/pelwick FAKE_MODE=hold run pelwick -t 4 -r "$SV/ref.fa" -i "$SV/tumor.bam" -i "$SV/normal.bam" \
  --interval chr1:490000-545000 --algo Pelwick --tumor_sample TUMOR --normal_sample NORMAL \
  --disable_detector snv_indel --sv_map_cmd "$HERE/sv_fake_aligner.sh" pelwick/out.vcf.gz \
  --algo Python "$S/fails_beside.py" Algo "$WORK/pelwick/holding"
[ "$RC" = 255 ] || fail "pelwick: status $RC, not 255: $(tail -3 pelwick.err)"
if [ -s pelwick/holding ]; then
  aligner=$(cat pelwick/holding)
  [ "$(grep -c "python execution error" pelwick.err)" = 1 ] || fail "pelwick: the script's failure: $(tail -5 pelwick.err)"
  grep -q "Error in realigning\|aligner command" pelwick.err &&
    fail "pelwick: the aligner the run ended is reported: $(grep -A1 "Error in realigning" pelwick.err | head -c 400)"
  gone "$aligner" || { fail "pelwick: the aligner ($aligner) outlived the run"; kill -KILL "$aligner"; }
else
  fail "pelwick: the aligner never ran: $(tail -3 pelwick.err)"
fi
[ -z "$(ls -A pelwick | grep -v '^args$\|^stdin.fq$\|^holding$')" ] || fail "pelwick: files left: $(ls -A pelwick)"

# 5. What a script's shell starts is the run's too: a program of its own
#    under the shell of subprocess.Popen(shell=True), os.popen and os.system
#    (in a thread), and first in a pipeline, with cat after it. A run that
#    fails, or that SIGTERM or SIGINT sent to the driver alone stops, ends
#    the shell and everything under it (tree.pids, taken by the script once
#    the program runs) before the driver exits. Each run is under `timeout
#    -s KILL`; one stopped is signalled once the script has written
#    tree.pids.
tree_case() {
  local name=$1 how=$2 end=$3 bg
  mkdir "$name"
  if [ "$end" = fail ] || [ "$end" = return ]; then
    timeout -s KILL 60 "$D" --algo Python "$S/children.py" Algo "$how" "$end" "$WORK/$name" >"$name.out" \
      2>"$name.err" </dev/null
    RC=$?
    return
  fi
  timeout -s KILL 60 "$D" --algo Python "$S/children.py" Algo "$how" wait "$WORK/$name" >"$name.out" \
    2>"$name.err" </dev/null &
  bg=$!
  for _ in $(seq 1 6000); do
    [ -s "$name/tree.pids" ] || ! kill -0 "$bg" 2>/dev/null && break
    sleep 0.01
  done
  [ -s "$name/tree.pids" ] && kill -s "$end" "$(cat "$name/driver.pid")"
  wait "$bg"
  RC=$?
}
for how in shell ospopen system_thread pipeline; do
  for end in fail TERM INT; do
    name=tree_${how}_$end
    tree_case "$name" "$how" "$end"
    want=255
    [ "$end" = fail ] || want=$((128 + $(kill -l "$end")))
    [ "$RC" = "$want" ] || fail "$name: status $RC, not $want: $(tail -3 "$name.err")"
    if [ -s "$name/tree.pids" ]; then
      # The program, the shell and cat: each ended (or left to its parent to
      # reap) by the time the driver has exited.
      left=()
      mapfile -t tree <"$name/tree.pids"
      for pid in "${tree[@]}"; do
        alive "$pid" && left+=("$pid") && fail "$name: $(ps -o args= -p "$pid") ($pid) outlived the run"
      done
      [ ${#left[@]} = 0 ] || kill -KILL "${left[@]}"
    else
      fail "$name: the program never ran: $(tail -3 "$name.err")"
    fi
  done
done

# 6. (guard) A run that succeeds leaves the shell child and its program
#    running.
tree_case tree_ok shell return
[ "$RC" = 0 ] || fail "tree_ok: status $RC: $(tail -3 tree_ok.err)"
if [ -s tree_ok/tree.pids ]; then
  mapfile -t tree <tree_ok/tree.pids
  for pid in "${tree[@]}"; do
    alive "$pid" || fail "tree_ok: $pid, under the shell child of a run that succeeded, was ended"
  done
  kill -KILL "${tree[@]}" 2>/dev/null
  rm -f tree_ok/late.txt
else
  fail "tree_ok: the program never ran: $(tail -3 tree_ok.err)"
fi

# Past the children's three seconds: none of them wrote late.txt.
sleep 3.5
late=$(find "$WORK" -name late.txt)
[ -z "$late" ] || fail "a child wrote after its run ended: $late"
finish
