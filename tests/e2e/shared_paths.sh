#!/usr/bin/env bash
# Every folder of an output's path under the shared-folder rule, one look per
# name, a script's argument known by the file it reaches, a run that keeps
# its files where they were named whatever its working folder becomes, and
# names under /proc:
#   1. another user's link among the folders of an output's path in a shared
#      sticky folder (world- or group-writable) is refused at set-up, for an
#      output, a prefix, --temp_dir and a script's argument opened to write
#      (the run then fails, caught or not); reading through it is allowed;
#      the runner's own, the folder owner's and links outside shared folders
#      are followed;
#   2. a FIFO another user makes at an output's name just after any one of
#      the run's looks at that name is never written;
#   3. a script's argument spelled otherwise (an absolute name, a link of the
#      script's own) is the argument, with its rules;
#   4. a script's os.chdir is refused; a working folder changed past the
#      hooks moves no output, index or temporary, and the script's own
#      relative open then follows it, as in plain Python;
#   5. another process's /proc/PID/fd/1 is refused as an output and as a
#      script's argument opened to write; the driver's own are written;
#   6. the lines of a prefix under /proc and of a descriptor open read-only.
# The rows with other users run as root only (a plain user runs them, uid
# 65534 plants); they are skipped with a note otherwise.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
e2e_init sharedpaths "$D"
REF=$DATA/ref.fa IN=$DATA/reads.bam
for f in "$REF" "$IN"; do [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }; done
PY=/usr/bin/python3
export PYTHONMALLOC=malloc
export TMPDIR=$WORK/tmp
mkdir -p "$TMPDIR"
cd "$WORK" || exit 1
umask 022
stop_lib

# The script of the rows: an engine that does nothing, and at the point its
# mode says, what the row tests with its argument OUT. Modes:
#   write[-catch]  close(): open OUT to write (catching the OSError)
#   read           close(): read OUT
#   abspath        close(), once the row lets it: open os.path.abspath(OUT)
#   ownlink        load: a link of its own, mylink, to os.path.abspath(OUT);
#                  close(), once the row lets it: open mylink to write
#   chdir[-catch]  open(): os.chdir("sub") (catching the OSError)
#   cchdir         load: the C library's chdir("sub"), past the hooks
# "Once the row lets it": the script makes READY and waits for GO, files the
# row makes, never a time.
cat >sp.py <<'EOF'
import ctypes
import os
import sys
import time


class Engine:
    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, out, mode, gate=""):
        self.out, self.mode, self.gate = out, mode, gate
        if mode == "ownlink":
            os.symlink(os.path.abspath(out), "mylink")
        if mode == "cchdir":
            if ctypes.CDLL(None).chdir(b"sub") != 0:
                raise OSError("chdir through the C library failed")

    def wait(self):
        open(self.gate + ".ready", "w").close()
        while not os.path.exists(self.gate + ".go"):
            time.sleep(0.01)

    def write(self, name):
        try:
            with open(name, "w") as f:
                f.write("result\n")
        except OSError as e:
            if not self.mode.endswith("-catch"):
                raise
            print("caught:", e, file=sys.stderr)

    def open(self):
        if self.mode.startswith("chdir"):
            try:
                os.chdir("sub")
            except OSError as e:
                if not self.mode.endswith("-catch"):
                    raise
                print("caught:", e, file=sys.stderr)

    def engine(self, ctx):
        return Engine()

    def accumulate(self, obj):
        pass

    def close(self):
        if self.mode.startswith("write") or self.mode in ("chdir", "chdir-catch", "cchdir"):
            self.write(self.out)
        elif self.mode == "read":
            with open(self.out) as f:
                print("read:", f.read().strip(), file=sys.stderr)
        elif self.mode == "abspath":
            self.wait()
            self.write(os.path.abspath(self.out))
        elif self.mode == "ownlink":
            self.wait()
            self.write("mylink")
