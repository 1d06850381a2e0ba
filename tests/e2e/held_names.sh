#!/usr/bin/env bash
# Every name of a run is fixed at set-up as the folder found then:
#   1. a folder renamed while the run goes (the start folder, an output
#      folder named absolutely) keeps the outputs, their indexes and a
#      script's arguments, those first opened after the rename included;
#      nothing is left in it, at its old name or in TMPDIR; a run that fails
#      beside it keeps the earlier files there and names the outputs as
#      given; a folder put at the old name gets nothing (a guard);
#   2. a name ending in a slash names a folder, as the kernel takes it:
#      refused over a file and over nothing, for an output and a script's
#      argument, with the kernel's words; a prefix that is an existing folder
#      given with a slash is refused as before, nothing made (a guard); one
#      whose folder is missing or a file is refused as the first file joined
#      to it would be, naming that file;
#   3. a relative name whose absolute form is past PATH_MAX is written, from
#      a long working folder and from one whose own name is past PATH_MAX;
#   4. a removed working folder takes nothing (a plain user, root): status
#      1, the kernel's words, nothing made in / or anywhere else;
#   5. each refusal at a claim is one line;
#   6. what stands at a direct output's name after set-up's look is not what
#      the run writes: the runner's own FIFO replaced by a file just after
#      set-up's last look at its name leaves the file as it was;
#   7. a script in a working folder whose own name is past PATH_MAX (a plain
#      user, root; with and without a temporary folder) writes its arguments
#      and a Context.tempfile and hands out names of them that a program it
#      starts there reads; an open of an argument that no name fits raises,
#      and caught leaves nothing at the argument; no temporary or kept
#      earlier file is left.
# No row waits for a time: a script's gate (it makes GATE.ready and waits for
# GATE.go) decides when the folder is renamed, the stopping library
# (stop_at.c) when the name is replaced. The plain
# user is uid 1000 when the test runs as root, else whoever runs it; root's
# removed-folder row is skipped with a note then.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
e2e_init heldnames "$D"
DATA=$(cd "$DATA" && pwd)
REF=$DATA/ref.fa IN=$DATA/reads.bam
for f in "$REF" "$IN"; do [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }; done
PY=/usr/bin/python3
# The interpreter's own allocator hides heap faults from the sanitizer.
export PYTHONMALLOC=malloc
export TMPDIR=$WORK/tmp
mkdir -p "$TMPDIR"
cd "$WORK" || exit 1
umask 022
G=(-r "$REF" -i "$IN" --interval chr3)
K=(timeout -s KILL 60)

# The script of the rows: Algo(ctx, MODE, GATE, ARGS...). Modes:
#   held      open(): writes the first argument; the first step waits at the
#             gate; close(): writes the others, first opened past the gate;
#             one whose folder is gone by then (FileNotFoundError, as a plain
#             open has it) is said on standard error as "missing NAME"
#   heldfail  as held, but the first step raises once past the gate
#   write     close(): writes every argument
cat >hn.py <<'EOF'
import os
import sys
import time


class Engine:
    def __init__(self, algo):
        self.algo = algo

    def start(self):
        pass

    def step(self, begin, end):
        self.algo.held()

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, mode, gate, *args):
        self.mode, self.gate, self.args = mode, gate, args
        self.waited = False

    def wait(self):
        open(self.gate + ".ready", "w").close()
        while not os.path.exists(self.gate + ".go"):
            time.sleep(0.01)

    def write(self, name):
        with open(name, "w") as f:
            f.write("result\n")

    def held(self):
        if self.mode not in ("held", "heldfail") or self.waited:
            return
        self.waited = True
        self.wait()
        if self.mode == "heldfail":
            raise RuntimeError("the script fails past its gate")

    def open(self):
        if self.mode in ("held", "heldfail"):
            self.write(self.args[0])

    def engine(self, ctx):
        return Engine(self)

    def accumulate(self, obj):
        pass

    def close(self):
        for name in self.args[1:] if self.mode == "held" else self.args if self.mode == "write" else ():
            try:
                self.write(name)
            except FileNotFoundError as e:
                if self.mode != "held":
                    raise
                print("missing", e.filename, file=sys.stderr)
