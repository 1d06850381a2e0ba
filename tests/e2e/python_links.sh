#!/usr/bin/env bash
# What a script gets from os.access, os.link and the calls that make a
# folder, FIFO, node or link at its arguments is what plain Python gives
# running the same code (tests/data/python/links.py), as root and as a
# plain user:
#   1. os.access of an argument removed (written first or not) is False for
#      every mode, by name and through a folder descriptor, and the script
#      that writes it because it is missing ends 0;
#   2. os.link from an argument written links the written file (by name,
#      through folder descriptors, without following links): the names are
#      one file, during the run and after it, a later write reaching them
#      all; from one removed it raises FileNotFoundError;
#   3. making anything where the script sees a file at an argument's name
#      raises FileExistsError (errno 17), and shutil.move of an argument
#      copies and removes it.
# Then the driver's own refusals, where plain Python would make or move:
# PermissionError (errno 1) where the script sees nothing at the name, an
# OSError with errno 16 (EBUSY) for moving away an argument that still holds
# its earlier file; each made as OSError(errno, sentence), so the sentence
# is its strerror and str() is "[Errno N] sentence".
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
S=${QV_SRC:?}/tests/data/python/links.py
e2e_init pylinks "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
cp "$S" links.py && chmod 644 links.py
K=(timeout -s KILL 120)
RUNNER=()
SAID='^(access|exists|linked|again|removed|mkdir|mkfifo|mknod|symlink|link|caught|moved) '
# fixture DIR EARLIER...: DIR/out holding each EARLIER file ("OLD").
fixture() {
  local dir=$1
  shift
  rm -rf "$dir" && mkdir -p "$dir/out" || return 1
  for f in "$@"; do echo OLD >"$dir/out/$f"; done
  [ ${#RUNNER[@]} = 0 ] || chown -R 1000:1000 "$dir"
}
# tree DIR: each file of DIR/out with its link count and its bytes.
tree() {
  (cd "$1/out" && for f in * .[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    printf '%s %s %s\n' "$f" "$(stat -c %h "$f")" "$(tr '\n' / <"$f" 2>/dev/null || echo "not a file")"
  done)
}
# left DIR: what a run left of its own in DIR (its temporaries, the earlier
# files it keeps aside while it runs).
left() { find "$1" -name '.qvtmp-*' -o -name '.qvkeep-*'; }
# same LABEL MODE EARLIER ARGS...: the mode run by the driver and by plain
# Python over the same fixture; both end 0 with the same lines and files.
same() {
  local label=$1 mode=$2 earlier=$3
  shift 3
  # shellcheck disable=SC2086
  fixture d $earlier && fixture p $earlier || { fail "$label: fixture"; return; }
  (cd d && exec "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/links.py" Algo "$mode" "$@") \
    >"$label.out" 2>"$label.err" </dev/null
  local rc=$?
  (cd p && exec "${K[@]}" "${RUNNER[@]}" /usr/bin/python3 "$WORK/links.py" "$mode" "$@") >"$label.py.out" 2>"$label.py.err"
  local prc=$?
  [ $rc = 0 ] && [ $prc = 0 ] ||
    fail "$label: status $rc, plain Python's $prc: $(grep -v '^ ' "$label.err" | tail -3 | tr '\n' ' ')"
  diff <(grep -E "$SAID" "$label.py.err") <(grep -E "$SAID" "$label.err") >&2 ||
    fail "$label: the script saw other things than in plain Python (diff above)"
  diff <(tree p) <(tree d) >&2 || fail "$label: other files than plain Python's (diff above)"
  [ -z "$(left d)" ] || fail "$label: left $(left d)"
}

rows() {
  local who=$1
  same "$who access" access x.txt out/x.txt out/w.txt
  same "$who link" link "x.txt r.txt" out/x.txt out/r.txt
  same "$who exists" exists e.txt out/e.txt out/w.txt

  fixture d d.txt m.txt || fail "$who refused: fixture"
  (cd d && exec "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/links.py" Algo refused out/g.txt out/d.txt \
    out/m.txt) >refused.out 2>refused.err </dev/null
  RC=$?
  [ $RC = 0 ] || fail "$who refused: status $RC: $(grep -v '^ ' refused.err | tail -3 | tr '\n' ' ')"
  local rule="is an argument of the script: a file this run writes, never a link, folder, FIFO or device node"
  for line in "mkdir PermissionError 1 None True Python: out/g.txt $rule" \
    "symlink PermissionError 1 None True Python: out/g.txt $rule" \
    "mkfifo PermissionError 1 None True Python: out/d.txt $rule" \
    "rename OSError 16 None True Python: out/m.txt is an argument of the script: it may be written, replaced or removed, not moved away: copy it, then remove it"; do
    grep -qxF -- "$line" refused.err || fail "$who refused: no line '$line': $(grep -E '^(mkdir|symlink|mkfifo|rename) ' refused.err | tr '\n' '|')"
  done
  [ "$(ls -A d/out)" = m.txt ] && [ "$(cat d/out/m.txt)" = OLD ] || fail "$who refused: out holds $(ls -A d/out)"
}

as_root_and_plain rows
finish
