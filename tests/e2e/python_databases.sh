#!/usr/bin/env bash
# A sqlite3 database argument claimed as a failed run's line advises
# (tests/data/python/databases.py), then written by sqlite: a committed
# transaction, then an open one whose changed pages sqlite has already
# written out (an update of every row through a cache of a few pages). In
# rollback-journal mode, in WAL mode, and in WAL mode with an earlier log
# and its index beside it (left by a process that committed and exited
# without closing), ended by a raise, SIGTERM while the script sleeps, a
# fault in C, and SIGKILL followed by the README's restoring: the database
# exactly as before the run (bytes, metadata, inode), each side file as
# before (absent, or its bytes and metadata), nothing of the run's left, and
# it opens with integrity_check ok and the earlier rows; a crash's
# `Put back:` line names the files that stood there and no other. As root.
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pydatabases "$D"
export PYTHONMALLOC=malloc
ulimit -c 0
cd "$WORK" || exit 1
umask 022
SCRIPT=databases.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"

# db.py MODE PATH: a database of 3,000 rows in table t, in rollback-journal
# mode ("journal"), in WAL mode ("wal"), or in WAL mode with 500 more rows
# committed to its log by a process that then exits without closing, so
# the log and its index stay beside it ("held").
cat >db.py <<'EOF'
import os, sqlite3, sys
mode, path = sys.argv[1], sys.argv[2]
c = sqlite3.connect(path, isolation_level=None)
if mode != "journal":
    c.execute("pragma journal_mode=wal")
c.execute("create table t(id integer primary key, v text)")
c.execute("begin")
c.executemany("insert into t(v) values (?)", [("earlier row %d, a line of the database's own" % i,) for i in range(3000)])
c.execute("commit")
c.close()
if mode == "held":
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("begin")
    c.executemany("insert into t(v) values (?)", [("committed to the log, row %d" % i,) for i in range(500)])
    c.execute("commit")
    os._exit(0)
EOF
# rows.py PATH: what the database at PATH opens as: its integrity_check,
# its rows' count and a digest of them.
cat >rows.py <<'EOF'
import hashlib, sqlite3, sys
c = sqlite3.connect(sys.argv[1])
rows = c.execute("select id, v from t order by id").fetchall()
print(c.execute("pragma integrity_check").fetchone()[0], len(rows), hashlib.sha1(repr(rows).encode()).hexdigest())
EOF

# The fixtures, made once, with metadata of their own; what each opens as,
# read from a copy (an open makes the side files of a WAL database).
declare -A EARLIER STOOD
for mode in journal wal held; do
  mkdir "fx_$mode" && $PY db.py $mode "fx_$mode/d.sqlite" && noted "fx_$mode"/* && cp -a "fx_$mode" scratch &&
    EARLIER[$mode]=$($PY rows.py scratch/d.sqlite) && rm -rf scratch ||
    { echo "cannot make the $mode database" >&2; exit 1; }
  STOOD[$mode]=$(ls "fx_$mode" | sort | tr '\n' ' ')
done
[ "${STOOD[held]}" = "d.sqlite d.sqlite-shm d.sqlite-wal " ] || { echo "the held log did not stay: ${STOOD[held]}" >&2; exit 1; }

# state: c/ as the rows compare it: the database exactly (its inode and
# time too), every other file by its bytes, metadata and time (sqlite
# removes a log and makes it anew, so its inode is not the earlier one).
state() { snapx c | grep '^d\.sqlite '; snap -t c | grep -v '^d\.sqlite '; }

# END | status | the signal sent once the script is ready ("-": none)
ENDS=(
  "raise|255|-"
  "wait|143|TERM"
  "segv|139|-"
  "wait|137|KILL"
)
n=0
for mode in journal wal held; do
  for ((e = 0; e < ${#ENDS[@]}; e++)); do
    # Under the sanitizers two ends a mode, each end twice in all.
    n=$((n + 1))
    full_form || [ $((e % 2)) = $((n % 2)) ] || continue
    IFS='|' read -r end status sig <<<"${ENDS[$e]}"
    tag="$mode, $end"
    [ "$sig" = - ] || tag="$mode, SIG$sig"
    fresh "cp -a $WORK/fx_$mode/. ."
    want=$(state)
    if [ "$sig" = - ]; then
      { drv run "$end" d.sqlite; } 2>/dev/null
      err=run.err
    else
      CASE=$WORK/sig
      rm -rf "$CASE" && mkdir "$CASE"
      cd c && signal_start "$D" --algo Python "$WORK/$SCRIPT" Algo wait d.sqlite
      cd "$WORK" || exit 1
      if ready $PID; then
        kill -s "$sig" $PID
      else
        fail "$tag: the script was never ready: $(tail -c 400 "$CASE/run.err")"
        kill -KILL $PID
      fi
      { wait $PID; } 2>/dev/null
      RC=$?
      err=$CASE/run.err
      [ "$sig" != KILL ] || restore c
    fi
    [ "$RC" = "$status" ] || fail "$tag: status $RC, not $status: $(tail -n 3 "$err" | tr '\n' ' ')"
    got=$(state)
    [ "$got" = "$want" ] || fail "$tag: not as before the run: $(differs "$want" "$got")"
    [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
    ! grep -q '^Not put back' "$err" || fail "$tag: $(grep '^Not put back' "$err" | tr '\n' ' ')"
    if [ "$end" = segv ]; then
      got=$(sed -n 's/^Put back: //p' "$err" | tr -d ' ' | tr ',' '\n' | sort | tr '\n' ' ')
      [ "$got" = "${STOOD[$mode]}" ] || fail "$tag: the line says put back '$got', not '${STOOD[$mode]}'"
    fi
    # Last, as it opens them: an open rolls a journal left beside it onto
    # the database, or replays a log left there.
    got=$($PY rows.py c/d.sqlite 2>&1)
    [ "$got" = "${EARLIER[$mode]}" ] || fail "$tag: opens as '$got', not as before: '${EARLIER[$mode]}'"
  done
done

finish
