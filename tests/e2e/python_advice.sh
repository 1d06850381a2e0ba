#!/usr/bin/env bash
# What the run and the README tell a user to do, done as printed, keeps the
# user's data:
#   1. the tip of `Changed, not kept: NAME (...)` (a sqlite3 database the
#      script updates in place, a log a program appends to, a file a program
#      makes where none was): the line's Python, taken from the line and run
#      by the script before the writer, then a good run (every earlier row
#      and the new one) and a failing run (the file back byte for byte, its
#      rows read again, no journal left, no line);
#   2. the README's SIGKILL recipe (the script between its markers, as in
#      the other keep rows) for each kept kind, over files of the runner's
#      own and of another user's (a teammate's in a 2770 group folder,
#      another user's 0666 file in a 1777 folder), with a NAME of 250 bytes
#      that the kept name had to cut, and root over the plain user's files:
#      the recipe exits 0 and every argument is back (for a file the runner
#      does not own, all but its times, as the README says);
#   3. the README's clean-up of a killed run's temporaries (it spares the
#      commit's .qvtmp-old- indexes) and the mv of such an index.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyadvice "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
SCRIPT=advice.py
for f in advice.py put_back.py; do cp "$QV_SRC/tests/data/python/$f" "$f" && chmod 644 "$f"; done
. "$E2E_DIR/python_keeps_lib.sh"

# ---- 1. The tip of `Changed, not kept`.

db() {
  sqlite3 "$1" "CREATE TABLE calls (site TEXT, note TEXT);
    INSERT INTO calls VALUES ('chr1:100', 'earlier'), ('chr1:200', 'earlier'), ('chr1:300', 'earlier');"
}
# rows_of CASE FILE: what a reader finds in FILE.
rows_of() {
  [ -e "$2" ] || { echo absent; return; }
  case $1 in
    sqlite) sqlite3 "$2" "SELECT site FROM calls ORDER BY rowid" | tr '\n' ' ' ;;
    *) tr '\n' ' ' <"$2" ;;
  esac
}
# tip_of ERR NAME: the Python the line for NAME says to run first.
tip_of() {
  grep -F "Changed, not kept: $2 (" "$1" | sed -n 's/.*open it once from Python first, as \(.*\), or write a part file and os\.replace it onto .*/\1/p'
}

# CASE | the argument | its fixture | the tip's mode | what the writer adds
TIPS=(
  "sqlite|d.sqlite|db d.sqlite|ab|chr1:400 "
  "append|run.log|printf 'line 1\\nline 2\\n' >run.log|ab|a line the program added "
  "new|made.txt|:|wb|the program made it "
)
for row in "${TIPS[@]}"; do
  IFS='|' read -r case arg fixture mode added <<<"$row"
  fresh "$fixture" || { fail "$case: cannot make the fixture"; continue; }
  earlier=$(cd c && rows_of "$case" "$arg")
  [ "$earlier" = absent ] && earlier=""
  drv tip1 fail - "$case" "$arg"
  [ "$RC" = 255 ] || fail "$case: the failing run without the tip ended $RC: $(said tip1)"
  tip=$(tip_of tip1.err "$arg")
  [ "$tip" = "open(\"$arg\", \"$mode\").close()" ] || fail "$case: the line advises '$tip': $(grep -F 'Changed, not kept' tip1.err)"
  [ -n "$tip" ] || continue
  # The tip as printed, then a good run.
  fresh "$fixture"
  drv tip2 well "$tip" "$case" "$arg"
  [ "$RC" = 0 ] || fail "$case: the good run with the tip ended $RC: $(said tip2)"
  got=$(cd c && rows_of "$case" "$arg")
  [ "$got" = "$earlier$added" ] || fail "$case: after the good run with the tip: '$got', not '$earlier$added'"
  [ -z "$(left_in c)" ] || fail "$case: the good run left $(left_in c)"
  # Then a failing one, from a folder as a user has it before the run.
  [ "$case" = new ] && fresh "$fixture"
  want=$(snapx c) rows=$(cd c && rows_of "$case" "$arg")
  drv tip3 fail "$tip" "$case" "$arg"
  [ "$RC" = 255 ] || fail "$case: the failing run with the tip ended $RC: $(said tip3)"
  got=$(snapx c)
  [ "$got" = "$want" ] || fail "$case: the failing run with the tip: not as it was: $(differs "$want" "$got")"
  [ "$(cd c && rows_of "$case" "$arg")" = "$rows" ] || fail "$case: read after the failing run: $(cd c && rows_of "$case" "$arg")"
  ls c | grep -q -- '-journal$\|-wal$' && fail "$case: a journal left: $(ls c)"
  [ -z "$(left_in c)" ] || fail "$case: the failing run left $(left_in c)"
  grep -q '^Changed, not kept' tip3.err && fail "$case: with the tip, still $(grep '^Changed, not kept' tip3.err)"
done

# ---- 2. The README's recipe after SIGKILL.

LONG=$(printf 'n%.0s' $(seq 246)).bam  # 250 bytes
NEWBAM=$WORK/fx/new.bam
# A teammate's file (uid 1001, the runner's group) in a 2770 group folder;
# another user's 0666 file in a 1777 folder.
# (A fixture that sets owners of its own says so with its chown; the others
# are the plain user's throughout.)
TEAM="mkdir sh && earlier sh/o.txt && chown -R 1000:1000 . && chown 1001:1000 sh/o.txt && chmod 660 sh/o.txt && chown root:1000 sh && chmod 2770 sh"
OPEN="mkdir t && earlier t/o.txt && chown -R 1000:1000 . && chown 1001:1001 t/o.txt && chmod 666 t/o.txt && chown root:root t && chmod 1777 t"

