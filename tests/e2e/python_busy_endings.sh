#!/usr/bin/env bash
# Every way a run ends, while the script is busy (tests/data/python/
# busy_scripts.py: it writes e.txt, an argument with an earlier file, and
# d.sqlite, a WAL database with its log and index beside it, then computes
# or sits in C for 30 s): however the script's threads hold the interpreter
# lock, the ending needs none of it, so each case ends within 5 s of its
# signal (of the raise, for the script's own failures) by its status, with
# c/ exactly as before the run (each earlier file and side file back,
# nothing of the run's left) and the database opening as it did. The busy
# shapes: a pure-Python loop on the main thread, the same loop on a daemon
# thread while the main thread sleeps or fails, and a C call that keeps the
# lock (PyDLL(None).sleep); and a stop during a busy run() that then returns
# with a thread of the script's still in a C call appending to e.txt (8 s
# on: an ending that waits for run() to return is late). The
# endings:
#   - a stop signal (SIGTERM); SIGINT three times 1 s apart (a second and a
#     third stop signal never help an ending that waits); SIGUSR1, an
#     ending signal of its own;
#   - SIGSEGV and SIGABRT sent by another process: a stop, after the line
#     naming the sender;
#   - a batch system's TERM then KILL 1 s on (`timeout -k 1 3`): ended by
#     the TERM, so timeout says 124, never 137;
#   - a real soft processor-time limit with a higher hard one: ended 152
#     by the first SIGXCPU, not by the hard limit's SIGKILL;
#   - a raise, SystemExit and os._exit in run() while a daemon thread
#     computes (255);
#   - a fault in C while the script computes or keeps the lock (139).
# One thread count: the pool has no part in a script's ending. The cases run
# four at a time, each capped 12 s after the script is ready (20 s under
# the limit), so a run that waits for the busy work is ended by SIGKILL,
# noted as hung.
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pybusy "$D"
export PYTHONMALLOC=malloc
ulimit -c 0
cd "$WORK" || exit 1
umask 022
. "$E2E_DIR/python_keeps_lib.sh"
. "$E2E_DIR/python_busy_lib.sh"

# The database: 3,000 rows committed in WAL mode, then 500 more committed to
# the log by a process that exits without closing, so the log and its index
# stay beside it. rows.py PATH: what it opens as.
cat >db.py <<'EOF'
import os, sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("pragma journal_mode=wal")
c.execute("create table t(id integer primary key, v text)")
c.execute("begin")
c.executemany("insert into t(v) values (?)", [("earlier row %d, of the database's own" % i,) for i in range(3000)])
c.execute("commit")
c.close()
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("begin")
c.executemany("insert into t(v) values (?)", [("committed to the log, row %d" % i,) for i in range(500)])
c.execute("commit")
os._exit(0)
EOF
cat >rows.py <<'EOF'
import hashlib, sqlite3, sys
c = sqlite3.connect(sys.argv[1])
rows = c.execute("select id, v from t order by id").fetchall()
print(c.execute("pragma integrity_check").fetchone()[0], len(rows), hashlib.sha1(repr(rows).encode()).hexdigest())
EOF
mkdir bfx && printf 'EARLIER e.txt, of its own\n' >bfx/e.txt && $PY db.py bfx/d.sqlite && noted bfx/* &&
  [ "$(ls bfx | tr '\n' ' ')" = "d.sqlite d.sqlite-shm d.sqlite-wal e.txt " ] && cp -a bfx scratch &&
  EARLIER_DB=$($PY rows.py scratch/d.sqlite) && rm -rf scratch || { echo "cannot make the fixture" >&2; exit 1; }
# state: c/ as compared: the side files by bytes, metadata and times (sqlite
# may have made them anew), every other file by snapx.
state() { snapx c | grep -Ev '^d\.sqlite-(shm|wal) '; snap -t c | grep -E '^d\.sqlite-(shm|wal) '; }

# busy_case "LABEL|SHAPE|END|HOW|STATUS": the script with SHAPE and END
# over a fresh copy of the fixture in $WORK/LABEL/c, ended by HOW
# (busy_run).
busy_case() {
  local label shape end how status want got cap=12
  IFS='|' read -r label shape end how status <<<"$1"
  # The hard limit's SIGKILL comes at 10 s of processor time.
  [ "$how" != xcpu ] || cap=20
  in_case "$label" || return
  cp -a "$WORK/bfx/." c/
  want=$(state)
  busy_run "$label" "$how" $cap --algo Python "$WORK/$SCRIPT" Algo "$shape" "$end" e.txt d.sqlite
  [ "$RC" = "$status" ] || echo "$label: status $RC, not $status: $(said run)"
  [ "$TOOK" -le 5000 ] || echo "$label: ended $TOOK ms after the signal (at most 5 s)"
  case $how in SEGV | ABRT)
    grep -qx "Crash: SIG$how, sent by process $SENDER" run.err || echo "$label: no Crash: line naming this shell: $(said run)" ;;
  esac
  got=$(state)
  [ "$got" = "$want" ] || echo "$label: not as it was: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || echo "$label: left $(left_in c)"
  # Last: an open rolls a log back or replays it.
  got=$($PY "$WORK/rows.py" c/d.sqlite 2>&1)
  [ "$got" = "$EARLIER_DB" ] || echo "$label: the database opens as '$got', not as before: '$EARLIER_DB'"
}

# LABEL | SHAPE | END | HOW | STATUS
CASES=()
for shape in main daemon held; do
  CASES+=("term-$shape|$shape|signal|TERM|143" "int3-$shape|$shape|signal|INT3|130"
    "usr1-$shape|$shape|signal|USR1|138" "segv-$shape|$shape|signal|SEGV|139"
    "abrt-$shape|$shape|signal|ABRT|134" "timeout-$shape|$shape|signal|timeout|124"
    "xcpu-$shape|$shape|xcpu|xcpu|152" "fault-$shape|$shape|fault|-|139")
done
CASES+=("raise-daemon|daemon|raise|-|255" "exit-daemon|daemon|exit|-|255" "_exit-daemon|daemon|_exit|-|255"
  "returns|returns|signal|TERM|143")
full_form || CASES=("term-main|main|signal|TERM|143" "usr1-daemon|daemon|signal|USR1|138"
  "segv-held|held|signal|SEGV|139" "xcpu-held|held|xcpu|xcpu|152" "raise-daemon|daemon|raise|-|255"
  "returns|returns|signal|TERM|143")
side_by_side busy_case "${CASES[@]}"

finish
