#!/usr/bin/env bash
# How a run with claimed arguments ends (tests/data/python/put_back.py's
# "steps" case), each row checked against the folder as it was (snapx: bytes,
# mode, owner, group, user.note, ACL, modification time and inode of each
# file):
#   1. a crash after the claims (a fault in C, status 139; abort(), 134): a
#      file written anew, one appended, a BAM copied over and indexed, all
#      put back;
#   2. a root run over the plain user's files (written anew; a BAM copied
#      over its own, its .bai beside it), then a raise, SIGTERM or SIGINT:
#      all put back with their owners and modes, the BAM read through its
#      index as before;
#   3. hard links (another name outside the arguments appended to then
#      removed, written then replaced; both names arguments, one written and
#      the other removed, or renamed: EBUSY; two names appended through
#      both: one copy kept), a plain argument appended to then removed or
#      replaced, then a raise or SIGTERM: each name back on its own inode
#      with the earlier bytes;
#   4. a run that ends well after a failed open of a BAM argument (a
#      ValueError caught): the BAM and its index as they were; a file a
#      child put at a kept name stays; the script's os.closerange freeing
#      the run's folder descriptors: a later claim still keeps in its own
#      folder;
#   5. a put-back that meets the descriptor limit (used up by the script) or
#      a full file system (a small tmpfs): each argument exactly as it was,
#      or one line naming it and its kept file, which is whole; a kept file
#      removed by a child: the line saying so;
#   6. a second SIGTERM while the put-back runs (held there by
#      keep_steps.c): all put back, status 143; a child appending to an
#      argument in a tight loop: nothing written after the put-back;
#   7. the plain user's run over root's files in that user's own folder,
#      which the kernel's link protection refuses to link (each kept by
#      moving it aside): one removed, one replaced by a part file, and a
#      file in a folder named "x (deleted)" written; then a raise, each
#      back on its own inode, or a good end, each as the script left it;
#   8. a sqlite3 database argument claimed as a failed run's line advises,
#      then written by sqlite: a committed transaction, then an open one
#      whose changed pages sqlite has written out (an update of every row);
#      in rollback-journal mode, in WAL mode, in WAL mode with an earlier
#      log and its index beside it (left by a process that committed and
#      exited without closing), with an earlier hot journal (an update left
#      uncommitted), and with the journal a commit left in persist or
#      truncate mode; then a raise, SIGTERM while the script sleeps, a fault
#      in C, SIGKILL and the README's restoring, or a close of the database
#      (which removes a log and its index) then a raise: the database exact,
#      each side file as before (absent, or its bytes and metadata on its
#      own inode, though sqlite removed the name and made it anew), nothing
#      of the run's left, and it opens with integrity_check ok and the
#      earlier rows; a crash's `Put back:` line names the files that stood
#      there and no other.
# 1, 3, 4, 5 and 7 as root and as the plain user, over that user's files
# (under the sanitizers as root, and 2 and 6 with one end each, 8 with two
# ends a mode); 4 also counts the descriptors 200 tree removals leave open
# (none).
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
if ! private_mounts "$@"; then
  echo "note: no private mount namespace here: the full file system rows are skipped" >&2
fi
D=${QV_DRIVER:?}
e2e_init pykeepends "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
SCRIPT=put_back.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
keep_steps_lib
NEWBAM=$WORK/fx/new.bam

