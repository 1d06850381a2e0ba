#!/usr/bin/env bash
# faulthandler in a run does what it does in plain Python, and the run still
# ends as it does without it (tests/data/python/faults.py; most rows write
# new.txt, an argument with an earlier file of its own, first). faulthandler's
# text is compared with what python3 itself prints running the same ops
# (faults.py run as a program): its lines, each thread's functions and
# which thread is current, the run's current one by the ident the script
# noted:
#   1. enable(), then a C fault, os.kill of the script's own process, abort()
#      through ctypes, and SIGABRT sent by this shell: the Crash: line as
#      without faulthandler, then faulthandler's text on stderr; status 139
#      or 134, new.txt exactly as before, nothing of the run's left. After
#      disable(): no such text. A fault in an engine of a traversal marks
#      the engine's thread current;
#   2. two Python segments, each enabled on a file of its own: a crash in
#      the second dumps each one's own threads on its own file;
#   3. PYTHONFAULTHANDLER=1 instead of enable(), where the interpreter
#      starts with it set: a fault as in 1;
#   4. register(SIGUSR1), on stderr and on a file, then kill -USR1: the
#      tracebacks there, and the run goes on to end well with new.txt
#      written; with chain=True the tracebacks, then the run ends by the
#      signal (138) with new.txt put back, as after unregister();
#   5. register() of the run's own real-time signals and of SIGTRAP refused,
#      of SIGSEGV Python's own RuntimeError;
#   6. dump_traceback_later(0.5) while the script sleeps: the tracebacks,
#      and the run goes on; with exit=True it fails (status 1, its line,
#      new.txt put back).
# One thread count: the pool is the subject of one row only.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyfaults "$D"
export PYTHONMALLOC=malloc
ulimit -c 0
cd "$WORK" || exit 1
umask 022
SCRIPT=faults.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
K=(timeout -s KILL 20)
mkdir p

# A traversal's input: a reference of one contig and a BAM of one read.
({ sam | sed '$a @RG\tID:g\tSM:s' && sam 100 | sed -n '3s/$/\tRG:Z:g/p'; } | samtools view -b -o in.bam - && samtools index in.bam &&
  $PY -c 'import random; r = random.Random(1); s = "".join(r.choice("ACGT") for _ in range(1000))
print(">chr1"); print("\n".join(s[i:i + 60] for i in range(0, 1000, 60)))' >ref.fa && samtools faidx ref.fa) ||
  { echo "cannot make the traversal's input" >&2; exit 1; }

# faulthandler's text in a file, one line each: its header lines, each
# thread's header with its id left out, each frame's function (python3's
# own frame of the program's module left out), from its first line (a
# header, or a thread's for a registered signal's dump) to the first line
# that is none of these.
cat >text.py <<'EOF'
import re, sys
out, on = [], False
for line in open(sys.argv[1], errors="replace").read().splitlines():
    if line.startswith(("Fatal Python error: ", "Timeout (")):
        on = True
        out.append(line)
        continue
    thread = re.match(r"(Current thread|Thread) 0x[0-9a-f]{16} \(most recent call first\):$", line)
    frame = re.match(r'  File ".*", line \d+ in (\S+)$', line)
    if not on and not thread:
        continue
    on = True
    if thread:
        out.append(thread.group(1))
    elif frame:
        if frame.group(1) != "<module>":
            out.append("  " + frame.group(1))
    elif line in ("", "  <no Python frame>", "Stack (most recent call first):"):
        out.append(line)
    else:
        on = False
print("\n".join(out).rstrip("\n"))
EOF
text_of() { $PY -S text.py "$1"; }
# current_of FILE: the current thread's functions in FILE's text, on one
# line; flat FILE: all of the text on one line.
current_of() { text_of "$1" | awk '/^Current thread$/ {on = 1} on && /^$/ {exit} on {sub(/^ +/, ""); printf "%s ", $0}'; }
flat() { text_of "$1" | sed 's/^ *//' | paste -sd '|'; }
# current_is LABEL FILE: FILE's current thread is the one that noted its
# ident.
current_is() {
  local id
  id=$(printf '0x%016x' "$(cat side/ident 2>/dev/null || echo 0)")
  grep -q "^Current thread $id (most recent call first):\$" "$2" ||
    fail "$1: the current thread is not $id: $(grep '^Current thread' "$2")"
}

# launch WHO LABEL SIGNAL WORDS...: WHO is "driver" (the script in c/, as
# an algorithm, after the driver's words OPTS) or "python3" (faults.py as a
# program, in p/), with the ops WORDS; LABEL.out and LABEL.err, status in RC.
# With a SIGNAL other than "-" the ops end in "ready", and once the script
# is ready this shell sends SIGNAL (SENDER: its pid); then, with WAIT_FOR
# set, waits for a dump in that file before it lets the script go on (opens
# the FIFO it waits on; read-write, so that it never waits for a script
# that has ended).
launch() {
  local who=$1 label=$2 sig=$3 pid i
  shift 3
  rm -f side/ready side/go side/ident && mkfifo side/go
  if [ "$who" = driver ]; then
    # shellcheck disable=SC2086
    (cd c && exec "${K[@]}" "$D" ${OPTS:-} --algo Python "$WORK/$SCRIPT" Algo "$@") >"$label.out" 2>"$label.err" </dev/null &
  else
    (cd p && exec "${K[@]}" "$PY" "$WORK/$SCRIPT" "$@") >"$label.out" 2>"$label.err" </dev/null &
  fi
  pid=$!
  if [ "$sig" != - ]; then
    if ready $pid; then
      SENDER=$BASHPID
      kill -s "$sig" "$(cat side/ready)"
      if [ -n "${WAIT_FOR:-}" ]; then
        for ((i = 0; i < 1000; i++)); do
          grep -q 'most recent call first' "$WAIT_FOR" 2>/dev/null && break
          state_of $pid
          case $STATE in "" | Z | X) break ;; esac
          tick
        done
        exec 7<>side/go
        exec 7>&-
      fi
    else
      fail "$label: the script was never ready: $(said "$label")"
    fi
  fi
  { wait $pid; } 2>/dev/null
  RC=$?
}
# same_text LABEL RUN PLAIN: RUN's faulthandler text is PLAIN's, and is
# some.
same_text() {
  local got want
  got=$(text_of "$2") want=$(text_of "$3")
  [ -n "$want" ] || fail "$1: python3 printed no faulthandler text: $(tail -c 300 "$3")"
  [ "$got" = "$want" ] || fail "$1: not as python3 prints it: $(differs "$want" "$got")"
}
# back_as LABEL STATUS WANT: RC is STATUS, c/ is WANT exactly, nothing of
# the run's left.
back_as() {
  local got
  [ "$RC" = "$2" ] || fail "$1: status $RC, expected $2: $(said "$1")"
  got=$(snapx c)
  [ "$got" = "$3" ] || fail "$1: not as it was: $(differs "$3" "$got")"
  [ -z "$(left_in c)" ] || fail "$1: left $(left_in c)"
}
FX="earlier new.txt"

