#!/usr/bin/env bash
# How a run ends on a crash signal (tests/data/python/crashes.py writes
# new.txt anew and appends to app.txt, both with earlier files of their own,
# then goes on as each row says). Each row checks the status, c/ exactly as
# before the run (snapx), nothing of the run's left, the Crash: line, and
# that no run outlives 20 s:
#   1. SIGABRT or SIGSEGV sent by this shell to the waiting run (a script of
#      one thread, and one that started a thread of its own), or by a helper
#      to one thread alone (tgkill): the main thread, the stop thread, a
#      pool thread of a traversal at -t 4, the script's thread. The driver
#      does not name its threads: the stop thread is the one waiting in
#      sigtimedwait, a pool thread any other than those and the script's.
#      The script's child and a process its shell left end with the run;
#   2. the script's os.kill of its own process (SIGSEGV, SIGABRT, SIGBUS)
#      and abort() through ctypes (also on a thread of the script's): handled
#      where it lands, the script never goes on past the call;
#   3. built-in algorithms alone (ReadWriter and a metrics algorithm over a
#      generated BAM) sent SIGABRT or SIGSEGV mid-run: ended by it, with
#      nothing left in the output folder or the job folder, as SIGTERM
#      leaves them; SIGSEGV once the first output is put in place: the
#      commit goes on, as SIGTERM lets it; SIGSEGV once the run's
#      statistics are out: ended by it all the same, its outputs in place;
#   4. a child forked through C that faults ends alone: the run goes on and
#      ends well with what the script wrote;
#   5. a stack overflow in a C library on the script's (the main) thread
#      and on a pool worker, and, in the normal build, one in C or in a
#      repr of a list nested a million deep on threads the script started
#      (a threading.Thread, one of 256 KiB by threading.stack_size, a
#      ThreadPoolExecutor worker, a thread of _thread.start_new_thread):
#      a fault, its backtrace, both arguments put back.
# As root; one thread count each (the pools are the subject of one row).
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pycrashes "$D"
export PYTHONMALLOC=malloc
ulimit -c 0
# The overflow row's depth: a bounded main stack, whatever the caller's.
ulimit -s 8192
cd "$WORK" || exit 1
umask 022
SCRIPT=crashes.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
K=(timeout -s KILL 20)

# A thread of another process sent a signal by tgkill, and the function
# that calls itself without end.
cat >tgkill.c <<'EOF'
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
/* tgkill PID TID SIG: prints its own pid (the sender), then sends. */
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  printf("%d\n", (int)getpid());
  fflush(stdout);
  return syscall(SYS_tgkill, atoi(argv[1]), atoi(argv[2]), atoi(argv[3])) == 0 ? 0 : 1;
}
EOF
cat >recurse.c <<'EOF'
int recurse(int n) {
  volatile char frame[512];
  frame[0] = (char)n;
  return recurse(n + 1) + frame[0];
}
EOF
cc -O1 -o tgkill tgkill.c && cc -O0 -fno-optimize-sibling-calls -shared -fPIC -o recurse.so recurse.c ||
  { echo "cannot build the helpers" >&2; exit 1; }