# rel DIR: c/DIR as it is, by snapx, names from c/.
rel() { snapx c | grep "^$1/"; }
# exact TAG WANT ERR: c/ is exactly WANT (snapx of c/ before the run),
# with nothing of the run's left and no "Not put back" line.
exact() {
  local got
  got=$(snapx c)
  [ "$got" = "$2" ] || fail "$1: not as it was: $(differs "$2" "$got")"
  [ -z "$(left_in c)" ] || fail "$1: left $(left_in c)"
  grep -q '^Not put back' "$3" && fail "$1: $(grep '^Not put back' "$3" | tr '\n' ' ')"
}
# settled TAG WANT ERR: as exact; or each argument that is not as it was is
# named by a line
#   Not put back: NAME (REASON; its earlier file is kept as KEPT)
# (another name of its earlier file changing with it), and each kept file
# left holds its name's earlier file whole.
settled() {
  local tag=$1 want=$2 err=$3 got name line kept changed bad unsaid=() inodes=" " ino
  got=$(snapx c)
  if [ "$got" = "$want" ] && [ -z "$(left_in c)" ]; then
    grep -q '^Not put back' "$err" && fail "$tag: all put back, yet $(grep '^Not put back' "$err" | tr '\n' ' ')"
    return
  fi
  changed=$(diff <(grep -v '\(^\|/\)\.qv' <<<"$want") <(grep -v '\(^\|/\)\.qv' <<<"$got") |
    sed -n 's/^[<>] \([^ ]*\) .*/\1/p' | sort -u)
  local re='^Not put back: (.+) \((.+); its earlier file is kept as (.+)\)$'
  for name in $changed; do
    line=$(grep -F "Not put back: $name (" "$err" | head -n 1)
    if [[ $line =~ $re ]]; then
      kept=${BASH_REMATCH[3]}
      [ -f "c/$kept" ] || fail "$tag: $line: no file $kept"
      inodes+="$(grep "^$name " <<<"$want" | sed -n 's/.* \(inode=[0-9]*\).*/\1/p') "
    else
      unsaid+=("$name")
    fi
  done
  for name in ${unsaid[@]+"${unsaid[@]}"}; do
    ino=$(grep "^$name " <<<"$want" | sed -n 's/.* \(inode=[0-9]*\).*/\1/p')
    [ -n "$ino" ] && [[ $inodes == *" $ino "* ]] ||
      fail "$tag: $name not as it was, and no line says so: $(differs "$(grep "^$name " <<<"$want")" "$(grep "^$name " <<<"$got")")"
  done
  bad=$(unwhole c "$want")
  [ -z "$bad" ] || fail "$tag: a kept file not whole: $bad"
}

# 1. A crash after claims.
CRASHFX="earlier new.txt app.txt && $BAMFX"
crash_rows() {
  local who=$1 how want
  for how in segv:139 abort:134; do
    fresh "$CRASHFX"
    want=$(snapx c)
    { drv crash fail steps w new.txt a app.txt cp "$NEWBAM" out.bam index out.bam "${how%:*}"; } 2>/dev/null
    [ $RC = "${how#*:}" ] || fail "$who ${how%:*}: status $RC, expected ${how#*:}: $(said crash)"
    exact "$who ${how%:*}" "$want" crash.err
  done
}