# 1. OPS after enable() | the signal this shell sends | status | Crash: line.
CRASHES=(
  "segv|-|139|Crash: SIGSEGV, a fault at 0x0"
  "kill SIGABRT|-|134|Crash: SIGABRT, sent by the driver itself"
  "abort|-|134|Crash: SIGABRT, sent by the driver itself"
  "ready|ABRT|134|Crash: SIGABRT, sent by process SENDER"
)
n=0
for row in "${CRASHES[@]}"; do
  IFS='|' read -r ops sig status line <<<"$row"
  n=$((n + 1))
  tag="crash$n $ops${sig/#-/}"
  fresh "$FX"
  want=$(snapx c)
  # shellcheck disable=SC2086
  launch driver crash$n "$sig" w new.txt thread enable $ops
  back_as "$tag" "$status" "$want"
  grep -qx "${line/SENDER/${SENDER:-}}" crash$n.err || fail "$tag: no line '$line': $(grep '^Crash' crash$n.err)"
  current_is "$tag" crash$n.err
  # shellcheck disable=SC2086
  launch python3 plain$n "$sig" thread enable $ops
  same_text "$tag" crash$n.err plain$n.err
done
fresh "$FX"
want=$(snapx c)
launch driver disabled - w new.txt thread enable disable segv
back_as disabled 139 "$want"
grep -q '^Fatal Python error' disabled.err && fail "disabled: faulthandler's text after disable()"
[ "$(cat side/disabled 2>&1)" = False ] || fail "disabled: is_enabled() after disable(): $(cat side/disabled 2>&1)"
# The engine's thread is the driver's: its dump is the run's own.
fresh "$FX"
want=$(snapx c)
OPTS="-t 2 -r $WORK/ref.fa -i $WORK/in.bam" launch driver engine - w new.txt thread enable engine segv
back_as "engine fault" 139 "$want"
current_is "engine fault" engine.err
got=$(current_of engine.err)
[ "$got" = "Current thread string_at fault do_segv steps step " ] ||
  fail "engine fault: the current thread's frames: $got"