EOF
chmod 644 sp.py
# gated DIR NAME GATE PLANT WORDS...: runs the driver with WORDS in DIR,
# in the background (as "${AS[@]}" when set), and once the script has made
# GATE.ready runs PLANT (shell words) and makes GATE.go; RC its status.
gated() {
  local dir=$1 name=$2 gate=$3 plant=$4 pid
  shift 4
  rm -f "$gate.ready" "$gate.go"
  (cd "$dir" && exec timeout 60 "${AS[@]}" "$D" "$@") >"$name.out" 2>"$name.err" </dev/null &
  pid=$!
  while [ ! -e "$gate.ready" ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done
  [ -e "$gate.ready" ] || fail "$name: the script never got to its gate: $(tail -c 300 "$name.err")"
  eval "$plant" || fail "$name: the plant failed"
  touch "$gate.go"
  wait $pid
  RC=$?
}
# no_temps: the run's temporaries and kept earlier files left anywhere.
no_temps() { find "$WORK" \( -name '.qvtmp-*' -o -name '.qvkeep-*' \) 2>/dev/null | head -3; }
# reader_done FIFO PID: lets a reader of FIFO (PID) end once every writer
# has gone: a writer that opens and closes the FIFO ends a reader still
# waiting for one, and one that got the run's bytes reads them to the end.
reader_done() {
  "$PY" -c 'import os, sys
try:
    os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK))
except OSError:
    pass' "$1"
  wait "$2" 2>/dev/null
}

# Rows 4 to 6 need no second user: they run as whoever runs the test.
G=(-r "$REF" -i "$IN" --interval chr3)

# 4. A script's os.chdir beside ReadWriter and AlignmentStat: refused, named;
# caught, the run ends 0 with everything in place where it was named.
AS=()
for how in chdir chdir-catch; do
  rm -rf c4 && mkdir -p c4/sub && cd c4 || exit 1
  timeout 60 "$D" -t 2 "${G[@]}" --algo ReadWriter o.bam --algo AlignmentStat a.txt \
    --algo Python "$WORK/sp.py" Algo out.txt $how >"$WORK/$how.out" 2>"$WORK/$how.err" </dev/null
  rc=$?
  cd "$WORK" || exit 1
  grep -qF 'Python: os.chdir() is refused: the run'"'"'s algorithms share one working folder; give subprocess a cwd= or use full names' \
    $how.err || fail "$how: the refusal is not named: $(tail -c 400 $how.err)"
  if [ $how = chdir ]; then
    [ $rc != 0 ] || fail "$how: an uncaught refusal ends 0"
    [ -z "$(ls -A c4/sub)" ] && [ "$(ls -A c4)" = sub ] || fail "$how: files left: $(ls -A c4 c4/sub)"
  else
    [ $rc = 0 ] || fail "$how: status $rc: $(tail -c 400 $how.err)"
    samtools quickcheck c4/o.bam && [ -s c4/o.bam.bai ] && grep -q PF_READS c4/a.txt &&
      [ "$(cat c4/out.txt)" = result ] || fail "$how: outputs not in place: $(ls -A c4)"
    [ -z "$(ls -A c4/sub)" ] || fail "$how: files in the new folder: $(ls -A c4/sub)"
  fi
  [ -z "$(no_temps)" ] || fail "$how: left $(no_temps)"
done
# The working folder changed through the C library, before ReadWriter
# claims its output: its output, index and temporary where they were named.
# The script's out.txt, opened after the change, is written where plain
# Python writes it: in the folder it changed to.
rm -rf c4 && mkdir -p c4/sub && cd c4 || exit 1
rm -f "$WORK/cchdir.paths"
"${STOP_ENV[@]}" QV_STOP=none QV_STOP_LOG="$WORK/cchdir.paths" timeout 60 "$D" -t 4 "${G[@]}" \
  --algo Python "$WORK/sp.py" Algo out.txt cchdir --algo ReadWriter o.bam >"$WORK/cchdir.out" 2>"$WORK/cchdir.err" </dev/null
rc=$?
cd "$WORK" || exit 1
[ $rc = 0 ] || fail "cchdir: status $rc: $(tail -c 400 cchdir.err)"
samtools quickcheck c4/o.bam && [ -s c4/o.bam.bai ] && [ "$(ls -A c4 | tr '\n' ' ')" = "o.bam o.bam.bai sub " ] ||
  fail "cchdir: outputs not in place: $(ls -A c4 | tr '\n' ' ')"