# killed_run WORDS...: put_back.py's steps WORDS in c/, then "ready", killed
# there with SIGKILL.
killed_run() {
  local pid
  rm -f side/ready
  (cd c && exec "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/put_back.py" Algo fail steps "$@" ready) \
    >kill.out 2>kill.err </dev/null &
  pid=$!
  ready $pid || fail "killed: the run ended before it was ready: $(said kill)"
  kill -KILL $pid 2>/dev/null
  { wait $pid; } 2>/dev/null
}

# LABEL | who runs it | the fixture (made as root, then the plain user's) |
# the script's steps | "exact", or "times" (all but the times: a file the
# runner does not own)
RECIPE=(
  "l own|plain|earlier out.txt|w out.txt|exact"
  "c own|plain|earlier out.txt|a out.txt|exact"
  "m own index|plain|$BAMFX|cp $NEWBAM out.bam|exact"
  "l cut name|plain|earlier $LONG|w $LONG|exact"
  "c cut name|plain|earlier $LONG|a $LONG|exact"
  "c teammate appended|plain|$TEAM|a sh/o.txt|times"
  "c teammate written|plain|$TEAM|w sh/o.txt|times"
  "l teammate removed|plain|$TEAM|rm sh/o.txt|exact"
  "c other user|plain|$OPEN|a t/o.txt|times"
  "root over the user's|root|earlier out.txt two.txt|a out.txt w two.txt|exact"
)
no_times() { sed -E 's/ (mtime)=[0-9]+//'; }
recipe_rows() {
  local row label who fixture steps check want got k
  for row in "${RECIPE[@]}"; do
    IFS='|' read -r label who fixture steps check <<<"$row"
    RUNNER=()
    [ "$who" = plain ] && RUNNER=(setpriv --reuid=1000 --regid=1000 --clear-groups)
    rm -rf c side && mkdir c side && chown 1000:1000 c side && (cd c && eval "$fixture") || {
      fail "recipe $label: cannot make the fixture"
      continue
    }
    [[ $fixture == *chown* ]] || chown -R 1000:1000 c
    want=$(snapx c)
    # shellcheck disable=SC2086
    killed_run $steps
    k=$(find c -name '.qvkeep-*' -printf '%f ' | cut -c1-200)
    [ -n "$k" ] || fail "recipe $label: nothing kept when killed"
    [[ $label == *cut* ]] && ! ls -A c | grep -q '^\.qvkeep-.*\.names$' && fail "recipe $label: no .names file"
    while read -r d; do
      "${RUNNER[@]}" bash "$WORK/recipe.sh" "$d" >recipe.out 2>&1 || fail "recipe $label: the recipe failed in $d: $(cat recipe.out)"
    done < <(find c -type d)
    got=$(snapx c)
    if [ "$check" = times ]; then
      want=$(no_times <<<"$want") got=$(no_times <<<"$got")
    fi
    [ "$got" = "$want" ] || fail "recipe $label: after the recipe: $(differs "$want" "$got")"
    [ -z "$(left_in c)" ] || fail "recipe $label: the recipe left $(left_in c)"
  done
  RUNNER=()
}
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  chmod 755 "$WORK"
  recipe_rows
else
  echo "note: not root: the recipe rows over other users' files are skipped" >&2
fi

# ---- 3. The clean-up of a killed run's temporaries, as printed.

rm -rf c && mkdir c && (cd c && : >.qvtmp-123-x && mkdir .qvtmp-123-part && : >.qvtmp-123-part/a &&
  printf 'earlier index\n' >.qvtmp-old-AbC123-out.bam.bai && : >out.bam)
cleanup=$(grep -E "^    find DIR -maxdepth 1 -name '\.qvtmp-\*'" "$QV_SRC/README.md" | head -n 1 | sed 's/^    //; s|DIR|c|g')
[ -n "$cleanup" ] || fail "no clean-up line in README.md"
eval "$cleanup" || fail "the README's clean-up failed: $cleanup"
[ "$(ls -A c | tr '\n' ' ')" = ".qvtmp-old-AbC123-out.bam.bai out.bam " ] ||
  fail "after the README's clean-up: $(ls -A c | tr '\n' ' ')"
grep -q '`mv` it back onto NAME' "$QV_SRC/README.md" || fail "README.md no longer says to mv a .qvtmp-old- index back"
mv c/.qvtmp-old-AbC123-out.bam.bai c/out.bam.bai && [ "$(cat c/out.bam.bai)" = "earlier index" ] ||
  fail "the .qvtmp-old- index did not go back"
# Keeping what the script wrote: the kept files and the lists of cut names
# go, nothing else.
(cd c && : >.qvkeep-9-0a0b0c0d-l-x.txt && : >.qvkeep-9-0a0b0c0d.names && : >x.txt)
drop=$(grep -E "^    find DIR -maxdepth 1 -name '\.qvkeep-\*' -exec rm -f" "$QV_SRC/README.md" | sed 's/^    //; s|DIR|c|g')
[ -n "$drop" ] || fail "no line in README.md that removes the kept files"
eval "$drop" || fail "the README's removal of the kept files failed: $drop"
[ "$(ls -A c | tr '\n' ' ')" = "out.bam out.bam.bai x.txt " ] || fail "after the README's removal of the kept files: $(ls -A c | tr '\n' ' ')"
finish