# 2. Two segments, each enabled on its own file; the second faults.
fresh "$FX"
want=$(snapx c)
{ (cd c && exec "${K[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo enable one.txt thread \
  --algo Python "$WORK/$SCRIPT" Algo w new.txt enable two.txt segv) >two.out 2>two.err </dev/null; } 2>/dev/null
RC=$?
back_as "two segments" 139 "$want"
got=$(flat side/one.txt)
[[ $got == "Fatal Python error: Segmentation fault||Thread|"*"|waiting|"*"||Current thread|<no Python frame>" ]] ||
  fail "two segments: the first's file: $got"
got=$(flat side/two.txt)
[ "$got" = "Fatal Python error: Segmentation fault||Current thread|string_at|fault|do_segv|steps|open" ] ||
  fail "two segments: the second's file: $got"

# 3. PYTHONFAULTHANDLER=1, where the interpreter starts with it set.
fresh "$FX"
want=$(snapx c)
rm -f side/enabled
PYTHONFAULTHANDLER=1 launch driver probe - enabled
if [ "$RC" = 0 ] && [ "$(cat side/enabled 2>&1)" = True ]; then
  PYTHONFAULTHANDLER=1 launch driver variable - w new.txt thread segv
  back_as "PYTHONFAULTHANDLER" 139 "$want"
  grep -qxE 'Crash: SIGSEGV, a fault at 0x0' variable.err || fail "PYTHONFAULTHANDLER: $(grep '^Crash' variable.err)"
  current_is PYTHONFAULTHANDLER variable.err
  PYTHONFAULTHANDLER=1 launch python3 plain_variable - thread segv
  same_text PYTHONFAULTHANDLER variable.err plain_variable.err
else
  echo "PYTHONFAULTHANDLER: not checked: the interpreter does not start with it set (status $RC)" >&2
fi

# 4. register(SIGUSR1): FILE ("-": stderr) | where its dump goes.
REGISTERS=("-|reg1.err" "usr1.txt|side/usr1.txt")
n=0
for row in "${REGISTERS[@]}"; do
  IFS='|' read -r file where <<<"$row"
  n=$((n + 1))
  fresh "$FX"
  WAIT_FOR=$where launch driver reg$n USR1 w new.txt thread register SIGUSR1 "$file" ready mark after
  [ "$RC" = 0 ] || fail "register $file: status $RC: $(said reg$n)"
  [ "$(cat c/new.txt)" = "written by the script" ] && [ -e side/after ] ||
    fail "register $file: the run did not go on: $(said reg$n)"
  current_is "register $file" "$where"
  [ "$file" = - ] || ! grep -q 'most recent call first' reg$n.err || fail "register $file: a dump on stderr"
done
WAIT_FOR=plain_reg.err launch python3 plain_reg USR1 thread register SIGUSR1 - ready
same_text "register" reg1.err plain_reg.err
# chain: the tracebacks, then the run's end. unregister: the run's end.
for how in chain unregister; do
  fresh "$FX"
  want=$(snapx c)
  if [ $how = chain ]; then
    launch driver $how USR1 w new.txt thread register SIGUSR1 chain.txt chain ready
    current_is chain side/chain.txt
  else
    launch driver $how USR1 w new.txt register SIGUSR1 unregister SIGUSR1 ready
    [ "$(cat side/unregister 2>&1)" = True ] || fail "unregister: it said $(cat side/unregister 2>&1)"
  fi
  back_as "$how" 138 "$want"
done

# 5. register() of the run's own signals.
fresh ":"
launch driver refuse - refuse SIGRTMIN+4 SIGRTMIN+5 SIGTRAP SIGSEGV
[ "$RC" = 0 ] || fail "refused: status $RC: $(said refuse)"
want="RuntimeError: Python: faulthandler.register(SIGRTMIN+4) is refused: the run holds its other threads by that signal at a crash
RuntimeError: Python: faulthandler.register(SIGRTMIN+5) is refused: the run wakes the thread that ends it by that signal
RuntimeError: Python: faulthandler.register(SIGTRAP) is refused: the run ends by a crash signal itself, with every argument put back
RuntimeError: signal 11 cannot be registered, use enable() instead"
got=$(cat side/refuse 2>&1)
[ "$got" = "$want" ] || fail "refused: $(differs "$want" "$got")"

# 6. dump_traceback_later(0.5) over a sleep of a second; with exit=True.
fresh "$FX"
launch driver later - w new.txt thread later 0.5 sleep 1 mark after
[ "$RC" = 0 ] && [ -e side/after ] || fail "later: status $RC: $(said later)"
launch python3 plain_later - thread later 0.5 sleep 1
same_text later later.err plain_later.err
fresh "$FX"
want=$(snapx c)
launch driver later_exit - w new.txt later 0.3 exit sleep 3 mark after
back_as "later, exit" 1 "$want"
grep -qxF "Python: faulthandler.dump_traceback_later(exit=True) timed out: the run ends as a failure" later_exit.err ||
  fail "later, exit: $(said later_exit)"
grep -qxF 'Timeout (0:00:00.300000)!' later_exit.err || fail "later, exit: no dump: $(said later_exit)"
[ ! -e side/after ] || fail "later, exit: the script went on"

finish