[ "$(ls -A c4/sub)" = out.txt ] && [ "$(cat c4/sub/out.txt)" = result ] ||
  fail "cchdir: the new folder holds $(ls -A c4/sub | tr '\n' ' ')"
# Each output was put in place from a temporary in its own folder.
while IFS=$'\t' read -r to _; do
  case $to in "$WORK"/c4/o.bam | "$WORK"/c4/o.bam.bai) ;; *) fail "cchdir: put in place at $to" ;; esac
done <cchdir.paths
[ -z "$(no_temps)" ] || fail "cchdir: left $(no_temps)"

# 5. /proc/PID/fd/1 of another process appending to a log: refused as an
# output and as a script's argument opened to write; the log keeps its lines.
printf 'LINE1\n' >other.txt
sh -c 'while [ ! -e p5.go ]; do sleep 0.05; done; echo LINE2' >>other.txt &
helper=$!
run p5_out -t 2 "${G[@]}" --algo ReadWriter /proc/$helper/fd/1
[ $RC = 1 ] || fail "p5 output: status $RC, expected 1"
grep -qxF "cannot write output /proc/$helper/fd/1: names under /proc are not written (give the file's own name)" p5_out.err ||
  fail "p5 output: no refusal: $(tail -c 300 p5_out.err)"
grep -q '^sw version' p5_out.err && fail "p5 output: work began before the refusal"
run p5_arg -t 2 "${G[@]}" --algo Python "$WORK/sp.py" Algo /proc/$helper/fd/1 write-catch
[ $RC != 0 ] || fail "p5 argument: a caught refusal ends 0"
grep -qF "cannot write output /proc/$helper/fd/1: names under /proc are not written" p5_arg.err ||
  fail "p5 argument: no refusal: $(tail -c 300 p5_arg.err)"
touch p5.go
wait $helper
printf 'LINE1\nLINE2\n' | cmp -s - other.txt || fail "p5: the other process's log changed: $(head -c 200 other.txt)"
# Guards: the driver's own descriptor 1 in both spellings, appended to.
for name in self pid; do
  printf 'earlier\n' >own_$name.txt
  if [ $name = self ]; then
    timeout 60 "$D" -t 2 "${G[@]}" --algo AlignmentStat /proc/self/fd/1 >>own_$name.txt 2>own_$name.err </dev/null
  else
    timeout 60 sh -c 'exec "$0" "$@" /proc/$$/fd/1' "$D" -t 2 "${G[@]}" --algo AlignmentStat >>own_$name.txt \
      2>own_$name.err </dev/null
  fi
  rc=$?
  [ $rc = 0 ] && [ "$(head -n 1 own_$name.txt)" = earlier ] && grep -q PF_READS own_$name.txt ||
    fail "own descriptor ($name): status $rc: $(tail -c 300 own_$name.err)"
done

# 6. The lines: a prefix under /proc names the folder, once; a descriptor
# open for reading only.
run p6_prefix -t 2 "${G[@]}" --algo CoverageMetrics /proc/foo
[ $RC = 1 ] || fail "p6 prefix: status $RC"
want='CoverageMetrics: cannot open file /proc/foo, no file of the run is made under /proc (give a prefix in a folder of your own)'
[ "$(grep -cxF "$want" p6_prefix.err)" = 1 ] && [ "$(grep -c 'no file of the run' p6_prefix.err)" = 1 ] ||
  fail "p6 prefix: $(tail -c 300 p6_prefix.err)"
printf 'x\n' >ro.txt
timeout 60 "$D" -t 2 "${G[@]}" --algo ReadWriter /dev/fd/5 5<ro.txt >p6_ro.out 2>p6_ro.err </dev/null
rc=$?
[ $rc = 1 ] && grep -qxF 'cannot write output /dev/fd/5: descriptor 5 is not open for writing' p6_ro.err ||
  fail "p6 read-only descriptor: status $rc: $(tail -c 300 p6_ro.err)"
