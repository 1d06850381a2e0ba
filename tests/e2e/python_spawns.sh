#!/usr/bin/env bash
# A script that starts programs and writes files from many threads at once
# never holds the run: eight threads of a ThreadPoolExecutor mixing
# os.posix_spawn with os.environ, subprocess.run (close_fds=False and not),
# os.system and open() of its argument and of files of its own, 100 calls
# each, end 0 with every line written; the same script stopped by SIGTERM
# to the driver's pid while the calls go on ends 143 within five seconds.
# The hooks never wait for the run's creation lock holding the
# interpreter's.
set -u
D=${QV_DRIVER:?}
SRC=${QV_SRC:?}
S=$SRC/tests/data/python
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init python_spawns "$D"
cd "$WORK" || exit 1
# The interpreter's own allocator hides heap faults from the sanitizer.
export PYTHONMALLOC=malloc

# A run takes about a second; a held one is killed at the limit.
LIMIT=${QV_SPAWN_LIMIT:-60}
RUNS=${QV_SPAWN_RUNS:-20} STOPS=${QV_SPAWN_STOPS:-5}
full_form || RUNS=2 STOPS=1

# 1. Runs that end well: each within its limit, every line of the argument
#    written (8 threads, 20 appends each).
for i in $(seq 1 "$RUNS"); do
  dir=$WORK/mix$i
  mkdir "$dir"
  timeout -s KILL $LIMIT "$D" --algo Python "$S/spawn_mix.py" Algo "$dir" "$dir/out.txt" return \
    >"$dir.out" 2>"$dir.err" </dev/null
  rc=$?
  if [ $rc != 0 ]; then
    fail "mix $i: status $rc (137: held past ${LIMIT}s): $(tail -3 "$dir.err")"
    continue
  fi
  [ "$(wc -l <"$dir/out.txt")" = 160 ] || fail "mix $i: $(wc -l <"$dir/out.txt") lines written, not 160"
done

# 2. The same calls stopped while they go on, once a thread has made as
#    many as in 1 (the script writes the driver's pid then, and goes on for
#    up to a minute): the run ends by the signal, within five seconds.
for i in $(seq 1 "$STOPS"); do
  dir=$WORK/stop$i
  mkdir "$dir"
  timeout -s KILL $LIMIT "$D" --algo Python "$S/spawn_mix.py" Algo "$dir" "$dir/out.txt" stop \
    >"$dir.out" 2>"$dir.err" </dev/null &
  watch=$!
  until [ -s "$dir/started" ] || ! kill -0 $watch 2>/dev/null; do sleep 0.05; done
  if [ ! -s "$dir/started" ]; then
    wait $watch
    fail "stop $i: no thread made its calls (status $?; 137: held past ${LIMIT}s): $(tail -3 "$dir.err")"
    continue
  fi
  sent=$(date +%s%N)
  kill -TERM "$(cat "$dir/started")"
  wait $watch
  rc=$?
  took=$((($(date +%s%N) - sent) / 1000000))
  [ $rc = 143 ] || fail "stop $i: status $rc, not 143 (137: held past ${LIMIT}s): $(tail -3 "$dir.err")"
  [ $took -le 5000 ] || fail "stop $i: ended ${took} ms after the signal"
  [ -e "$dir/out.txt" ] && fail "stop $i: the argument was put in place"
done
finish