EOF
chmod 644 hn.py
# gated DIR NAME GATE PLANT WORDS...: runs the driver with WORDS in DIR, in
# the background, and once the script has made GATE.ready runs PLANT (shell
# words, in $WORK) and makes GATE.go; RC its status.
gated() {
  local dir=$1 name=$2 gate=$3 plant=$4 pid
  shift 4
  rm -f "$gate.ready" "$gate.go"
  (cd "$dir" && exec "${K[@]}" "$D" "$@") >"$name.out" 2>"$name.err" </dev/null &
  pid=$!
  while [ ! -e "$gate.ready" ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done
  if [ -e "$gate.ready" ]; then
    (cd "$WORK" && eval "$plant") || fail "$name: the plant failed"
  else
    fail "$name: the script never got to its gate: $(tail -c 300 "$name.err")"
  fi
  touch "$gate.go"
  wait $pid
  RC=$?
}
# said NAME: the last lines of NAME.err, the run's report left out.
said() {
  grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|reads|progress|input file|contig|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" |
    tail -n 3 | tr '\n' ' '
}
# no_temps: the run's temporaries and kept earlier files left anywhere.
no_temps() { find "$WORK" \( -name '.qvtmp-*' -o -name '.qvkeep-*' \) 2>/dev/null | head -3; }
# one_line LABEL NAME TEXT WORDS: NAME.err is the command line and one line
# more, naming TEXT and ending in WORDS.
one_line() {
  local line
  line=$(grep -v '^cmdline: ' "$2.err")
  [ "$(printf '%s\n' "$line" | wc -l)" = 1 ] || { fail "$1: not one line: $(printf '%s' "$line" | head -c 600)"; return; }
  [[ $line == *"$3"* && $line == *"$4" ]] || fail "$1: '$line' does not name $3 with '$4'"
}
# in_place LABEL DIR: DIR holds the outputs of a held run, complete, and
# nothing else.
in_place() {
  [ "$(cd "$2" && ls -A | tr '\n' ' ')" = "a.txt o.bam o.bam.bai s1.txt s2.txt " ] ||
    fail "$1: $2 holds $(cd "$2" && ls -A | tr '\n' ' ')"
  samtools quickcheck "$2/o.bam" 2>/dev/null && [ -s "$2/o.bam.bai" ] && grep -q PF_READS "$2/a.txt" ||
    fail "$1: the outputs are not complete"
  [ "$(cat "$2/s1.txt" "$2/s2.txt" 2>/dev/null)" = "$(printf 'result\nresult')" ] ||
    fail "$1: the script's arguments are not in place"
}
HELD=(-t 2 "${G[@]}" --algo ReadWriter o.bam --algo AlignmentStat a.txt --algo Python "$WORK/hn.py" Algo)

# 1. The start folder renamed while the run is held: every output, index
# and argument in the renamed folder, nothing at the old name.
rm -rf W W2 P P2 && mkdir W
gated W start "$WORK/g1" "mv W W2" "${HELD[@]}" held "$WORK/g1" s1.txt s2.txt
[ $RC = 0 ] || fail "start folder renamed: status $RC: $(said start)"
in_place "start folder renamed" W2
[ -e W ] && fail "start folder renamed: something made at the old name: $(ls -A W)"
[ -z "$(no_temps)" ] || fail "start folder renamed: left $(no_temps)"
rm -rf W2
# The same with the outputs' folder named absolutely: what was written
# before the rename is in the renamed folder; an argument first written
# after it is the name as it resolves then, as for a plain open: its folder
# is gone (FileNotFoundError, which the script catches).
rm -rf W W2 P P2 && mkdir P
gated . absolute "$WORK/g1" "mv P P2" -t 2 "${G[@]}" --algo ReadWriter "$WORK/P/o.bam" --algo AlignmentStat "$WORK/P/a.txt" \
  --algo Python "$WORK/hn.py" Algo held "$WORK/g1" "$WORK/P/s1.txt" "$WORK/P/s2.txt"
[ $RC = 0 ] || fail "output folder renamed: status $RC: $(said absolute)"
grep -qx "missing $WORK/P/s2.txt" absolute.err || fail "output folder renamed: no FileNotFoundError for s2.txt: $(said absolute)"
printf 'result\n' >P2/s2.txt
in_place "output folder renamed" P2
[ -e P ] && fail "output folder renamed: something made at the old name: $(ls -A P)"
[ -z "$(no_temps)" ] || fail "output folder renamed: left $(no_temps)"
rm -rf P P2
# Guard: a folder put at the old name during the run gets nothing.
rm -rf W W2 && mkdir W
gated W oldname "$WORK/g1" "mv W W2 && mkdir W" "${HELD[@]}" held "$WORK/g1" s1.txt s2.txt
[ $RC = 0 ] || fail "a folder at the old name: status $RC: $(said oldname)"
in_place "a folder at the old name" W2
[ -z "$(ls -A W)" ] || fail "a folder at the old name: it got $(ls -A W | tr '\n' ' ')"
[ -z "$(no_temps)" ] || fail "a folder at the old name: left $(no_temps)"
# A script failing past the gate: the earlier files kept in the renamed
# folder, no temporary left, the outputs named as given.
rm -rf W W2 && mkdir W
printf 'earlier o.bam\n' >W/o.bam && printf 'earlier a.txt\n' >W/a.txt && printf 'earlier s1.txt\n' >W/s1.txt
earlier_files W
gated W failing "$WORK/g1" "mv W W2" "${HELD[@]}" heldfail "$WORK/g1" s1.txt s2.txt
[ $RC = 255 ] || fail "failing beside the rename: status $RC, expected 255: $(said failing)"
grep -qF 'the script fails past its gate' failing.err || fail "failing beside the rename: the script's error is not said"
bad=$(grep -E "/proc/self/fd/|$WORK/W/" failing.err | head -c 300)
[ -z "$bad" ] || fail "failing beside the rename: an output not named as given: $bad"
[ -e W ] && fail "failing beside the rename: something made at the old name: $(ls -A W)"
[ -d W2 ] && kept_as_was "failing beside the rename" W2
[ -z "$(no_temps)" ] || fail "failing beside the rename: left $(no_temps)"
rm -rf W W2

# 2. A trailing slash names a folder: over a file and over nothing, refused
# at set-up with the kernel's words for a file made at that name.
for row in "f.txt/|Is a directory" "n.txt/|Is a directory" "f.txt/.|Not a directory" \
  "n.txt/.|No such file or directory"; do
  IFS='|' read -r name words <<<"$row"
  rm -rf t2 && mkdir t2 && printf 'EARLIER\n' >t2/f.txt
  (cd t2 && exec "${K[@]}" "$D" -t 2 "${G[@]}" --algo AlignmentStat "$name") >slash.out 2>slash.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "output $name: status $rc, expected 1"
  one_line "output $name" slash "$name" "$words"
  [ "$(ls -A t2)" = f.txt ] && [ "$(cat t2/f.txt)" = EARLIER ] ||
    fail "output $name: t2 holds $(ls -A t2 | tr '\n' ' '), f.txt begins $(head -c 20 t2/f.txt)"
done
# A script's argument s.txt/ over a file: its open raises, the run fails.
rm -rf t2 && mkdir t2 && printf 'EARLIER\n' >t2/s.txt
(cd t2 && exec "${K[@]}" "$D" -t 2 "${G[@]}" --algo Python "$WORK/hn.py" Algo write - s.txt/) >sarg.out 2>sarg.err </dev/null
rc=$?
[ $rc = 255 ] || fail "argument s.txt/: status $rc, expected 255"
grep -qE 's\.txt/.*Is a directory|Is a directory.*s\.txt/' sarg.err || fail "argument s.txt/: not refused as a folder: $(said sarg)"
[ "$(ls -A t2)" = s.txt ] && [ "$(cat t2/s.txt)" = EARLIER ] ||
  fail "argument s.txt/: t2 holds $(ls -A t2 | tr '\n' ' '), s.txt begins $(head -c 20 t2/s.txt)"
# Guard: a prefix that is an existing folder, given with a slash, is refused
# as the build before refused it (a folder at the prefix's own name), and
# nothing is made; compared with that build when QV_BASE_DRIVER names it.
for b in "$D" ${QV_BASE_DRIVER:-}; do
  rm -rf t2 && mkdir -p t2/covdir
  (cd t2 && exec "${K[@]}" "$b" -t 2 "${G[@]}" --algo CoverageMetrics covdir/) >prefix.out 2>prefix.err </dev/null
  rc=$?
  got="$rc $(cd t2 && find . | sort | tr '\n' ' ')"
  [ "$b" = "$D" ] && mine=$got
  [ "$got" = "1 . ./covdir " ] || fail "prefix covdir/ ($b): $got: $(said prefix)"
  grep -q 'covdir/[,:] Is a directory$' prefix.err || fail "prefix covdir/ ($b): the refusal: $(said prefix)"
done
[ -z "${QV_BASE_DRIVER:-}" ] || [ "$got" = "$mine" ] || fail "prefix covdir/: '$mine' against the build before: '$got'"
# A prefix with a slash is joined with its endings first: its folder missing,
# or a file in its place, is refused as the first file made in it would be
# (not as the prefix's own name, which no file can have), in one line naming
# that file, and nothing is made.
printf 'chr3\t1000\t2000\tt1\n' >t2.bed
for row in "CoverageMetrics|nd/|nd/.sample_summary: its directory nd: No such file or directory" \
  "CNV --target $WORK/t2.bed --pon $WORK/none.h5|nd/|nd/.targetWeights: its directory nd: No such file or directory" \
  "CoverageMetrics|f.txt/|f.txt/.sample_summary: its directory f.txt: Not a directory"; do
  IFS='|' read -r algo name line <<<"$row"
  rm -rf t2 && mkdir t2 && printf 'EARLIER\n' >t2/f.txt
  # shellcheck disable=SC2086
  (cd t2 && exec "${K[@]}" "$D" -t 2 "${G[@]}" --algo $algo "$name") >prefix.out 2>prefix.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "prefix ${algo%% *} $name: status $rc, expected 1"
  got=$(grep -v '^cmdline: ' prefix.err)
  [ "$got" = "cannot write output $line" ] || fail "prefix ${algo%% *} $name: said '$got'"
  [ "$(ls -A t2)" = f.txt ] && [ "$(cat t2/f.txt)" = EARLIER ] ||
    fail "prefix ${algo%% *} $name: t2 holds $(ls -A t2 | tr '\n' ' ')"
done
rm -rf t2

# 3. A relative name past PATH_MAX from a working folder of 4,039
# characters, and from one whose own name is past PATH_MAX (entered one
# folder at a time, as its name cannot be given whole).
c200=$(printf 'd%.0s' $(seq 200))
x120=$(printf 'x%.0s' $(seq 120))
long=$WORK/L
while [ $((4039 - ${#long})) -gt 201 ]; do long+=/$c200; done
long+=/$(printf 'e%.0s' $(seq $((4039 - ${#long} - 1))))
mkdir -p "$long/s1/s2" || fail "the long folder cannot be made"
(cd "$long" && exec "${K[@]}" "$D" -t 2 "${G[@]}" --algo AlignmentStat "s1/s2/$x120.txt" --algo ReadWriter "s1/s2/$x120.bam") \
  >deep.out 2>deep.err </dev/null
rc=$?
[ $rc = 0 ] || fail "a 4,039-character working folder: status $rc: $(said deep)"
(cd "$long/s1/s2" && grep -q PF_READS "$x120.txt" && samtools quickcheck "$x120.bam" && [ -s "$x120.bam.bai" ] &&
  [ "$(ls -A | wc -l)" = 3 ]) || fail "a 4,039-character working folder: s1/s2 holds $(ls -A "$long/s1/s2" | cut -c1-20)"
# deeper WORDS: enters $WORK/M and 22 folders of 200 characters below it,
# making them when missing, and runs WORDS there.
deeper() {
  (cd "$WORK" && mkdir -p M && cd M || exit 1
  for _ in $(seq 22); do mkdir -p "$c200" && cd "$c200" || exit 1; done
  exec "$@")
}
deeper mkdir -p s1/s2 || fail "the folder past PATH_MAX cannot be made"
deeper "${K[@]}" "$D" -t 2 "${G[@]}" --algo AlignmentStat "s1/s2/$x120.txt" >deeper.out 2>deeper.err </dev/null
rc=$?
[ $rc = 0 ] || fail "a working folder past PATH_MAX: status $rc: $(said deeper)"
deeper sh -c 'grep -q PF_READS "s1/s2/$1.txt" && [ "$(ls -A s1/s2 | wc -l)" = 1 ]' sh "$x120" ||
  fail "a working folder past PATH_MAX: the output is not there"
[ -e "/s1/s2/$x120.txt" ] && { fail "a working folder past PATH_MAX: the output made in /s1/s2"; rm -f "/s1/s2/$x120.txt"; }
[ -z "$(no_temps)" ] || fail "long names: left $(no_temps)"
rm -rf L M

# 5. A refusal at a claim is one line, whatever the reason.
rm -rf t6 && mkdir t6 && ln -s la t6/la && mkdir t6/adir
n300=$(printf 'n%.0s' $(seq 300))
for row in "AlignmentStat|la/x.txt|Too many levels of symbolic links" \
  "CoverageMetrics|la/cov|Too many levels of symbolic links" "AlignmentStat|adir|Is a directory" \
  "AlignmentStat|$n300.txt|File name too long"; do
  IFS='|' read -r algo name words <<<"$row"
  (cd t6 && exec "${K[@]}" "$D" -t 2 "${G[@]}" --algo "$algo" "$name") >one.out 2>one.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "refusal $algo ${name:0:20}: status $rc, expected 1"
  one_line "refusal $algo ${name:0:20}" one "$name" "$words"
done
[ "$(ls -A t6 | tr '\n' ' ')" = "adir la " ] && [ -z "$(ls -A t6/adir)" ] || fail "refusals: t6 holds $(ls -A t6)"

# 6. The runner's own FIFO at a direct output's name, replaced by a file
# just after set-up's last look at that name: the file keeps what it held
# (the FIFO is reopened through the descriptor set-up kept of it, never by
# its name). A first run, never stopped, counts the looks at f made before
# f is first opened to be written (stop_at.c logs that open as "writing",
# however it is spelled, through the kept descriptor or by the name): the
# looks after it are the run's own, so the count is set-up's whatever the
# open does; the second run stops just after the last of them. The reader
# has the FIFO open before the runs start and reads until the row tells it
# to stop, so no open waits.
stop_lib
rm -rf t7 && mkdir t7 && mkfifo t7/f
cat >reader.py <<'EOF2'
import os
import sys
import time

fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
open(sys.argv[2] + ".ready", "w").close()
with open(sys.argv[3], "wb") as out:
    while True:
        try:
            b = os.read(fd, 65536)
        except BlockingIOError:
            b = None
        if b:
            out.write(b)
        elif os.path.exists(sys.argv[2] + ".stop"):
            break
        else:
            time.sleep(0.01)
EOF2
rm -f r7.ready r7.stop looks7
"${K[@]}" "$PY" reader.py t7/f "$WORK/r7" fifo.got &
reader=$!
while [ ! -e r7.ready ] && kill -0 $reader 2>/dev/null; do sleep 0.01; done
FIFO=(-t 2 "${G[@]}" --algo AlignmentStat "$WORK/t7/f")
rc=none
if [ ! -e r7.ready ]; then
  fail "the FIFO replaced: the reader did not start"
elif ! "${K[@]}" "${STOP_ENV[@]}" QV_STOP=name QV_STOP_NAME=f QV_STOP_NTH=100000 QV_STOP_LOG="$WORK/looks7" "$D" \
  "${FIFO[@]}" >fifo.out 2>fifo.err </dev/null; then
  fail "the FIFO replaced: the counting run fails: $(said fifo)"
else
  looks=$(awk '/^writing\t/ { exit } /^look\t/ { n++ } END { print n + 0 }' looks7)
  grep -q '^writing' looks7 || fail "the FIFO replaced: the counting run never opened f to write"
  [ "$looks" -ge 1 ] || fail "the FIFO replaced: no look at f before it is written"
  "${STOP_ENV[@]}" QV_STOP=name QV_STOP_NAME=f QV_STOP_NTH="$looks" "$D" "${FIFO[@]}" >fifo.out 2>fifo.err </dev/null &
  pid=$!
  if wait_stopped $pid; then
    { mv t7/f t7/f.held && printf 'EARLIER\n' >t7/f; } || fail "the FIFO replaced: the plant failed"
    kill -CONT $pid
  else
    fail "the FIFO replaced: the run did not stop after look $looks: $(said fifo)"
  fi
  end=$((SECONDS + 60))
  while kill -0 $pid 2>/dev/null && [ $SECONDS -le $end ]; do sleep 0.01; done
  kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "the FIFO replaced: the run hangs"; }
  wait $pid
  rc=$?
  [ "$(cat t7/f)" = EARLIER ] || fail "the FIFO replaced: the file at its name was written (status $rc): $(head -c 100 t7/f)"
fi
touch r7.stop
wait $reader
# Both runs' reports went to the FIFO.
if [ $rc != none ]; then
  [ $rc = 0 ] && [ "$(grep -c '^CATEGORY' fifo.got)" = 2 ] ||
    fail "the FIFO replaced: status $rc, the FIFO got $(grep -c '^CATEGORY' fifo.got) reports: $(said fifo)"
fi
rm -rf t7

# The plain user: uid 1000 when the test runs as root, the driver and the
# inputs copied where it may read them; else whoever runs the test.
mkdir -m 700 ptmp
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$WORK"
  mkdir -m 755 pu && cp "$D" pu/driver && cp "$REF" "$REF.fai" "$IN" "$IN.bai" pu/ && chmod -R a+rX pu ||
    { echo "cannot copy the driver for the plain user" >&2; exit 1; }
  PD=$WORK/pu/driver
  PG=(-r "$WORK/pu/ref.fa" -i "$WORK/pu/reads.bam" --interval chr3)
  RUNNER=(setpriv --reuid=1000 --regid=1000 --clear-groups)
  chown 1000:1000 ptmp
  users="plain root"
else
  PD=$D PG=("${G[@]}") RUNNER=()
  users=plain
  echo "note: root's removed-folder row skipped: the test does not run as root" >&2
fi

# 4. A removed working folder, as the plain user and as root: a relative
# output is refused with the kernel's words and nothing is made, in / above
# all, where an output without its folder's name would land.
for who in $users; do
  ME=("${RUNNER[@]}")
  [ $who = root ] && ME=()
  name=qv_held_gone_$$_$who.txt
  rm -rf gone && mkdir -m 755 gone && touch gone.mark
  (cd gone && rmdir "$WORK/gone" && TMPDIR=$WORK/ptmp exec "${K[@]}" "${ME[@]}" "$PD" -t 2 "${PG[@]}" \
    --algo AlignmentStat "$name") >gone.out 2>gone.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "removed folder ($who): status $rc, expected 1: $(said gone)"
  one_line "removed folder ($who)" gone "$name" "No such file or directory"
  [ -e "/$name" ] && { fail "removed folder ($who): /$name made"; rm -f "/$name"; }
  made=$(find / -maxdepth 1 -name '.qvtmp-*' -newer gone.mark 2>/dev/null)
  [ -z "$made" ] || { fail "removed folder ($who): made in /: $made"; rm -f $made; }
  [ -z "$(no_temps)" ] || fail "removed folder ($who): left $(no_temps)"
done

# 5. The plain user's refusal for a folder it may not write: one line.
rm -rf t8 && mkdir -m 755 t8 && mkdir -m 555 t8/ro
[ -n "${RUNNER[*]}" ] && chown 1000:1000 t8
(cd t8 && TMPDIR=$WORK/ptmp exec "${K[@]}" "${RUNNER[@]}" "$PD" -t 2 "${PG[@]}" --algo AlignmentStat ro/x.txt) \
  >one.out 2>one.err </dev/null
rc=$?
[ $rc = 1 ] || fail "refusal without permission: status $rc, expected 1"
one_line "refusal without permission" one ro/x.txt "Permission denied"
[ -z "$(ls -A t8/ro)" ] || fail "refusal without permission: made $(ls -A t8/ro)"
rm -rf t8

# 7. A script in a working folder whose own name is past PATH_MAX (over
# 4,400 characters, entered one folder at a time). Nothing there has an
# absolute name: a file object's name is the argument as the script spelled
# it (as in plain Python: it names the file written, in place), and a
# Context.tempfile's name is relative to the working folder, the temporary
# folder as it was spelled. pm.py's
# Algo(ctx, MODE, ARGS...):
#   write   each argument written through a file object and read back with
#           cat f.name; a Context.tempfile the same; "name ARG NAME" and
#           "read ARG TEXT" said on stderr for each (ARG "tempfile" for it)
#   caught  each argument opened to write in mode "wz", which open()
#           refuses (ValueError) as plain Python does, after the file was
#           claimed; "caught ARG" said, and the run goes on
cat >pm.py <<'EOF'
import subprocess
import sys


def said(*words):
    print(*words, file=sys.stderr)


def cat(name):
    return subprocess.run(["cat", name], check=True, capture_output=True, text=True).stdout.strip()


class Algo:
    def __init__(self, ctx, mode, *args):
        self.ctx, self.mode, self.args = ctx, mode, args

    def open(self):
        pass

    def run(self):
        if self.mode == "caught":
            for a in self.args:
                try:
                    open(a, "wz")
                except (OSError, ValueError):
                    said("caught", a)
            return
        for a in self.args:
            with open(a, "w") as f:
                f.write("result " + a + "\n")
                f.flush()
                said("name", a, f.name)
                said("read", a, cat(f.name))
        t = self.ctx.tempfile("part.txt", 4)
        with open(t, "w") as g:
            g.write("from the tempfile\n")
        said("name", "tempfile", t)
        said("read", "tempfile", cat(t))

    def close(self):
        pass
EOF
chmod 644 pm.py
# deep7 LABEL FOLDERS...: makes $WORK/P7 anew with 22 folders of 200
# characters below it, and FOLDERS in the deepest; the plain user's when it
# runs the row.
deep7() {
  local label=$1
  shift
  rm -rf P7 && mkdir P7 && (cd P7 && for _ in $(seq 22); do mkdir "$c200" && cd "$c200" || exit 1; done &&
    mkdir -p "$@") || { fail "$label: the folder cannot be made"; return 1; }
  [ "$who" = root ] || [ -z "${RUNNER[*]}" ] || chown -R 1000:1000 P7
}
# in_deep WORDS: runs WORDS in the deepest folder of $WORK/P7.
in_deep() {
  (cd "$WORK/P7" || exit 1
  for _ in $(seq 22); do cd "$c200" || exit 1; done
  exec "$@")
}
for who in $users; do
  ME=("${RUNNER[@]}") DRV=$PD
  [ $who = root ] && ME=() DRV=$D
  for td in "" td; do
    label="a working folder past PATH_MAX ($who${td:+, --temp_dir td})"
    deep7 "$label" sub ${td:+"$td"} || continue
    in_deep env TMPDIR="$WORK/ptmp" "${K[@]}" "${ME[@]}" "$DRV" ${td:+--temp_dir "$td"} \
      --algo Python "$WORK/pm.py" Algo write a.txt sub/b.txt >pm.out 2>pm.err </dev/null
    rc=$?
    [ $rc = 0 ] || { fail "$label: status $rc: $(said pm)"; continue; }
    for row in "a.txt|a\.txt|result a.txt" "sub/b.txt|sub/b\.txt|result sub/b.txt" \
      "tempfile|${td:+td/job[0-9]*-[^/]*/}\.qvtmp-part_[^/]*\.txt|from the tempfile"; do
      IFS='|' read -r arg name text <<<"$row"
      grep -qx "name $arg $name" pm.err || fail "$label: $arg handed out as $(grep "^name $arg " pm.err | cut -c1-200)"
      grep -qxF "read $arg $text" pm.err || fail "$label: cat of $arg's name: $(grep "^read $arg " pm.err | cut -c1-200)"
    done
    in_deep sh -c '[ "$(cat a.txt)" = "result a.txt" ] && [ "$(cat sub/b.txt)" = "result sub/b.txt" ] &&
      [ "$(ls -A | tr "\n" " ")" = "a.txt sub ${1:+$1 }" ] && [ "$(ls -A sub)" = b.txt ] &&
      { [ -z "$1" ] || [ -z "$(ls -A "$1")" ]; }' sh "$td" ||
      fail "$label: the folder holds $(in_deep ls -AR | tr '\n' ' ' | cut -c1-300)"
    [ -z "$(no_temps)" ] || fail "$label: left $(no_temps)"
  done
  # A caught failure to open: nothing put at a new argument, an earlier
  # file kept as it was, and the run ends well.
  label="a working folder past PATH_MAX, caught ($who)"
  if deep7 "$label" sub; then
    in_deep sh -c 'echo earlier >e.txt' || fail "$label: e.txt cannot be made"
    [ "$who" = root ] || [ -z "${RUNNER[*]}" ] || chown -R 1000:1000 P7
    in_deep env TMPDIR="$WORK/ptmp" "${K[@]}" "${ME[@]}" "$DRV" --algo Python "$WORK/pm.py" Algo caught a.txt e.txt \
      >pm.out 2>pm.err </dev/null
    rc=$?
    [ $rc = 0 ] || fail "$label: status $rc: $(said pm)"
    [ "$(grep '^caught' pm.err | tr '\n' ' ')" = "caught a.txt caught e.txt " ] ||
      fail "$label: the failures said: $(grep '^caught' pm.err | tr '\n' ' ')"
    in_deep sh -c '[ "$(ls -A | tr "\n" " ")" = "e.txt sub " ] && [ "$(cat e.txt)" = earlier ]' ||
      fail "$label: the folder holds $(in_deep sh -c 'ls -A; cat e.txt' | tr '\n' ' ')"
    [ -z "$(no_temps)" ] || fail "$label: left $(no_temps)"
  fi
done
rm -rf P7 && [ ! -e P7 ] || fail "a working folder past PATH_MAX: P7 cannot be removed"

finish
