#!/usr/bin/env bash
# A script's argument is its file, however the script reaches it
# (tests/data/python/spellings.py), each row ending in a raise checked
# against the folder as it was (snapx: bytes, mode, owner, group,
# user.note, ACL, times and inode of each file), with no "Changed, not
# kept" line and nothing of the run's left:
#   1. a link argument (out/l.txt, a link to real/t.txt) written anew,
#      appended to, truncated, removed, replaced by a part file and moved
#      away (refused with EBUSY while it holds its earlier file, as by the
#      argument's own name; then written and moved) by its target's name:
#      os.path.realpath, an absolute name made by hand, one through "..",
#      one through another link to the target's folder, and (for the
#      writes) another link to the target; a BAM link argument written
#      through os.path.realpath: its index back too;
#   2. each metadata call through a descriptor of an argument opened to
#      read (fchmod, chmod, fchown, chown, setxattr, removexattr, utime;
#      the owner's two as root, where they change something), over a file
#      with an ACL with a mask; and fchmod through a descriptor of another
#      name of the file (the link argument's target, a hard link);
#   3. os.close of every number from 3 to 4095 (errors ignored): the run's
#      own descriptors answer EBADF, the writes of relative arguments then
#      read back as plain Python's do, and a failed run puts every earlier
#      file back; os.dup2 onto the run's descriptor of the working folder
#      answers EBADF; libc's close() of the run's descriptors of the
#      working folder and of an argument's folder, then claims of relative
#      arguments there: written as in Python, put back by a failed run.
# Over the plain user's (uid 1000) files: 1 and 2 each row by root or by
# that user in turn (the owner's calls by root), 3 by both; under the
# sanitizers 1 with os.path.realpath and, for the other spellings, the
# write anew alone.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyspellings "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
SCRIPT=spellings.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
# What the driver does with the script, in plain Python.
CALLS='import runpy, sys
a = runpy.run_path(sys.argv[1])["Algo"](None, *sys.argv[2:])
a.open(); a.run(); a.close()'

LINKFX="mkdir out real && earlier real/t.txt && ln -s ../real/t.txt out/l.txt && ln -s real rl && ln -s real/t.txt m.txt"
BAMFXL="mkdir out real && (cd real && fixture_of bam bai) && ln -s ../real/out.bam out/l.bam"
# An ACL with a mask: a chmod 0600 makes the mask ---.
ACLFX="earlier out.txt && setfacl -m u:1000:rw out.txt && ln out.txt hl.txt"
# LABEL | FIXTURE | WORDS | root only
TABLE=()
for how in real abs up dirlink endlink; do
  for op in w a truncate rm onto away; do
    case $how:$op in endlink:rm | endlink:onto | endlink:away) continue ;; esac
    TABLE+=("$how $op|$LINKFX|spell $how $op out/l.txt|")
  done
done
TABLE+=("bam real w|$BAMFXL|spell real w out/l.bam|")
for call in fchmod chmod fchown chown setxattr removexattr utime; do
  root=
  case $call in *chown) root=1 ;; esac
  TABLE+=("fd $call|$ACLFX|fd $call out.txt|$root")
done
TABLE+=("fd of the target|$LINKFX|fdby real/t.txt fchmod out/l.txt|" "fd of a hard link|$ACLFX|fdby hl.txt fchmod out.txt|")

# back TAG WANT LABEL: c/ is as WANT says (the moved file aside), with no
# line of a change not kept, nothing of the run's left.
back() {
  local got
  got=$(snapx c | grep -v '^moved\.txt ')
  [ "$got" = "$2" ] || fail "$1: not as it was: $(differs "$2" "$got")"
  [ -z "$(left_in c)" ] || fail "$1: left $(left_in c)"
  ! grep -q 'Changed, not kept\|^Not put back' "$3.err" || fail "$1: $(grep 'Changed, not kept\|^Not put back' "$3.err")"
}

