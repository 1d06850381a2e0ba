#!/usr/bin/env bash
# A script's arguments are written in place, as plain Python writes them,
# and a run that fails puts back what they held before
# (tests/data/python/put_back.py):
#   1. each way scripts write an argument, then a failure in close(): a
#      shell's >> after a header, a removal then `sort -o`, a BAM or a VCF
#      copied over an earlier one and indexed by samtools or tabix, a link
#      written, a link removed then written, a part file replaced onto it,
#      a hard-linked file written, an append, os.truncate, a name that had
#      no file, a dangling link removed: every earlier file and index is
#      back byte for byte with its mode, owner and user.note attribute (a
#      hard-linked one under both names, as the same inode), nothing stands
#      at a name that had no file, no .qvkeep- or .qvtmp- file is left; the
#      folder of a link's target that the script removed stays removed, the
#      earlier file kept in it gone with it;
#   2. an open of an argument the run cannot back, caught by the script
#      that then ends well (the descriptors running out at each step, a
#      folder where no file can be made): the earlier file stays as it was,
#      and the ones it could open are written as plain Python writes them;
#   3. SIGTERM and SIGINT while a child of the script appends to an
#      argument the script wrote: all put back once the driver has exited,
#      and the child writes no more;
#   4. SIGKILL while the script writes: the argument as the script left it,
#      the earlier file beside it as .qvkeep-<pid>-*-NAME, which the
#      clean-up of .qvtmp- files leaves, and `mv` of it restores, with no
#      file beside it for its side files, which had none;
#   5. what the script's ls -A and tar of its output folder list during a
#      run (an earlier a.txt written, a new b.txt): the kept file of a.txt
#      and the two names, nothing for their side files, which they had not;
#   6. in a shared sticky folder, a file another user made at a removed
#      argument's name is never replaced: the earlier file stays under its
#      kept name, given by a `Not put back:` line; their files at .qvkeep-
#      names of the run's pid, made before it started, are never written,
#      moved or removed, whether the run fails or succeeds.
# 1 and 2 as root and as a plain user.
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyputback "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
SCRIPT=put_back.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
LINKFX="mkdir out real && earlier real/t.txt && ln -s ../real/t.txt out/l.txt"

# 1. LABEL | FIXTURE | what the run leaves out of the earlier files (a
# pattern of their lines) | WORDS after "fail".
TABLE=(
  "header-append|earlier out.txt||header-append out.txt"
  "remove-sort|earlier out.txt in.txt||remove-sort out.txt in.txt"
  "bam-index|$BAMFX||copy-index out.bam $WORK/fx/new.bam bam"
  "vcf-index|$VCFFX||copy-index out.vcf.gz $WORK/fx/new.vcf.gz vcf"
  "link-written|$LINKFX||write out/l.txt"
  "link-removed-written|$LINKFX||remove-write out/l.txt"
  "replace-part|earlier out.txt||replace-part out.txt"
  "hard-linked|earlier a.txt && ln a.txt b.txt||write a.txt"
  "append|earlier out.txt||append out.txt"
  "truncate|earlier out.txt||truncate out.txt"
  "no-earlier|earlier other.txt||write new.txt"
  "dangling-removed|mkdir out && ln -s ../real/missing.txt out/d.txt||remove out/d.txt"
  "rmtree-target|$LINKFX && earlier real/u.txt|^real|write-rmtree out/l.txt"
)
NEWSHA=$(printf 'NEW\n' | sha1sum | cut -c1-40)