[ "$(cat ro.txt)" = x ] || fail "p6 read-only descriptor: the file changed"

if [ "$(id -u)" != 0 ]; then
  echo "note: the rows with a second user skipped: the test does not run as root" >&2
  finish
  exit
fi

# The rows with a second user. The plain user (uid 1000) runs in run/, its
# own folder, where sh/ is root's shared sticky folder; uid 65534 plants.
# The driver, the inputs and the script are copied where both may read them.
chmod 755 "$WORK"
mkdir -m 755 pu && cp "$D" pu/driver && cp "$REF" "$REF.fai" "$IN" "$IN.bai" pu/ && chmod -R a+rX pu ||
  { echo "cannot copy the driver for the plain user" >&2; exit 1; }
D=$WORK/pu/driver
G=(-r "$WORK/pu/ref.fa" -i "$WORK/pu/reads.bam" --interval chr3:1-200000)
RUNNER=(setpriv --reuid=1000 --regid=1000 --clear-groups)
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# The runner's own temporary folder (a stream's part files go there).
mkdir -m 700 ptmp && chown 1000:1000 ptmp && export TMPDIR=$WORK/ptmp
GROUP_RUNNER=(setpriv --reuid=1000 --regid=1000 --groups=5000)
GROUP_OTHER=(setpriv --reuid=65534 --regid=65534 --groups=5000)
# fresh_run: run/ (the runner's), run/mine/precious.txt (the runner's file
# the plants point at), nb/ (the other user's own folder, with a FIFO).
fresh_run() {
  rm -rf run nb && mkdir -m 755 run nb && mkdir -m 755 run/mine && chown 65534:65534 nb &&
    printf 'the runner'"'"'s own file\n' >run/mine/precious.txt && chown -R 1000:1000 run &&
    "${NOBODY[@]}" mkfifo -m 0622 nb/f
}
# The rows with a link at a middle folder have mine/sub too, kept empty.
precious_kept() {
  local left
  left=$(cd "$WORK/run/mine" && ls -A | tr '\n' ' ')
  [ "$(cat "$WORK/run/mine/precious.txt")" = "the runner's own file" ] && { [ "$left" = "precious.txt " ] ||
    { [ "$left" = "precious.txt sub " ] && [ -z "$(ls -A "$WORK/run/mine/sub")" ]; }; }
}
groups=sticky
if "${GROUP_RUNNER[@]}" true 2>/dev/null && "${GROUP_OTHER[@]}" true 2>/dev/null; then
  groups="sticky group"
else
  echo "note: the group folder's rows skipped: no supplementary group can be given here" >&2
fi
LINK="sh/work is a link another user made in a shared folder: not followed (write to a folder only you can write)"