# 3. Hard links, each row in a folder of its own, all in one run that
# fails by a raise, and in one stopped by SIGTERM. LABEL | FIXTURE | steps
# (names from the row's folder).
LINKS=(
  "append-remove|mkdir out real && earlier real/t.txt && ln real/t.txt out/t.txt|a out/t.txt rm out/t.txt"
  "write-replace|mkdir out real && earlier real/t.txt && ln real/t.txt out/t.txt|w out/t.txt part out/t.txt"
  "both-remove|earlier a.txt && ln a.txt b.txt|w a.txt rm b.txt"
  "both-rename|earlier a.txt && ln a.txt b.txt|w a.txt rename b.txt c.txt"
  "both-append|earlier a.txt && ln a.txt b.txt|a a.txt a b.txt"
  "own-append-remove|earlier out.txt|a out.txt rm out.txt"
  "own-append-replace|earlier out.txt|a out.txt part out.txt"
)
link_rows() {
  local who=$1 end row label fixture steps words want got w
  for end in raise TERM; do
    fresh ":"
    words=()
    for row in "${LINKS[@]}"; do
      IFS='|' read -r label fixture steps <<<"$row"
      mkdir "c/$label" && (cd "c/$label" && eval "$fixture") || fail "$who $label: cannot make the fixture"
      for w in $steps; do
        case $w in a | w | rm | part | rename) words+=("$w") ;; *) words+=("$label/$w") ;; esac
      done
    done
    own c
    want=$(snapx c)
    if [ $end = raise ]; then
      drv links fail steps "${words[@]}"
      [ $RC = 255 ] && grep -q 'failing at the end, on purpose' links.err || fail "$who links $end: status $RC: $(said links)"
    else
      # Both names of one file appended through each: one copy of it kept.
      AT_READY='ls -A c/both-append >both.list'
      sig_run links TERM steps "${words[@]}" ready
      AT_READY=
      [ $RC = 143 ] || fail "$who links $end: status $RC: $(said links)"
      [ "$(grep -c '^\.qvkeep-' both.list)" = 1 ] ||
        fail "$who links both-append: kept while the run lasted: $(tr '\n' ' ' <both.list)"
    fi
    [ "$(cat side/rename 2>&1)" = EBUSY ] || fail "$who links $end: os.rename of an argument's second name: $(cat side/rename 2>&1)"
    got=$(snapx c)
    for row in "${LINKS[@]}"; do
      label=${row%%|*}
      [ "$(grep "^$label/" <<<"$got")" = "$(grep "^$label/" <<<"$want")" ] ||
        fail "$who links $end $label: $(differs "$(grep "^$label/" <<<"$want")" "$(grep "^$label/" <<<"$got")")"
    done
    [ -z "$(left_in c)" ] || fail "$who links $end: left $(left_in c)"
    grep -q '^Not put back' links.err && fail "$who links $end: $(grep '^Not put back' links.err | tr '\n' ' ')"
  done
}

# 4. A run that ends well: a failed open of a BAM argument, caught (bad/);
# a child's own file put at a kept name (good/); os.closerange freeing the
# numbers of the run's folder descriptors, which a folder that is no
# argument's (other/) takes: the later claim of b.txt keeps its earlier file
# in its own folder, never in other/.
PUT_THEIRS='for f in good/.qvkeep-*out.txt; do echo theirs >good/t && mv -f good/t "$f"; done'
well_rows() {
  local who=$1 want kept
  fresh "mkdir bad good other && (cd bad && $BAMFX) && earlier good/out.txt a.txt b.txt other/b.txt"
  want=$(snapx c)
  drv well well steps badopen bad/out.bam w good/out.txt sh "$PUT_THEIRS" w a.txt closerange other w b.txt rmtrees
  [ $RC = 0 ] || fail "$who well: status $RC: $(said well)"
  [ "$(cat side/rmtrees 2>&1)" -le 2 ] 2>/dev/null ||
    fail "$who rmtree: descriptors still open after 200 tree removals: $(cat side/rmtrees 2>&1)"
  [ "$(cat side/badopen 2>&1)" = ValueError ] || fail "$who badopen: $(cat side/badopen 2>&1)"
  [ "$(rel bad)" = "$(grep '^bad/' <<<"$want")" ] ||
    fail "$who badopen: the BAM and its indexes: $(differs "$(grep '^bad/' <<<"$want")" "$(rel bad)")"
  kept=$(find c/good -maxdepth 1 -name '.qvkeep-*' -printf '%f\n')
  [ "$(wc -w <<<"$kept")" = 1 ] && [ "$(cat "c/good/$kept")" = theirs ] ||
    fail "$who good end: the child's file at a kept name: '$(echo $kept)' $(cat "c/good/$kept" 2>&1 | head -c 80)"
  [ "$(cat c/good/out.txt)" = "written by the script" ] || fail "$who good end: out.txt holds $(head -c 80 c/good/out.txt)"
  [ "$(rel other)" = "$(grep '^other/' <<<"$want")" ] ||
    fail "$who closerange: other/b.txt: $(differs "$(grep '^other/' <<<"$want")" "$(rel other)")"
  [ "$(cat c/b.txt)" = "written by the script" ] || fail "$who closerange: b.txt holds $(head -c 80 c/b.txt)"
  [ -z "$(left_in c | sed 's/good\/[^ ]* //g')" ] || fail "$who well: left $(left_in c)"
}