# A small traversal's input: a reference of one contig and a BAM of one read.
({ sam | sed '$a @RG\tID:g\tSM:s' && sam 100 | sed -n '3s/$/\tRG:Z:g/p'; } | samtools view -b -o in.bam - && samtools index in.bam &&
  $PY -c 'import random; r = random.Random(1); s = "".join(r.choice("ACGT") for _ in range(1000))
print(">chr1"); print("\n".join(s[i:i + 60] for i in range(0, 1000, 60)))' >ref.fa && samtools faidx ref.fa) ||
  { echo "cannot make the traversal's input" >&2; exit 1; }
TRAV="-t 4 -r $WORK/ref.fa -i $WORK/in.bam"
FX="earlier new.txt app.txt"

# go LABEL OPTIONS WORDS...: the script in c/ with driver OPTIONS (words,
# "-" for none) and WORDS; status in RC.
go() {
  local label=$1 opts=$2
  shift 2
  [ "$opts" = - ] && opts=
  # shellcheck disable=SC2086
  { (cd c && exec "${K[@]}" "$D" $opts --algo Python "$WORK/$SCRIPT" Algo "$@") >"$label.out" 2>"$label.err" </dev/null; } 2>/dev/null
  RC=$?
}
# ended_as TAG STATUS WANT LINE: RC is STATUS, c/ is WANT exactly with
# nothing of the run's left, LABEL.err (TAG's first word) has the line LINE
# (a regular expression) and says both arguments were put back.
ended_as() {
  local tag=$1 status=$2 want=$3 line=$4 err=${1%% *}.err got
  [ "$RC" = "$status" ] || fail "$tag: status $RC, expected $status: $(said "${1%% *}")"
  got=$(snapx c)
  [ "$got" = "$want" ] || fail "$tag: not as it was: $(differs "$want" "$got")"
  [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
  grep -qE "^$line\$" "$err" || fail "$tag: no line '$line': $(grep '^Crash' "$err" | tr '\n' ' ')"
  got=$(sed -n 's/^Put back: //p' "$err" | tr -d ' ' | tr ',' '\n' | sort | tr '\n' ' ')
  [ "$got" = "app.txt new.txt " ] || fail "$tag: put back: '$got': $(said "${1%% *}")"
}

# 1. Sent from outside. TARGET | SIGNAL | OPTIONS | the script's steps
# before it waits.
SENT=(
  "process|ABRT|-|"
  "process|SEGV|-|"
  "process|ABRT|-|thread children"
  "process|SEGV|$TRAV|thread"
  "main|SEGV|$TRAV|thread"
  "stop|ABRT|$TRAV|thread"
  "pool|SEGV|$TRAV|thread"
  "script|ABRT|$TRAV|thread"
)
# thread_of PID TARGET SIG: the id of PID's thread TARGET, in TID (empty
# when there is no one such thread). A pool thread is one that takes SIG:
# a sanitizer's own thread, which blocks every signal, is none of the run's.
thread_of() {
  local pid=$1 t w blk stop=() others=() bit
  bit=$(($(kill -l "$3") - 1))
  for t in /proc/"$pid"/task/*; do
    t=${t##*/}
    read -r w 2>/dev/null <"/proc/$pid/task/$t/wchan"
    blk=$(awk '/^SigBlk:/ {print $2}' "/proc/$pid/task/$t/status" 2>/dev/null)
    if [ "$w" = do_sigtimedwait ]; then stop+=("$t")
    elif [ "$t" != "$pid" ] && [ "$t" != "$SCRIPT_TID" ] && [ -n "$blk" ] && ((!((0x$blk >> bit) & 1))); then others+=("$t"); fi
  done
  TID=
  case $2 in
    main) TID=$pid ;;
    script) TID=$SCRIPT_TID ;;
    stop) [ ${#stop[@]} = 1 ] && TID=${stop[0]} ;;
    # -t 4: four workers at least beside the main, stop and script threads.
    pool) [ ${#others[@]} -ge 4 ] && TID=${others[0]} ;;
  esac
}
n=0
for row in "${SENT[@]}"; do
  IFS='|' read -r target sig opts steps <<<"$row"
  n=$((n + 1))
  tag="sent$n $target SIG$sig${steps:+, with a thread}${opts/#-t*/, a traversal}"
  tag=${tag%-}
  [[ $steps == *children* ]] && tag+=", with children"
  fresh "$FX"
  want=$(snapx c)
  # shellcheck disable=SC2086
  (go "sent$n" "$opts" w new.txt a app.txt $steps ready; echo "rc $RC" >"sent$n.rc") &
  bg=$!
  sender=
  if ready $bg && read -r pid _ <side/ready; then
    SCRIPT_TID=$(cat side/thread 2>/dev/null)
    if [ "$target" = process ]; then
      kill -s "$sig" "$pid" && sender=$BASHPID
    else
      thread_of "$pid" "$target" "$sig"
      if [ -n "$TID" ]; then
        sender=$(./tgkill "$pid" "$TID" "$(kill -l "$sig")")
      else
        fail "$tag: no $target thread among $(ls /proc/"$pid"/task | tr '\n' ' ')"
        kill -KILL "$pid"
      fi
    fi
  else
    fail "$tag: the script was never ready: $(said "sent$n")"
  fi
  wait $bg
  RC=$(sed -n 's/^rc //p' "sent$n.rc" 2>/dev/null)
  [ -n "$sender" ] || continue
  ended_as "$tag" $((128 + $(kill -l "$sig"))) "$want" "Crash: SIG$sig, sent by process $sender"
  # Ended as a stop ends a run, not where it landed: no backtrace.
  grep -qx 'Backtrace:' "sent$n.err" && fail "$tag: a backtrace, as for a fault"
  # The script's child and the process its shell left are ended with it.
  if [[ $steps == *children* ]]; then
    read -r -a children <side/children || fail "$tag: no children noted"
    for c in ${children[@]+"${children[@]}"}; do
      state_of "$c"
      case $STATE in "" | Z | X) ;; *) fail "$tag: process $c ($STATE) outlived the run" && kill -KILL "$c" ;; esac
    done
  fi
done