# 1. Another user's link sh/work -> the runner's own folder, in root's 1777
# folder and a group's 1770 one, as the plain user and as root.
for F in $groups; do
  for who in plain root; do
    [ $F = group ] && [ $who = root ] && continue
    if [ $F = group ]; then ME=("${GROUP_RUNNER[@]}") THEM=("${GROUP_OTHER[@]}")
    else ME=("${RUNNER[@]}") THEM=("${NOBODY[@]}"); fi
    [ $who = root ] && ME=()
    for row in \
      "stat|--algo AlignmentStat sh/work/precious.txt" \
      "bam|--algo ReadWriter sh/work/o.bam" \
      "prefix|--algo CoverageMetrics sh/work/cov" \
      "prefix-mid|--algo CoverageMetrics sh/work/sub/cov" \
      "tempdir|--temp_dir sh/work --algo ReadWriter mine/t.bam" \
      "tempdir-mid|--temp_dir sh/work/sub --algo ReadWriter mine/t.bam" \
      "script|--algo Python $WORK/sp.py Algo sh/work/out.txt write-catch" \
      "read|--algo Python $WORK/sp.py Algo sh/work/precious.txt read"; do
      IFS='|' read -r name words <<<"$row"
      ctx="$F $who $name"
      fresh_run
      # The link at a middle folder: the last folder, mine/sub, is the runner's.
      case $name in *-mid) mkdir run/mine/sub && chown 1000:1000 run/mine/sub ;; esac
      mkdir run/sh && chmod 1777 run/sh
      [ $F = group ] && chgrp 5000 run/sh && chmod 1770 run/sh
      "${THEM[@]}" ln -s "$WORK/run/mine" run/sh/work || { fail "$ctx: the plant failed"; continue; }
      (cd run && timeout 60 "${ME[@]}" "$D" -t 2 "${G[@]}" $words) >$name.out 2>$name.err </dev/null
      rc=$?
      case $name in
        read)
          [ $rc = 0 ] && grep -qF "read: the runner's own file" $name.err || fail "$ctx: status $rc: $(tail -c 300 $name.err)" ;;
        script)
          [ $rc != 0 ] || fail "$ctx: a caught refusal ends 0"
          grep -qF "$LINK" $name.err || fail "$ctx: no refusal naming sh/work: $(tail -c 300 $name.err)" ;;
        *)
          [ $rc = 1 ] || fail "$ctx: status $rc, expected 1: $(tail -c 300 $name.err)"
          grep -qF "$LINK" $name.err || fail "$ctx: no refusal naming sh/work: $(tail -c 300 $name.err)"
          grep -q '^sw version' $name.err && fail "$ctx: work began before the refusal" ;;
      esac
      precious_kept || fail "$ctx: the runner's folder changed: $(ls -A run/mine)"
      [ -z "$(no_temps)" ] || fail "$ctx: left $(no_temps)"
    done
  done
done
# The link to the other user's own folder, where their reader waits on a
# FIFO: refused, the reader gets nothing.
fresh_run
mkdir -m 1777 run/sh
"${NOBODY[@]}" ln -s "$WORK/nb" run/sh/work
"${NOBODY[@]}" cat nb/f >fifo.got &
reader=$!
(cd run && timeout 60 "${RUNNER[@]}" "$D" -t 2 "${G[@]}" --algo ReadWriter sh/work/f) >fifo.out 2>fifo.err </dev/null
rc=$?
reader_done nb/f $reader
[ $rc = 1 ] && grep -qF "$LINK" fifo.err || fail "their FIFO through their link: status $rc: $(tail -c 300 fifo.err)"
[ -s fifo.got ] && fail "their FIFO through their link: the reader got $(wc -c <fifo.got) bytes"
# Guards: the runner's own link in the shared folder, the folder owner's
# link there, and another user's link in a folder of their own, not shared:
# each written through.
fresh_run
mkdir -m 1777 run/sh
"${RUNNER[@]}" ln -s "$WORK/run/mine" run/sh/own
ln -s "$WORK/run/mine" run/sh/owners
"${NOBODY[@]}" ln -s "$WORK/run/mine" nb/theirs
for spot in sh/own sh/owners ../nb/theirs; do
  (cd run && timeout 60 "${RUNNER[@]}" "$D" -t 2 "${G[@]}" --algo ReadWriter $spot/g.bam) >guard.out 2>guard.err </dev/null
  rc=$?
  [ $rc = 0 ] && samtools quickcheck run/mine/g.bam && [ -s run/mine/g.bam.bai ] ||
    fail "guard $spot: status $rc: $(tail -c 300 guard.err)"
  rm -f run/mine/g.bam run/mine/g.bam.bai
done

# 2. Another user's FIFO at the output's name, made just after the run's
# first, second, ... look at that name: never written, whichever look it
# follows. A first run counts the looks.
fresh_run
mkdir -m 1777 run/sh
(cd run && "${STOP_ENV[@]}" QV_STOP=name QV_STOP_NAME=o.bam QV_STOP_NTH=100000 QV_STOP_LOG="$WORK/run/looks" \
  "${RUNNER[@]}" "$D" -t 2 "${G[@]}" --algo ReadWriter sh/o.bam) >looks.out 2>looks.err </dev/null ||
  fail "looks: the run fails: $(tail -c 300 looks.err)"