# 5. Put-backs that meet a limit.
limit_rows() {
  local who=$1 want line name base re
  # The descriptors used up by the script.
  fresh "earlier new.txt app.txt && ln app.txt twin.txt && earlier cp.txt"
  want=$(snapx c)
  DRV_ENV=(prlimit --nofile=256:256 --)
  drv fds fail steps w new.txt a app.txt a cp.txt rm cp.txt fds
  DRV_ENV=()
  [ $RC = 255 ] || fail "$who fds: status $RC: $(said fds)"
  grep -q ' EMFILE$' side/fds 2>/dev/null || fail "$who fds: the script's descriptors: $(cat side/fds 2>&1)"
  settled "$who fds" "$want" fds.err

  # Kept files removed by a child: one of a file written anew, one of an
  # appended file.
  fresh "mkdir out cp && earlier out/x.txt cp/y.txt"
  drv removed fail steps w out/x.txt a cp/y.txt sh "find out cp -type f ! -name x.txt ! -name y.txt -delete"
  [ $RC = 255 ] || fail "$who kept removed: status $RC: $(said removed)"
  for name in out/x.txt cp/y.txt; do
    line=$(grep -F "Not put back: $name (" removed.err)
    base=${name#*/}
    re="^Not put back: ${name//./\\.} \\(its kept earlier file (.*/)?\\.qvkeep-[0-9]+-[0-9a-f]{8}-[lmc]-${base//./\\.}"
    re+=" was removed during the run\\)\$"
    [[ $line =~ $re ]] ||
      fail "$who kept removed: $name: ${line:-no line}"
  done

  # A full file system at the put-back: an appended file truncated, then
  # the rest of the room filled; the copy cannot be written back whole.
  [ -n "$PRIVATE_NS" ] || return 0
  rm -rf c side && mkdir c side && mount -t tmpfs -o size=2m,mode=755 qvfull c ||
    { fail "$who full: cannot mount a tmpfs"; return; }
  (cd c && earlier new.txt && yes 'earlier line of big.txt' | head -c 700000 >big.txt && noted big.txt) && own c side
  want=$(snapx c)
  drv full fail steps w new.txt a big.txt truncate big.txt fill
  [ $RC = 255 ] || fail "$who full: status $RC: $(said full)"
  [ "$(cat side/fill 2>&1)" = ENOSPC ] || fail "$who full: the script's filling: $(cat side/fill 2>&1)"
  rm -f c/fill.dat
  settled "$who full" "$want" full.err
  umount c
}

# 7. Links refused: root's files (0640, so the plain user may neither read
# nor link them) in the plain user's folder, which that user may remove or
# replace; and a folder whose name ends as a removed folder's does in /proc.
REFUSED="mkdir 'x (deleted)' && earlier 'x (deleted)/a.txt' && own . && earlier gone.txt swapped.txt"
refused_rows() {
  local who=$1 end want got
  [ "$who" = plain ] && [ "$(cat /proc/sys/fs/protected_hardlinks 2>/dev/null)" = 1 ] || return 0
  for end in fail well; do
    rm -rf c side && mkdir c side && own c side && (cd c && eval "$REFUSED") ||
      { fail "$who refused: cannot make the fixture"; return; }
    want=$(snapx c)
    drv refused $end steps w "x (deleted)/a.txt" rm gone.txt part swapped.txt
    if [ $end = fail ]; then
      [ $RC = 255 ] || fail "$who refused $end: status $RC: $(said refused)"
      exact "$who refused $end" "$want" refused.err
    else
      [ $RC = 0 ] || fail "$who refused $end: status $RC: $(said refused)"
      got=$(ls -A c | tr '\n' ' ')
      [ "$got" = "swapped.txt x (deleted) " ] || fail "$who refused $end: c/ holds $got"
      [ "$(cat c/swapped.txt)" = "the finished part" ] && [ "$(cat "c/x (deleted)/a.txt")" = "written by the script" ] ||
        fail "$who refused $end: $(head -c 80 c/swapped.txt) / $(head -c 80 "c/x (deleted)/a.txt")"
      [ -z "$(left_in c)" ] || fail "$who refused $end: left $(left_in c)"
    fi
  done
}

rows() {
  crash_rows "$1"
  link_rows "$1"
  well_rows "$1"
  limit_rows "$1"
  refused_rows "$1"
}

D0=$D
if full_form; then as_root_and_plain rows; else rows root; fi
D=$D0
RUNNER=()

# 2. Root over the plain user's files: o.txt written anew; o.bam copied
# over, its .bai beside it; then a raise, SIGTERM or SIGINT.
THEIRS="mkdir out && (cd out && earlier o.txt && cp $WORK/fx/old.bam o.bam && cp $WORK/fx/old.bam.bai o.bam.bai && noted o.bam o.bam.bai) && chown -R 1000:1000 out"
if [ "$(id -u)" = 0 ]; then
  for end in raise $(full_form && echo TERM INT); do
    tag="root over theirs, $end"
    fresh "$THEIRS"
    want=$(snapx c)
    if [ $end = raise ]; then
      drv theirs fail steps w out/o.txt cp "$NEWBAM" out/o.bam
      [ $RC = 255 ] || fail "$tag: status $RC: $(said theirs)"
    else
      sig_run theirs $end steps w out/o.txt cp "$NEWBAM" out/o.bam ready
      [ $RC = $((128 + $(kill -l $end))) ] || fail "$tag: status $RC: $(said theirs)"
    fi
    exact "$tag" "$want" theirs.err
    [ "$(samtools view -c c/out/o.bam chr1:1-150 2>/dev/null)" = 1 ] ||
      fail "$tag: chr1:1-150 of the BAM put back: $(samtools view -c c/out/o.bam chr1:1-150 2>&1 | head -c 200)"
    [ "$(samtools idxstats c/out/o.bam 2>/dev/null | head -n 1)" = "$(printf 'chr1\t1000\t2\t0')" ] ||
      fail "$tag: idxstats of the BAM put back: $(samtools idxstats c/out/o.bam 2>&1 | head -n 1)"
  done
else
  echo "note: the rows over another user's files skipped: the test does not run as root" >&2
fi

# 6. A second SIGTERM while the put-back runs: the run is held at the
# put-back's first step (the preload's stop at the first step of a keep or
# put-back once the first SIGTERM is sent) while it comes.
fresh "earlier new.txt app.txt"
want=$(snapx c)
CASE=$WORK/twice
rm -rf "$CASE" && mkdir -p "$CASE"
cd c && signal_start "${STEP_ENV[@]}" QV_KEEP_STEP=any QV_KEEP_AT=before "QV_KEEP_ARM=$WORK/side/armed" \
  "QV_KEEP_LOG=$WORK/side/steps.log" "$D" --algo Python "$WORK/put_back.py" Algo fail steps w new.txt a app.txt ready
cd "$WORK" || exit 1
if ready $PID; then
  touch side/armed
  kill -TERM $PID
  if wait_stopped $PID; then
    kill -TERM $PID
    sleep 0.1
    kill -CONT $PID
  else
    fail "second SIGTERM: the put-back never came to its first step: $(tr '\n' ' ' <side/steps.log 2>&1)"
  fi
else
  fail "second SIGTERM: the script was never ready: $(tail -c 400 "$CASE/run.err")"
  kill -KILL $PID
fi
{ wait $PID; } 2>/dev/null
RC=$?
[ $RC = 143 ] || fail "second SIGTERM: status $RC: $(tail -c 400 "$CASE/run.err")"
cp "$CASE/run.err" twice.err
exact "second SIGTERM" "$want" twice.err

# A child appending to the argument in a tight loop, then a raise or
# SIGTERM: nothing written after the put-back.
for end in raise $(full_form && echo TERM); do
  tag="tight loop, $end"
  fresh "earlier out.txt"
  want=$(snapx c)
  if [ $end = raise ]; then
    drv loop fail steps w out.txt loop out.txt
    [ $RC = 255 ] || fail "$tag: status $RC: $(said loop)"
  else
    sig_run loop TERM steps w out.txt loop out.txt ready
    [ $RC = 143 ] || fail "$tag: status $RC: $(said loop)"
  fi
  exact "$tag" "$want" loop.err
  sleep 0.2
  [ "$(snapx c)" = "$want" ] || fail "$tag: written after the run ended: $(differs "$want" "$(snapx c)")"
done

# 8. A database (python_keeps_lib.sh's db_fixture): in rollback-journal
# mode, in WAL mode, with an earlier log and its index beside it, with an
# earlier hot journal, or with the journal of a commit in persist or
# truncate mode; then the script's sqlite step and a raise, SIGTERM once
# ready, a fault, or SIGKILL and the README's recipe.
# The script's last step ("-": none, the run fails by a raise) | status |
# the signal sent once it is ready ("-": none).
DB_ENDS=("-|255|-" "ready|143|TERM" "segv|139|-" "ready|137|KILL" "closedb|255|-")
m=0
for mode in journal wal held hot persist truncate; do
  m=$((m + 1))
  stood="d.sqlite $(for s in ${DB_SIDES[$mode]}; do printf 'd.sqlite%s ' "$s"; done)"
  for ((e = 0; e < ${#DB_ENDS[@]}; e++)); do
    # Under the sanitizers every other end, by turns from mode to mode.
    full_form || [ $((e % 2)) = $((m % 2)) ] || continue
    IFS='|' read -r end status sig <<<"${DB_ENDS[$e]}"
    case $end$sig in --) how="a raise" ;; segv-) how="a fault" ;; closedb-) how="a close, then a raise" ;; *) how=SIG$sig ;; esac
    tag="database, $mode, $how"
    fresh "db_fixture $mode" || { fail "$tag: cannot make the fixture"; continue; }
    want=$(snapx c)
    inodes=$(cd c && stat -c '%n %i' $stood)
    if [ "$sig" = - ]; then
      # shellcheck disable=SC2046
      { drv db fail steps sqlite d.sqlite $([ "$end" = - ] || echo "$end"); } 2>/dev/null
    else
      sig_run db "$sig" steps sqlite d.sqlite ready
      [ "$sig" != KILL ] || restore c
    fi
    [ "$RC" = "$status" ] || fail "$tag: status $RC, not $status: $(said db)"
    # Every file exact: the database, and each side file on its own inode.
    got=$(snapx c)
    [ "$got" = "$want" ] || fail "$tag: not as it was: $(differs "$want" "$got")"
    [ "$(cd c && stat -c '%n %i' $stood 2>&1)" = "$inodes" ] ||
      fail "$tag: inodes $(cd c && stat -c '%n %i' $stood 2>&1 | tr '\n' ' '), before $(tr '\n' ' ' <<<"$inodes")"
    [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
    grep -q '^Not put back' db.err && fail "$tag: $(grep '^Not put back' db.err | tr '\n' ' ')"
    if [ "$end" = segv ]; then
      got=$(sed -n 's/^Put back: //p' db.err | sed 's/, /\n/g' | sort | tr '\n' ' ')
      [ "$got" = "$stood" ] || fail "$tag: the line says put back '$got', not '$stood'"
    fi
    # Last, as an open changes them: it rolls a journal left beside the
    # database onto it, or replays a log left there.
    db_opens "$tag" c "$mode"
  done
done

finish
