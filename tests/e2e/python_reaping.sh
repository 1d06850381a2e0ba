#!/usr/bin/env bash
# The processes a script's shells leave behind are the driver's children
# (their subreaper): those that exit are reaped as init would reap them,
# and the script's own waits get what plain Python gets.
#   1. 2,000 background jobs (`sh -c "sleep 0.05 & exit 0"`, one every
#      millisecond or so) in a run that ends well: the driver's zombies,
#      sampled from /proc every 10 ms while it runs, are never more than the
#      32 it leaves standing for a C library's own wait and what starts
#      within a fifth of a second at the run's pace (its looks come 20 ms
#      apart, a reaping waits while a child is being started), and no more
#      than those 32 are left half a second after the last job;
#   2. 1,500 such jobs, as fast as they go, as a uid with no other
#      process under `ulimit -u 1000`, with a parent of the row's own above
#      the driver that makes itself a subreaper and reaps every process at
#      once (this machine's init need not): the run ends well, every job
#      run (a driver that reaps none runs out of processes near the
#      thousandth, `sh: 0: Cannot fork`);
#   3. subprocess.run, os.posix_spawn + os.waitpid, os.system, every wait
#      for any child with none of the script's own left and with one
#      running (once a shell's background job has exited), the waits of
#      its own process group, and a child forked through C (ctypes) that
#      exits at once and is waited for by its pid once 40 orphans have
#      exited after it (so the driver has reaped it, and the wait gets what
#      it kept): each answer is the one /usr/bin/python3 gives running the
#      same code (tests/data/python/reaping.py).
# Case 2 as root and in the normal build only (it switches users, and its
# pace is the subject).
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyreaping "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
S=$QV_SRC/tests/data/python
cp "$S/reaping.py" reaping.py && chmod 644 reaping.py
K=(timeout -s KILL 120)

# sampled PID: until process PID ends (killed two minutes on), counts its
# children that are zombies every 10 ms; prints the most seen at once and
# the number of samples.
sampled() {
  /usr/bin/python3 -c '
import os, signal, sys, time
pid, most, samples = sys.argv[1], 0, 0
end = time.time() + 120
while True:
    if time.time() > end:
        os.kill(int(pid), signal.SIGKILL)
    try:
        tasks = os.listdir("/proc/%s/task" % pid)
    except OSError:
        break
    n = 0
    for t in tasks:
        try:
            with open("/proc/%s/task/%s/children" % (pid, t)) as f:
                kids = f.read().split()
        except OSError:
            continue
        for k in kids:
            try:
                with open("/proc/%s/stat" % k) as f:
                    n += f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                pass
    most, samples = max(most, n), samples + 1
    time.sleep(0.01)
print(most, samples)' "$1"
}

# 1. 2,000 jobs in a run that ends well, sampled.
mkdir side1
"$D" --algo Python reaping.py Algo side1 jobs 2000 1 >jobs.out 2>jobs.err </dev/null &
pid=$!
read -r most samples < <(sampled $pid)
wait $pid
rc=$?
[ $rc = 0 ] || fail "2,000 jobs: status $rc: $(tail -3 jobs.err)"
[ "$(cat side1/jobs 2>/dev/null)" = 2000 ] || fail "2,000 jobs: not all ran: $(tail -3 jobs.err)"
[ "${samples:-0}" -ge 100 ] || fail "2,000 jobs: sampled ${samples:-0} times only"
# What starts in a fifth of a second at the pace the jobs went.
look=$(awk -v s="$(cat side1/seconds 2>/dev/null)" 'BEGIN { print (s > 0) ? int(2000 * 0.2 / s) + 1 : 0 }')
[ "${most:-9999}" -le $((32 + look)) ] || fail "2,000 jobs: $most zombies of the driver at once (32 stand, $look start in 0.2 s)"
end=$(cat side1/end 2>/dev/null)
[ -n "$end" ] && [ "$end" -le 32 ] || fail "2,000 jobs: ${end:-no count of} zombies left at the end"

# 2. 1,500 jobs under a process limit, as a uid with no process of its
# own, below a parent that reaps at once.
free_uid() {
  local uid
  for uid in 1001 65534; do
    [ -z "$(ps -o pid= -u $uid 2>/dev/null)" ] && echo $uid && return
  done
}
if [ "$(id -u)" = 0 ] && full_form && command -v setpriv >/dev/null; then
  uid=$(free_uid)
  if [ -z "$uid" ]; then
    echo "note: no uid without processes (1001, 65534): the process limit case is not run" >&2
  else
    chmod 755 "$WORK"
    mkdir -m 777 side2
    run_as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
    DP=$D
    if ! "${run_as[@]}" test -x "$DP"; then
      mkdir -p -m 755 pu && cp "$D" pu/driver && chmod 755 pu/driver && DP=$WORK/pu/driver
    fi
    cat >reaping_parent.py <<'EOF'
import ctypes, os, sys
# A subreaper that reaps every process under it as soon as it exits, as
# init does where it reaps: the driver's status once nothing is left.
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
driver = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ)
status = 1
while True:
    try:
        pid, st = os.wait()
    except ChildProcessError:
        break
    if pid == driver:
        status = os.waitstatus_to_exitcode(st)
sys.exit(status if status >= 0 else 128 - status)
EOF
    (cd side2 && exec "${K[@]}" "${run_as[@]}" /bin/bash -c 'ulimit -u 1000 && exec "$@"' bash /usr/bin/python3 \
      "$WORK/reaping_parent.py" "$DP" --algo Python "$WORK/reaping.py" Algo "$WORK/side2" jobs 1500 0) \
      >limit.out 2>limit.err </dev/null
    rc=$?
    [ $rc = 0 ] || fail "1,500 jobs under ulimit -u 1000 (uid $uid): status $rc: $(grep -v ': [0-9]* calls \|^ *[a-z ]*:' limit.err | tail -3)"
    [ "$(cat side2/jobs 2>/dev/null)" = 1500 ] || fail "1,500 jobs: not all ran"
    left=$(ps -o pid= -u "$uid")
    [ -z "$left" ] || { fail "1,500 jobs: processes of uid $uid left: $left"; kill -KILL $left 2>/dev/null; }
  fi
fi

# 3. The script's waits against plain Python's, case by case.
CASES=(run spawn system none own group waitid fork)
mkdir side3 plain3
"${K[@]}" /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import reaping; reaping.waits(*sys.argv[2:])' \
  "$WORK" plain3 "${CASES[@]}" >plain.out 2>plain.err </dev/null || fail "plain Python: $(tail -3 plain.err)"
run waits --algo Python reaping.py Algo side3 waits "${CASES[@]}"
[ "$RC" = 0 ] || fail "waits: status $RC: $(tail -3 waits.err)"
if [ -s plain3/waits ] && [ -s side3/waits ]; then
  diff plain3/waits side3/waits >waits.diff || fail "waits: the driver's answers differ from plain Python's: $(grep '^[<>]' waits.diff | tr '\n' ';')"
else
  fail "waits: no answers (plain: $(wc -l <plain3/waits 2>/dev/null), driver: $(wc -l <side3/waits 2>/dev/null))"
fi
finish