looks=$(grep -c '^look' run/looks 2>/dev/null)
[ "${looks:-0}" -ge 1 ] || fail "looks: no look at the output's name was seen"
for k in $(seq 1 "${looks:-0}"); do
  ctx="a FIFO after look $k"
  fresh_run
  mkdir -m 1777 run/sh
  rm -f got.$k
  (cd run && exec "${STOP_ENV[@]}" QV_STOP=name QV_STOP_NAME=o.bam QV_STOP_NTH=$k "${RUNNER[@]}" \
    "$D" -t 2 "${G[@]}" --algo ReadWriter sh/o.bam) >look$k.out 2>look$k.err </dev/null &
  pid=$!
  reader=""
  if wait_stopped $pid; then
    "${NOBODY[@]}" mkfifo -m 0622 run/sh/o.bam || fail "$ctx: the plant failed"
    "${NOBODY[@]}" cat run/sh/o.bam >got.$k &
    reader=$!
    kill -CONT $pid
  fi
  end=$((SECONDS + 60))
  while kill -0 $pid 2>/dev/null && [ $SECONDS -le $end ]; do sleep 0.01; done
  kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "$ctx: the run hangs: $(tail -c 300 look$k.err)"; }
  wait $pid
  rc=$?
  if [ -n "$reader" ]; then
    reader_done run/sh/o.bam $reader
    [ -s got.$k ] && fail "$ctx: the other user's reader got $(wc -c <got.$k) bytes (status $rc)"
    [ $rc != 0 ] || fail "$ctx: the run ends 0 beside the other user's FIFO"
  fi
done

# A file another user puts at the end of the runner's own link during the
# run is named where it was put, not by the link's name.
fresh_run
mkdir -m 1777 run/sh
"${RUNNER[@]}" ln -s ../sh/x.txt run/mine/a.txt
(cd run && exec "${STOP_ENV[@]}" QV_STOP=temp "${RUNNER[@]}" "$D" -t 2 "${G[@]}" --algo AlignmentStat mine/a.txt) \
  >end.out 2>end.err </dev/null &
pid=$!
if wait_stopped $pid; then
  "${NOBODY[@]}" sh -c "umask 0; echo theirs >$WORK/run/sh/x.txt" || fail "plant at a link's end: the plant failed"
  kill -CONT $pid
else
  fail "plant at a link's end: the run was not held: $(tail -c 300 end.err)"
fi
wait $pid
rc=$?
[ $rc = 255 ] && grep -q '^Not replaced: mine/a.txt (something else was put at mine/../sh/x.txt during the run; finished file kept as ' end.err ||
  fail "plant at a link's end: status $rc: $(tail -c 400 end.err)"
[ "$(cat run/sh/x.txt)" = theirs ] || fail "plant at a link's end: their file was written"

# 3. A script's argument spelled otherwise, with another user's plant there
# once the script is loaded: the argument as an absolute name, and a link of
# the script's own: neither the runner's nor the planter's file is written.
fresh_run
mkdir -m 1777 run/sh
AS=("${RUNNER[@]}")
gated run abspath "$WORK/run/g3" "${NOBODY[*]} ln -s $WORK/run/mine/precious.txt $WORK/run/sh/out.txt" \
  -t 2 "${G[@]}" --algo Python "$WORK/sp.py" Algo sh/out.txt abspath "$WORK/run/g3"
[ $RC != 0 ] || fail "abspath: the run ends 0"
precious_kept || fail "abspath: the runner's file was written"
fresh_run
mkdir -m 1777 run/sh
gated run ownlink "$WORK/run/g3" "${NOBODY[*]} sh -c 'umask 0; echo theirs >$WORK/run/sh/out.txt'" \
  -t 2 "${G[@]}" --algo Python "$WORK/sp.py" Algo sh/out.txt ownlink "$WORK/run/g3"
[ $RC != 0 ] || fail "ownlink: the run ends 0"
[ "$(cat run/sh/out.txt)" = theirs ] || fail "ownlink: the planter's file was written"
precious_kept || fail "ownlink: the runner's file was written"
[ -L run/mylink ] || fail "ownlink: the script's own link is gone"
AS=()
finish
