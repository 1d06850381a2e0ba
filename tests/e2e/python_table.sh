#!/usr/bin/env bash
# A script's arguments follow the folders as they change under them, by its
# own calls and by the programs it starts, and the script ends as plain
# Python running the same code (tests/data/python/table.py) ends: the same
# status and the same files.
#   1. a folder removed by a program the script starts (subprocess.run,
#      os.system, a Popen never waited for) frees the argument written
#      there: written again, it is put in place in the folder made anew; not
#      written again, nothing is put in place and nothing reported;
#   2. a name that reached an argument through a link, the link removed,
#      or through a folder a child (or, while another thread looks names up,
#      the script) moved away, is no longer the argument, also while that
#      child still runs and has put a file of its own at the argument's
#      name (never kept nor changed by the write);
#   3. a folder descriptor opened before the folder was renamed reaches the
#      folder's new entries, not the argument at its old name.
# As root and as a plain user.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
S=${QV_SRC:?}/tests/data/python/table.py
e2e_init pytable "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
cp "$S" table.py && chmod 644 table.py
cc -O1 -shared -fPIC -o slow_call.so "$E2E_DIR/slow_call.c" -ldl || { echo "cannot build slow_call.so" >&2; exit 1; }
chmod 755 slow_call.so
# The library goes after the sanitizer's runtime, which asks to come first.
SLOW=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$WORK/slow_call.so")
K=(timeout -s KILL 120)
# Plain Python, running the script's methods as the driver does.
PY=/usr/bin/python3
PLAIN="import sys; sys.path.insert(0, '$WORK'); from table import Algo; a = Algo(None, *sys.argv[1:]); a.open(); a.run(); a.close()"
said() { grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" | tail -n 4 | tr '\n' ' '; }
RUNNER=()
# own DIR: the rows' folders are the plain user's when it runs them.
own() { [ ${#RUNNER[@]} = 0 ] || chown -R 1000:1000 "$@"; }
# snap DIR: each name under DIR with its type, and each file's text.
snap() { (cd "$1" && find . -mindepth 1 -printf '%p %y %l\n' | sort && find . -type f | sort | xargs -r head -v -n 3); }

# row LABEL FIXTURE ENVS MODE ARGS...: FIXTURE (words run in the row's
# folder) made twice, the driver run in one, plain Python in the other;
# both end 0 with the same files, nothing of the run's left, no "kept as".
row() {
  local label=$1 fixture=$2 envs=$3
  shift 3
  rm -rf c p && mkdir c p && (cd c && eval "$fixture") && (cd p && eval "$fixture") && own c p
  # shellcheck disable=SC2086
  (cd c && exec env $envs "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/table.py" Algo "$@") \
    >"$label.out" 2>"$label.err" </dev/null
  local rc=$?
  (cd p && exec "${K[@]}" "${RUNNER[@]}" "$PY" -c "$PLAIN" "$@") >"$label.py.out" 2>"$label.py.err" </dev/null
  local prc=$?
  [ $prc = 0 ] || { fail "$WHO $label: plain Python status $prc: $(tail -n 2 "$label.py.err" | tr '\n' ' ')"; return; }
  [ $rc = 0 ] || { fail "$WHO $label: status $rc: $(said "$label")"; return; }
  [ "$(snap c)" = "$(snap p)" ] || fail "$WHO $label: holds $(snap c | tr '\n' ' '), plain Python $(snap p | tr '\n' ' ')"
  ! grep -q 'kept as' "$label.err" || fail "$WHO $label: $(grep 'kept as' "$label.err")"
}

rows() {
  WHO=$1
  # 1. A folder a child removes.
  for how in run system pipe; do
    row "gone-rewrite-$how" "mkdir outdir && echo OLD >outdir/x.txt" "" "gone-rewrite:$how" outdir/x.txt
    row "gone-$how" "mkdir outdir && echo OLD >outdir/x.txt" "" "gone:$how" outdir/x.txt
  done
  row gone-remade "mkdir outdir" "" gone-remade:pipe outdir/x.txt
  # 2. The table after a link removed, a child's move, a rename while
  # another thread looks up.
  row link-removed "mkdir out && echo OLD >out/a.txt && ln -s out lo" "" link-removed lo/a.txt
  for how in run system pipe; do
    row "child-move-$how" "mkdir out && echo OLD >out/a.txt" "" "child-move:$how" out/a.txt
  done
  row child-swap "mkdir out && echo OLD >out/a.txt" "" child-swap out/a.txt
  row rename-race "mkdir out" "QV_SLOW_NAME=out ${SLOW[*]}" rename-race out/x.txt
  # 3. A folder descriptor of a renamed folder.
  row dirfd-renamed-write "mkdir out" "" dirfd-renamed:write out/x.txt
  row dirfd-renamed-stat "mkdir out && echo OLD >out/x.txt" "" dirfd-renamed:stat out/x.txt
  grep -qx 4 dirfd-renamed-stat.err || fail "$WHO dirfd-renamed-stat: $(said dirfd-renamed-stat)"
}

as_root_and_plain rows
finish