# 2. Sent by the script itself after the writes: STEP | status | signal.
SELF=(
  "kill SIGSEGV|139|SEGV"
  "kill SIGABRT|134|ABRT"
  "kill SIGBUS|135|BUS"
  "abort|134|ABRT"
  "inthread abort|134|ABRT"
)
n=0
for row in "${SELF[@]}"; do
  IFS='|' read -r step status sig <<<"$row"
  n=$((n + 1))
  fresh "$FX"
  want=$(snapx c)
  # shellcheck disable=SC2086
  go "self$n" - w new.txt a app.txt $step mark after
  ended_as "self$n $step" "$status" "$want" "Crash: SIG$sig, sent by the driver itself"
  grep -qx 'Backtrace:' "self$n.err" || fail "self$n $step: no backtrace: $(said "self$n")"
  [ ! -e side/after ] || fail "self$n $step: the script went on after the signal"
done

# 3. Built-in algorithms alone, over three contigs of 1.2 Mb (a shard and
# part file each) on one thread: SIGTERM, SIGABRT or SIGSEGV sent once the
# first part file shows. The run is held stopped while it is looked at, so
# it can neither end between the look and the signal nor reach its commit.
$PY - <<'EOF' || { echo "cannot make the built-in algorithms' input" >&2; exit 1; }
import random
r, n = random.Random(7), 1200000
with open("big.fa", "w") as f:
    for c in ("chr1", "chr2", "chr3"):
        s = "".join(r.choices("ACGT", k=n))
        f.write(">%s\n%s\n" % (c, "\n".join(s[i:i + 60] for i in range(0, n, 60))))
with open("big.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n")
    f.write("".join("@SQ\tSN:chr%d\tLN:%d\n" % (i, n) for i in (1, 2, 3)))
    f.write("@RG\tID:g\tSM:s\tLB:l\tPL:ILLUMINA\n")
    for c in ("chr1", "chr2", "chr3"):
        for i, p in enumerate(sorted(r.randrange(1, n - 100) for _ in range(20000))):
            f.write("%s_%d\t0\t%s\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:g\n" % (c, i, c, p, "A" * 50, "I" * 50))
EOF
(samtools faidx big.fa && samtools view -b -o big.bam big.sam && samtools index big.bam) ||
  { echo "cannot index the built-in algorithms' input" >&2; exit 1; }
# Also SIGSEGV once the run's statistics are out (a preloaded fputs stops
# the process once it has written them): its outputs are in place and its
# temporaries gone, and it still ends by the signal its line names, never 0.
cat >end_stop.c <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
int fputs(const char* s, FILE* f) {
  static int (*real)(const char*, FILE*);
  if (!real) real = (int (*)(const char*, FILE*))dlsym(RTLD_NEXT, "fputs");
  const int r = real(s, f);
  if (f == stderr && strstr(s, "\noverall: ")) {
    fflush(f);
    raise(SIGSTOP);
  }
  return r;
}
EOF
cc -O1 -shared -fPIC -o end_stop.so end_stop.c -ldl || { echo "cannot build the end-stop library" >&2; exit 1; }
END_ENV=(/usr/bin/env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "LD_PRELOAD=$WORK/end_stop.so")
# And SIGSEGV once the first output is put in place (stop_at.c holds the run
# just after that rename): the commit goes on, as for SIGTERM.
stop_lib
IN_PLACE="out/is.txt out/out.bam out/out.bam.bai "
declare -A TERM_LEFT=()
for row in TERM:has_part ABRT:has_part SEGV:has_part TERM:in_commit SEGV:in_commit SEGV:at_end; do
  sig=${row%:*} when=${row#*:}
  CASE=$WORK/builtin_$sig$when
  tag="built-in SIG$sig${when/has_part/}"
  tag=${tag/at_end/ at the end}
  tag=${tag/in_commit/ in the commit}
  rm -rf "$CASE" && mkdir -p "$CASE/out" "$CASE/tmp"
  cd "$CASE/out" || exit 1
  pre=()
  case $when in
    at_end) pre=("${END_ENV[@]}") ;;
    in_commit) pre=("${STOP_ENV[@]}" QV_STOP=renamed) ;;
  esac
  QUORVANE_TMPDIR=$CASE/tmp signal_start ${pre[@]+"${pre[@]}"} "$D" -t 1 -r "$WORK/big.fa" -i "$WORK/big.bam" \
    --algo ReadWriter out.bam --algo InsertSizeMetricAlgo is.txt
  cd "$WORK" || exit 1
  seen=
  if [ $when != has_part ]; then
    wait_stopped $PID && seen=1
  else
    for ((i = 0; i < 2000; i++)); do
      kill -STOP $PID 2>/dev/null || break
      has_part && seen=1 && break
      kill -CONT $PID
      tick
    done
  fi
  [ -n "$seen" ] && kill -s $sig $PID
  kill -CONT $PID 2>/dev/null
  for ((i = 0; i < 2000; i++)); do
    state_of $PID
    case $STATE in "" | Z | X) break ;; esac
    tick
  done
  [ $i = 2000 ] && { fail "$tag: still running 20 s on"; kill -KILL $PID; }
  { wait $PID; } 2>/dev/null
  RC=$?
  if [ -z "$seen" ]; then
    fail "$tag: the run ended before the signal (status $RC): $(tail -c 400 "$CASE/run.err")"
    continue
  fi
  [ $RC = $((128 + $(kill -l $sig))) ] || fail "$tag: status $RC: $(tail -c 400 "$CASE/run.err")"
  left=$(cd "$CASE" && find out tmp -mindepth 1 | sort | tr '\n' ' ')
  [ $when = has_part ] && want="" || want=$IN_PLACE
  [ "$left" = "$want" ] || fail "$tag: left '$left', not '$want'"
  [ -z "$want" ] || samtools quickcheck "$CASE/out/out.bam" || fail "$tag: out.bam is not whole"
  said_lines=$(grep -E '^(Stopping|Outputs already)' "$CASE/run.err")
  [ $when != in_commit ] || [[ $said_lines == *"Outputs already in place: out.bam, out.bam.bai, is.txt"* ]] ||
    fail "$tag: said '$said_lines'"
  if [ $sig = TERM ]; then
    TERM_LEFT[$when]="$left|$said_lines"
  else
    [ -z "${TERM_LEFT[$when]:-}" ] || [ "$left|$said_lines" = "${TERM_LEFT[$when]}" ] ||
      fail "$tag: left '$left' and said '$said_lines', where SIGTERM: '${TERM_LEFT[$when]}'"
    grep -qx "Crash: SIG$sig, sent by process $BASHPID" "$CASE/run.err" ||
      fail "$tag: $(grep '^Crash' "$CASE/run.err" || tail -c 300 "$CASE/run.err")"
    grep -qx 'Backtrace:' "$CASE/run.err" && fail "$tag: a backtrace, as for a fault"
  fi