rows() {
  local who=$1 row label fixture drop words tag want got
  for row in "${TABLE[@]}"; do
    IFS='|' read -r label fixture drop words <<<"$row"
    tag="$who $label"
    fresh "$fixture" || { fail "$tag: cannot make the fixture"; continue; }
    want=$(snap c)
    [ -n "$drop" ] && want=$(grep -Ev "$drop" <<<"$want")
    # shellcheck disable=SC2086
    drv "$label" fail $words
    [ $RC = 255 ] && grep -q 'failing at the end, on purpose' "$label.err" || fail "$tag: status $RC: $(said "$label")"
    got=$(snap c)
    [ "$got" = "$want" ] || fail "$tag: not as it was before the run: $(differs "$want" "$got")"
    [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
    grep -q '^Not put back' "$label.err" && fail "$tag: $(grep '^Not put back' "$label.err")"
    [ "$label" != rmtree-target ] || [ "$(cat side/rmtree 2>&1)" = ok ] ||
      fail "$tag: the script's rmtree: $(cat side/rmtree 2>&1)"
  done

  # 2. Opens the run cannot back, caught. Eight earlier files, the k-th
  # opened with room for FIRST + k descriptors (none at all, one), so the
  # descriptors run out at each step of taking the file on. The run may take
  # such an open for a failure of its own, and then puts every file back;
  # else each open that raised leaves its file as it was, and each that
  # opened wrote NEW keeping the file's mode and attribute, as plain
  # Python's open does.
  local first f
  for first in 0 1; do
    tag="$who nofile from $first"
    fresh "earlier a0 a1 a2 a3 a4 a5 a6 a7"
    want=$(snap c)
    drv nofile well nofile $first a0 a1 a2 a3 a4 a5 a6 a7
    if { [ $RC != 0 ] && [ $RC != 255 ]; } || ! [ -s side/nofile ]; then
      fail "$tag: status $RC: $(said nofile)"
      continue
    fi
    grep -qv ' opened$' side/nofile || fail "$tag: no open ran out of descriptors: $(tr '\n' ' ' <side/nofile)"
    if [ $RC = 0 ]; then
      for f in $(awk '$2 == "opened" {print $1}' side/nofile); do
        want=$(sed "/^$f file /s/ [0-9a-f]\{40\} / $NEWSHA /" <<<"$want")
      done
    fi
    got=$(snap c)
    [ "$got" = "$want" ] || fail "$tag: status $RC, ($(tr '\n' ' ' <side/nofile)) $(differs "$want" "$got")"
    [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
  done
  # A folder where the plain user can make no file: the earlier file there,
  # writable, cannot be kept aside, so the open is refused and the script
  # goes on.
  if [ "$who" = plain ]; then
    tag="$who read-only folder"
    fresh "mkdir ro && earlier ro/out.txt"
    chmod 555 c/ro
    want=$(snap c)
    drv caught well caught ro/out.txt
    case $RC in 0 | 255) ;; *) fail "$tag: status $RC: $(said caught)" ;; esac
    [ "$(cat side/caught 2>&1)" != opened ] || fail "$tag: the open went through (status $RC)"
    got=$(snap c)
    [ "$got" = "$want" ] || fail "$tag: (status $RC, $(cat side/caught 2>&1)) $(differs "$want" "$got")"
    [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
    chmod 755 c/ro
  fi
}

as_root_and_plain rows
RUNNER=()

# 3. A stop signal while the script's child appends to the argument it
# wrote: the driver ends with 128 + the signal, everything put back, and
# nothing written after.
for sig in TERM INT; do
  tag="SIG$sig"
  CASE=$WORK/sig_$sig
  mkdir -p "$CASE"
  fresh "earlier out.txt other.txt"
  want=$(snap c)
  cd c && signal_start "$D" --algo Python "$WORK/put_back.py" Algo fail child-appends out.txt
  cd "$WORK" || exit 1
  if ready $PID; then
    kill -s $sig $PID
  else
    fail "$tag: the script never got its child appending: $(tail -c 400 "$CASE/run.err")"
    kill -KILL $PID
  fi
  { wait $PID; } 2>/dev/null
  RC=$?
  [ $RC = $((128 + $(kill -l $sig))) ] || fail "$tag: status $RC: $(tail -c 400 "$CASE/run.err")"
  got=$(snap c)
  [ "$got" = "$want" ] || fail "$tag: not as it was before the run: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
  sleep 0.3
  [ "$(snap c)" = "$got" ] || fail "$tag: written after the driver exited: $(differs "$got" "$(snap c)")"
done

# 4. SIGKILL while the script holds its argument half written.
tag=SIGKILL
CASE=$WORK/sig_KILL
mkdir -p "$CASE"
fresh "earlier out.txt"
want=$(snap c)
cd c && signal_start "$D" --algo Python "$WORK/put_back.py" Algo fail held-write out.txt
cd "$WORK" || exit 1
ready $PID || fail "$tag: the script never wrote: $(tail -c 400 "$CASE/run.err")"
kill -KILL $PID
{ wait $PID; } 2>/dev/null
[ "$(cat c/out.txt)" = "half written by the script" ] || fail "$tag: out.txt holds '$(head -c 60 c/out.txt)'"
kept=$(cd c && find . -maxdepth 1 -name ".qvkeep-$PID-*-out.txt" -printf '%P\n')
if [ "$(wc -l <<<"$kept")" != 1 ] || [ -z "$kept" ]; then
  fail "$tag: the earlier file kept as '$(echo $kept)' (pid $PID); the folder holds $(ls -A c | tr '\n' ' ')"
else
  # The README's clean-up after a killed run leaves it; mv puts it back.
  find c -maxdepth 1 -name '.qvtmp-*' -exec rm -rf {} +
  if [ -e "c/$kept" ]; then
    mv "c/$kept" c/out.txt
    got=$(snap c)
    [ "$got" = "$want" ] || fail "$tag: mv of the kept file: $(differs "$want" "$got")"
  else
    fail "$tag: the clean-up of .qvtmp- files removed $kept"
  fi
fi

# 5. What the script's programs see of its output folder while it runs:
# the kept file of the earlier a.txt beside a.txt and b.txt, no file for
# their side names (none had a journal or log), as ls -A and tar list it.
fresh "mkdir out && earlier out/a.txt"
drv listing well steps w out/a.txt w out/b.txt sh "ls -A out >$WORK/side/ls && tar cf - out | tar tf - >$WORK/side/tar"
[ $RC = 0 ] || fail "listing: status $RC: $(said listing)"
kept='\.qvkeep-[0-9]+-[0-9a-f]{8}-l-a\.txt'
[[ "$(tr '\n' ' ' <side/ls 2>&1)" =~ ^${kept}\ a\.txt\ b\.txt\ $ ]] ||
  fail "listing: ls -A of the folder during the run: $(tr '\n' ' ' <side/ls 2>&1)"
[[ "$(sort side/tar 2>&1 | tr '\n' ' ')" =~ ^out/\ out/${kept}\ out/a\.txt\ out/b\.txt\ $ ]] ||
  fail "listing: tar of the folder during the run: $(sort side/tar 2>&1 | tr '\n' ' ')"
[ "$(ls -A c/out | tr '\n' ' ')" = "a.txt b.txt " ] || fail "listing: after the run: $(ls -A c/out | tr '\n' ' ')"

# 6. Another user in a shared sticky folder: root runs there, the plain user
# makes files.
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  echo "note: the shared-folder rows skipped: the test does not run as root" >&2
  finish
  exit
fi
chmod 755 "$WORK"
THEM=(setpriv --reuid=1000 --regid=1000 --clear-groups)
printf 'their own file\n' >victim.txt && chown 1000:1000 victim.txt
# plant.sh NAME COMMAND...: before this process becomes COMMAND (so its pid
# is the run's), the plain user makes files of their own at kept names of
# NAME for this pid and at .qvkeep-NAME, and a link there to their own file;
# their names go to $WORK/planted, their state (state.sh) to
# $WORK/planted.state.
cat >plant.sh <<'EOF'
#!/usr/bin/env bash
n=$1
shift
names=(".qvkeep-$n" ".qvkeep-$$-link-$n")
for r in AAAAAA 000000 zzzzzzzzzzzz 0123456789abcdef; do names+=(".qvkeep-$$-$r-$n"); done
setpriv --reuid=1000 --regid=1000 --clear-groups sh -c 'l=$1; shift; for f; do echo "their file $f" >"$f"; done
  rm -f "$l" && ln -s "$WORK/victim.txt" "$l"' _ "${names[1]}" "${names[@]}"
printf '%s\n' "${names[@]}" >"$WORK/planted"
"$WORK/state.sh" >"$WORK/planted.state"
exec "$@"
EOF
# state.sh: each planted name's kind, inode, owner, mode, size, times and
# bytes, from the working folder.
cat >state.sh <<'EOF'
#!/usr/bin/env bash
while read -r f; do
  echo "$(stat -c '%n %F %i %u %a %s %.9Y' -- "$f" 2>&1) $(sha1sum <"$f" 2>&1 | cut -c1-40)"
done <"$WORK/planted"
EOF
chmod 755 plant.sh state.sh
export WORK
planted_kept() {
  local now
  now=$(cd c && "$WORK/state.sh")
  [ -s planted.state ] && [ "$now" = "$(cat planted.state)" ] ||
    fail "$tag: the other user's .qvkeep- files: $(differs "$(cat planted.state 2>&1)" "$now")"
  [ "$(cat victim.txt)" = "their own file" ] || fail "$tag: the file their link names was written"
}
# A folder open to all with the sticky bit, an earlier file of root's in it.
shared() { rm -rf c side planted planted.state && mkdir -m 1777 c && mkdir side && (cd c && earlier x.txt); }

# The script removes x.txt and waits; the plain user makes a file there; the
# run fails.
tag="shared folder, removed"
shared
want=$(snap c)
(cd c && exec "$WORK/plant.sh" x.txt "$D" --algo Python "$WORK/put_back.py" Algo fail remove-gated x.txt) \
  >held.out 2>held.err </dev/null &
PID=$!
if ready $PID; then
  "${THEM[@]}" sh -c 'echo "made by another user" >c/x.txt'
else
  fail "$tag: the script never removed its argument: $(said held)"
fi
touch side/go
wait $PID
RC=$?
[ $RC = 255 ] || fail "$tag: status $RC: $(said held)"
[ "$(cat c/x.txt)" = "made by another user" ] && [ "$(stat -c %u c/x.txt)" = 1000 ] ||
  fail "$tag: the other user's file replaced: x.txt holds '$(head -c 60 c/x.txt)', owner $(stat -c %u c/x.txt)"
kept=$(find c -maxdepth 1 -name '.qvkeep-*' -printf '%P\n' | grep -vxF -f planted)
if [ "$(wc -l <<<"$kept")" != 1 ] || [ -z "$kept" ] || [[ $kept != .qvkeep-$PID-*-x.txt ]]; then
  fail "$tag: the earlier file kept as '$(echo $kept)' (pid $PID)"
else
  # The kept file is the earlier x.txt as it was, and the one line names it.
  [ "$(snap c | grep -F "$kept file" | sed 's/^[^ ]* //')" = "$(grep '^x.txt file' <<<"$want" | sed 's/^[^ ]* //')" ] ||
    fail "$tag: $kept is not the earlier x.txt: $(snap c | grep -F "$kept")"
  line=$(grep '^Not put back:' held.err)
  re='^Not put back: x\.txt \(.*; its earlier file is kept as (.+)\)$'
  if [ "$(grep -c '^Not put back:' held.err)" = 1 ] && [[ $line =~ $re ]]; then
    named=${BASH_REMATCH[1]}
    [ "${named:0:1}" = / ] || named=c/$named
    [ "$named" -ef "c/$kept" ] || fail "$tag: the line names $named, not c/$kept: $line"
  else
    fail "$tag: the report: $(grep -i 'put back\|kept' held.err | tr '\n' ' ') $(said held)"
  fi
fi
planted_kept
[ -z "$(find c -name '.qvtmp-*')" ] || fail "$tag: left $(find c -name '.qvtmp-*')"

# A run there that succeeds: the appended file stays, only the run's kept
# file goes.
tag="shared folder, succeeding"
shared
(cd c && exec "${K[@]}" "$WORK/plant.sh" x.txt "$D" --algo Python "$WORK/put_back.py" Algo well append x.txt) \
  >well.out 2>well.err </dev/null
RC=$?
[ $RC = 0 ] || fail "$tag: status $RC: $(said well)"
[ "$(cat c/x.txt)" = "$(printf 'earlier x.txt, its own bytes\nappended')" ] || fail "$tag: x.txt holds $(head -c 80 c/x.txt)"
left=$(find c \( -name '.qvkeep-*' -o -name '.qvtmp-*' \) -printf '%P\n' | grep -vxF -f planted)
[ -z "$left" ] || fail "$tag: left $(echo $left)"
planted_kept

finish