rows() {
  local who=$1 row label fixture words root want n=0 tag
  # 1, 2.
  for row in "${TABLE[@]}"; do
    IFS='|' read -r label fixture words root <<<"$row"
    n=$((n + 1))
    if [ -n "$root" ]; then
      [ "$who" = root ] || continue
    else
      [ $((n % 2)) = "$([ "$who" = root ] && echo 0 || echo 1)" ] || continue
    fi
    full_form || case $label in "real "* | *" w" | fd*) ;; *) continue ;; esac
    tag="$who $label"
    fresh "$fixture" || { fail "$tag: cannot make the fixture"; continue; }
    want=$(snapx c)
    # shellcheck disable=SC2086
    drv row fail $words
    [ $RC = 255 ] && grep -q 'failing at the end, on purpose' row.err || { fail "$tag: status $RC: $(said row)"; continue; }
    back "$tag" "$want" row
    if [[ $label == *away ]]; then
      [ "$(cat side/away1 2>&1) $(cat side/away2 2>&1)" = "EBUSY ok" ] ||
        fail "$tag: moving the earlier file away: $(cat side/away1 2>&1), after writing it: $(cat side/away2 2>&1)"
      [ "$(cat c/moved.txt 2>&1)" = "written by the script" ] || fail "$tag: moved.txt holds $(head -c 80 c/moved.txt 2>&1)"
    fi
  done

  # 3. Every number closed, then relative arguments written: what they
  # read back is what plain Python reads back; a good run leaves what plain
  # Python leaves, a failed one every earlier file.
  local fx="mkdir out && earlier a.txt out/b.txt" end got pgot
  for end in fail well; do
    tag="$who closeall $end"
    fresh "$fx" && rm -rf p && cp -a c p || { fail "$tag: cannot make the fixture"; continue; }
    want=$(snapx c)
    drv closeall $end closeall a.txt out/b.txt
    [ "$(cat side/refused 2>&1)" = EBADF ] || fail "$tag: the run's descriptors closed: $(cat side/refused 2>&1)"
    mv side/wrote wrote.driver 2>/dev/null
    (cd p && exec "${K[@]}" "${RUNNER[@]}" "$PY" -c "$CALLS" "$WORK/$SCRIPT" well closeall a.txt out/b.txt) \
      >closeall.py.out 2>closeall.py.err </dev/null || fail "$tag: plain Python: $(tail -n 2 closeall.py.err | tr '\n' ' ')"
    [ "$(cat wrote.driver 2>&1)" = "$(cat side/wrote 2>&1)" ] ||
      fail "$tag: read back $(tr '\n' ' ' <wrote.driver 2>&1), under plain Python $(tr '\n' ' ' <side/wrote 2>&1)"
    if [ $end = fail ]; then
      [ $RC = 255 ] && grep -q 'failing at the end, on purpose' closeall.err || fail "$tag: status $RC: $(said closeall)"
      back "$tag" "$want" closeall
    else
      [ $RC = 0 ] || fail "$tag: status $RC: $(said closeall)"
      got=$(snap c) pgot=$(snap p)
      [ "$got" = "$pgot" ] || fail "$tag: not as plain Python leaves it: $(differs "$pgot" "$got")"
    fi
  done

  tag="$who dup2"
  fresh ":"
  drv dup2 well dup2
  [ $RC = 0 ] && [ "$(cat side/dup2 2>&1)" = EBADF ] || fail "$tag: status $RC, os.dup2 onto the working folder's: $(cat side/dup2 2>&1)"

  # libc's close() of the run's descriptors of the working folder and of
  # out/.
  fx="mkdir out && earlier a.txt out/b.txt out/c.txt"
  for end in fail well; do
    tag="$who libc close $end"
    fresh "$fx" || { fail "$tag: cannot make the fixture"; continue; }
    want=$(snapx c)
    drv cclose $end cclose a.txt out/b.txt out/c.txt
    if [ $end = fail ]; then
      [ $RC = 255 ] && grep -q 'failing at the end, on purpose' cclose.err || fail "$tag: status $RC: $(said cclose)"
      back "$tag" "$want" cclose
    else
      [ $RC = 0 ] || fail "$tag: status $RC: $(said cclose)"
      [ "$(cat c/a.txt c/out/b.txt c/out/c.txt 2>&1 | sort -u)" = "written by the script" ] ||
        fail "$tag: the arguments hold $(cat c/a.txt c/out/b.txt c/out/c.txt 2>&1 | tr '\n' ' ')"
      [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
    fi
  done
}

as_root_and_plain rows
finish
