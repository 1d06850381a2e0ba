#!/usr/bin/env bash
# Another name of an argument's file is that argument
# (tests/data/python/hard_links.py): other/h.txt, a hard link of the
# argument out/b.txt made before the run and no argument itself, written
# ("w", "a", "r+", os.open with O_TRUNC, with O_RDWR, and with O_RDWR
# relative to a descriptor of its folder), truncated by name (os.truncate),
# and its mode, times, attributes and owner changed by name (following a
# link and not), each then a raise in close(), and one a fault in C there:
# both names exactly as before the run (snapx: bytes, mode, owner, group,
# user.note, times, inode), no "Changed, not kept" line, nothing of the
# run's left. Its removal or rename, then a fault, claims nothing: no
# "Put back" line, the argument as it was. Both names given as arguments,
# each written: put back once, as before.
# As root; under the sanitizers the rows marked, one of each kind.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyhardlinks "$D"
export PYTHONMALLOC=malloc
ulimit -c 0
cd "$WORK" || exit 1
umask 022
SCRIPT=hard_links.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
export QV_VIA=other/h.txt
FX="mkdir out other && earlier out/b.txt && ln out/b.txt other/h.txt"

# LABEL | END | WORDS after END | under the sanitizers too
ROWS=(
  "w|fail|arg out/b.txt w via|1"
  "a|fail|arg out/b.txt a via|"
  "r+|fail|arg out/b.txt r+ via|1"
  "os.open O_TRUNC|fail|arg out/b.txt trunc via|"
  "os.open O_RDWR|fail|arg out/b.txt rdwr via|"
  "os.open O_RDWR at a folder descriptor|fail|arg out/b.txt atrdwr via|1"
  "os.truncate|fail|arg out/b.txt truncate via|"
  "os.chmod|fail|arg out/b.txt chmod via|1"
  "os.utime|fail|arg out/b.txt utime via|"
  "os.utime not following|fail|arg out/b.txt lutime via|"
  "os.setxattr|fail|arg out/b.txt xattr via|"
  "os.setxattr not following|fail|arg out/b.txt lxattr via|"
  "os.removexattr|fail|arg out/b.txt rmxattr via|"
  "os.chown|fail|arg out/b.txt chown via|"
  "os.lchown|fail|arg out/b.txt lchown via|"
  "os.chmod then r+, a fault|segv|arg out/b.txt chmod via r+ via|1"
  "both names arguments|fail|w out/b.txt a other/h.txt|1"
  "both names arguments, a fault|segv|a other/h.txt w out/b.txt|"
)
for row in "${ROWS[@]}"; do
  IFS='|' read -r label end words short <<<"$row"
  full_form || [ -n "$short" ] || continue
  tag="other name $label"
  fresh "$FX" || { fail "$tag: cannot make the fixture"; continue; }
  want=$(snapx c)
  # shellcheck disable=SC2086
  { drv row $end $words; } 2>/dev/null
  if [ $end = segv ]; then
    [ $RC = 139 ] && grep -qE '^Crash: SIGSEGV, a fault at 0x[0-9a-f]+$' row.err || { fail "$tag: status $RC: $(said row)"; continue; }
    got=$(sed -n 's/^Put back: //p' row.err | tr -d ' ' | tr ',' '\n' | sort | tr '\n' ' ')
    case $words in *" other/h.txt "*) put="other/h.txt out/b.txt " ;; *) put="out/b.txt " ;; esac
    [ "$got" = "$put" ] || fail "$tag: put back '$got', not '$put'"
  else
    [ $RC = 255 ] && grep -q 'failing at the end, on purpose' row.err || { fail "$tag: status $RC: $(said row)"; continue; }
  fi
  got=$(snapx c)
  [ "$got" = "$want" ] || fail "$tag: not as it was: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
  ! grep -q 'Changed, not kept\|^Not put back' row.err || fail "$tag: $(grep 'Changed, not kept\|^Not put back' row.err)"
done

# The other name removed or renamed, then a fault: nothing of the
# argument's changes and nothing is claimed; the other name stays as the
# script left it.
for op in rm mv; do
  tag="other name $op"
  full_form || [ $op = rm ] || continue
  fresh "$FX" || { fail "$tag: cannot make the fixture"; continue; }
  want=$(snapx c)
  if [ $op = rm ]; then want=$(grep -v '^other/h\.txt ' <<<"$want" | sed 's/ links=2 / links=1 /')
  else want=$(sed 's|^other/h\.txt |other/h.txt.moved |' <<<"$want"); fi
  { drv row segv arg out/b.txt $op via; } 2>/dev/null
  [ $RC = 139 ] || { fail "$tag: status $RC: $(said row)"; continue; }
  ! grep -q '^Put back\|^Not put back\|Changed, not kept' row.err || fail "$tag: $(grep 'ut back\|Changed' row.err)"
  got=$(snapx c)
  [ "$got" = "$want" ] || fail "$tag: not as the script left it: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
done

finish