done

# 4. A child forked through C faults; the run goes on and ends well.
fresh "$FX"
go cfork - w new.txt a app.txt cfork mark after
[ "$RC" = 0 ] || fail "cfork: status $RC: $(said cfork)"
[ "$(cat side/cfork 2>&1)" = -11 ] || fail "cfork: the child's status: $(cat side/cfork 2>&1)"
[ -e side/after ] || fail "cfork: the script did not go on after its child"
[ "$(cat c/new.txt)" = "written by the script" ] &&
  [ "$(cat c/app.txt)" = "$(printf 'earlier app.txt, its own bytes\nappended by the script')" ] ||
  fail "cfork: new.txt / app.txt hold $(head -c 80 c/new.txt) / $(head -c 120 c/app.txt)"
[ -z "$(left_in c)" ] || fail "cfork: left $(left_in c)"
grep -q '^Crash\|^Put back\|^Not put back' cfork.err && fail "cfork: $(grep '^Crash\|ut back' cfork.err | tr '\n' ' ')"

# 5. A stack overflow: in C on the script's thread, the driver's main one,
# and on a worker of a traversal's pool; on threads the script started, in C
# and in a repr that recurses a million deep: a fault, its backtrace, both
# arguments put back. OPTIONS | the script's steps | the normal build only:
# the sanitizers give every thread an alternate stack of their own, which
# threads the script starts then have with or without the run's.
# The worker's run: six shards over four workers and the main thread.
BIGTRAV="-t 4 -r $WORK/big.fa -i $WORK/big.bam"
RECURSE="recurse $WORK/recurse.so"
OVERFLOWS=(
  "-|$RECURSE|"
  "$BIGTRAV|pool $RECURSE|"
  "-|inthread $RECURSE|1"
  "-|inthread deeprepr|1"
  "-|stack 262144 inthread deeprepr|1"
  "-|inpool deeprepr|1"
  "-|inraw $RECURSE|1"
)
for row in "${OVERFLOWS[@]}"; do
  IFS='|' read -r opts steps normal <<<"$row"
  [ -z "$normal" ] || full_form || continue
  tag="overflow ${steps/$WORK\//}"
  fresh "$FX"
  want=$(snapx c)
  # shellcheck disable=SC2086
  go overflow "$opts" w new.txt a app.txt $steps mark after
  ended_as "$tag" 139 "$want" "Crash: SIGSEGV, a fault at 0x[0-9a-f]+"
  grep -qx 'Backtrace:' overflow.err || fail "$tag: no backtrace: $(said overflow)"
  [ ! -e side/after ] || fail "$tag: the script went on after the overflow"
done

finish
