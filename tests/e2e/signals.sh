#!/usr/bin/env bash
# Stop signals end a run without leaving anything it made: SIGINT, SIGTERM,
# SIGHUP and SIGQUIT remove its outputs, indexes, part files and job
# directory, and the run ends by the signal (status 128 + signal). A
# script's children end with the stopped run. A closed stream (SIGPIPE at
# its default) fails the run with the line the README quotes.
set -u
. "$(dirname "$0")/e2e_lib.sh"
e2e_init signals
. "$(dirname "$0")/signals_lib.sh"
T=${QV_DRIVER_TEST:?} D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
ulimit -c 0
for f in "$DATA/ref.fa" "$DATA/reads.bam" "$DATA/calling-quick/s1.bam" "$DATA/somatic/tn/tn.bam"; do
  [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }
done

# The test algorithm makes part files on every pool thread until signalled.
threads="1 8"
full_form || threads=8
for t in $threads; do
  for sig in INT TERM HUP QUIT; do
    DELAY=0.3 signal_case "loop_t${t}_$sig" $sig "$T" -t "$t" -r "$DATA/ref.fa" -i "$DATA/cram/sub.bam" \
      --algo TestPartLoop out.txt
  done
done

# Real writers, one signal each, rotated.
Q=$DATA/calling-quick S=$DATA/somatic/tn
# ReadWriter on one thread gets two inputs, so that the run outlasts the
# wait for its first part file on a busy machine.
DELAY=0 signal_case readwriter_bam INT "$D" -t 1 -r "$S/ref.fa" -i "$S/tn.bam" -i "$S/three.bam" \
  --algo ReadWriter out.bam
if full_form; then
  DELAY=0 signal_case readwriter_cram TERM "$D" -t 8 -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
    --algo ReadWriter out.cram
  "$D" -t 8 -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo LocusCollector --fun score_info "$WORK/score.txt.gz" \
    >"$WORK/lc.err" 2>&1 || fail "LocusCollector: $(tail -c 600 "$WORK/lc.err")"
  # Dedup at -t 8 can end on a quiet machine before its first part file is
  # seen; on one thread its shards come one after the other, each with its
  # part file, and the stop-signal path is the same.
  DELAY=0 signal_case dedup HUP "$D" -t 1 -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
    --algo Dedup --score_info "$WORK/score.txt.gz" --metrics m.txt out.bam
  DELAY=0 signal_case hap_gvcf QUIT "$D" -t 8 -r "$Q/ref.fa" -i "$Q/s1.bam" \
    --algo Zizudavovu --emit_mode gvcf out.g.vcf.gz
  DELAY=0 signal_case somatic INT "$D" -t 8 -r "$S/ref.fa" -i "$S/tn.bam" --algo DAzideduvedu \
    --tumor_sample TUMOR --normal_sample NORMAL --area_info area.txt out.vcf.gz
fi

# wait_for NAME FILE...: lets the run $PID go on in slices of 10 ms until
# every FILE exists, looking only while it is stopped; leaves it stopped and
# true, or false when it ended first.
wait_for() {
  local f all
  for _ in $(seq 1 3000); do
    kill -STOP "$PID" 2>/dev/null || return 1
    all=1
    for f in "$@"; do [ -e "$f" ] || all=""; done
    [ -n "$all" ] && return 0
    kill -CONT "$PID"
    sleep 0.01
  done
  return 1
}

# A second signal while the cleanup waits for a child that ignores SIGTERM
# ends the run at once, by that signal; the output's earlier contents stay.
CASE=$WORK/second
mkdir -p "$CASE/out" "$CASE/tmp"
printf 'earlier result\n' >"$CASE/out/out.txt"
(
  cd "$CASE/out" || exit 1
  QUORVANE_TMPDIR=$CASE/tmp signal_start "$T" -t 2 -r "$DATA/ref.fa" -i "$DATA/cram/sub.bam" --algo TestPartLoop \
    --child "trap '' TERM; echo \$\$ >'$CASE/child.pid'; exec sleep 30" out.txt
  if wait_for "$CASE/child.pid"; then
    kill -INT "$PID"
    kill -CONT "$PID"
    sleep 0.5
    kill -TERM "$PID"
  else
    echo "the child never started" >"$CASE/nochild"
  fi
  { wait "$PID"; } 2>/dev/null
  echo $? >"$CASE/rc"
)
[ -e "$CASE/nochild" ] && fail "second signal: $(cat "$CASE/nochild"): $(tail -c 400 "$CASE/run.err")"
[ "$(cat "$CASE/rc")" = 143 ] || fail "second signal: status $(cat "$CASE/rc"), not 143 (SIGTERM)"
[ "$(cat "$CASE/out/out.txt")" = "earlier result" ] || fail "second signal: the earlier output changed"
[ -s "$CASE/child.pid" ] && kill -KILL -- "-$(cat "$CASE/child.pid")" 2>/dev/null

# The SV stage's aligner child is ended with the run: a signal while it runs
# leaves neither it nor anything it started.
CASE=$WORK/aligner
mkdir -p "$CASE/out" "$CASE/tmp"
(
  cd "$CASE/out" || exit 1
  QUORVANE_TMPDIR=$CASE/tmp signal_start "$T" -t 2 -r "$DATA/ref.fa" -i "$DATA/cram/sub.bam" --algo TestPartLoop \
    --child "echo \$\$ >'$CASE/child.pid'; sleep 30 | cat" out.txt
  if wait_for "$CASE/child.pid"; then
    kill -INT "$PID"
    kill -CONT "$PID"
  fi
  { wait "$PID"; } 2>/dev/null
  echo $? >"$CASE/rc"
)
[ "$(cat "$CASE/rc")" = 130 ] || fail "aligner child: status $(cat "$CASE/rc"), not 130"
if [ -s "$CASE/child.pid" ]; then
  # The group's last processes may still be on their way out.
  for _ in $(seq 1 200); do pgrep -g "$(cat "$CASE/child.pid")" >/dev/null || break; sleep 0.01; done
  pgrep -g "$(cat "$CASE/child.pid")" >/dev/null && fail "aligner child: its processes outlived the run"
  kill -KILL -- "-$(cat "$CASE/child.pid")" 2>/dev/null
else
  fail "aligner child: it never started"
fi
[ -z "$(cd "$CASE" && find out tmp -mindepth 1)" ] || fail "aligner child: files left: $(cd "$CASE" && find out tmp -mindepth 1)"

# A run blocked opening an output (a FIFO nobody reads) ends at the first
# signal, by it, with nothing of its own left and nothing said of a commit:
# one algorithm, and two, each with a FIFO of its own. The signal comes once
# a thread of the run waits in the open for a reader (wait_for_partner).
fifo_open_waits() {
  local w
  for w in /proc/"$PID"/task/*/wchan; do [ "$(cat "$w" 2>/dev/null)" = wait_for_partner ] && return 0; done
  return 1
}
for c in "one INT AlignmentStat" "two TERM AlignmentStat QualDistribution"; do
  set -- $c
  CASE=$WORK/fifo_$1 sig=$2
  shift 2
  mkdir -p "$CASE/out" "$CASE/tmp"
  algos=()
  for a in "$@"; do
    mkfifo "$CASE/out/$a.fifo"
    algos+=(--algo "$a" "$a.fifo")
  done
  (
    cd "$CASE/out" || exit 1
    QUORVANE_TMPDIR=$CASE/tmp signal_start "$D" -t 8 -r "$DATA/ref.fa" -i "$DATA/cram/sub.bam" "${algos[@]}"
    end=$((SECONDS + 60))
    until fifo_open_waits || ! kill -0 "$PID" 2>/dev/null || [ $SECONDS -gt $end ]; do sleep 0.01; done
    if fifo_open_waits; then
      kill -s "$sig" "$PID"
      # A minute's guard: a run that does not end by the one signal waits
      # for a reader for good.
      end=$((SECONDS + 60))
      while kill -0 "$PID" 2>/dev/null && [ $SECONDS -le $end ]; do sleep 0.01; done
      kill -0 "$PID" 2>/dev/null && { echo hangs >"$CASE/hangs"; kill -KILL "$PID"; }
    else
      echo "never waited in the open" >"$CASE/nowait"
    fi
    { wait "$PID"; } 2>/dev/null
    echo $? >"$CASE/rc"
  )
  ctx="blocked on $# FIFO output(s)"
  if [ -e "$CASE/nowait" ]; then
    fail "$ctx: the run never waited in the open (status $(cat "$CASE/rc")): $(tail -c 400 "$CASE/run.err")"
    continue
  fi
  [ -e "$CASE/hangs" ] && fail "$ctx: one SIG$sig did not end the run"
  [ "$(cat "$CASE/rc")" = $((128 + $(kill -l "$sig"))) ] || fail "$ctx: SIG$sig ended with status $(cat "$CASE/rc")"
  grep -q 'Stopping once the outputs are in place' "$CASE/run.err" && fail "$ctx: a commit was announced"
  left=$(cd "$CASE" && find out tmp -mindepth 1 ! -name '*.fifo' | head -5)
  [ -z "$left" ] || fail "$ctx: files left: $left"
done

# A signal after the outputs are in place removes none of them: the
# preloaded library stops the run just after the rename that puts the last of
# its outputs in place, and the signal comes then.
stop_lib
for t in 1 8; do
  CASE=$WORK/after_t$t
  mkdir -p "$CASE/out" "$CASE/tmp"
  (
    cd "$CASE/out" || exit 1
    QUORVANE_TMPDIR=$CASE/tmp signal_start "${STOP_ENV[@]}" QV_STOP=set QV_STOP_SET=out.bam:out.bam.bai:a.txt \
      "$D" -t "$t" -r "$DATA/ref.fa" -i "$DATA/cram/sub.bam" --algo ReadWriter out.bam --algo AlignmentStat a.txt
    if wait_stopped "$PID" && [ -e out.bam ] && [ -e out.bam.bai ] && [ -e a.txt ]; then
      kill -INT "$PID"
      kill -CONT "$PID"
      echo caught >"$CASE/caught"
    fi
    { wait "$PID"; } 2>/dev/null
    echo $? >"$CASE/rc"
  )
  rc=$(cat "$CASE/rc")
  [ -e "$CASE/caught" ] || fail "after the outputs, -t $t: the run was not stopped with its outputs in place (status $rc): $(tail -c 400 "$CASE/run.err")"
  [ "$rc" = 130 ] || fail "after the outputs, -t $t: status $rc, not 130"
  samtools quickcheck "$CASE/out/out.bam" || fail "after the outputs, -t $t: out.bam damaged"
  [ "$(samtools idxstats "$CASE/out/out.bam" | awk '{n += $3 + $4} END {print n}')" = \
    "$(samtools view -c "$DATA/cram/sub.bam")" ] || fail "after the outputs, -t $t: the index does not match"
  grep -q PF_READS "$CASE/out/a.txt" || fail "after the outputs, -t $t: a.txt damaged"
done

# A part file the stop removed is never made again by a writer that was
# about to reopen it: the preloaded library sends SIGINT at the first reopen
# of a part (for a writer that keeps the descriptor it made the part with,
# its first write into it), lets that call go on only once the stop has
# unlinked the part, and holds the signal's end of the process until the
# call has returned. reopen_case NAME PART WORDS...: runs WORDS in
# $WORK/NAME/out, PART naming the parts (QV_STOP_PART).
reopen_case() {
  local name=$1 part=$2 left
  shift 2
  CASE=$WORK/$name
  mkdir -p "$CASE/out" "$CASE/tmp"
  (
    cd "$CASE/out" || exit 1
    signal_start "${STOP_ENV[@]}" QV_STOP=reopen QV_STOP_PART="$part" QV_STOP_LOG="$CASE/point" "$@"
    # A two minutes' guard: a run whose stop waits for the held call never ends.
    end=$((SECONDS + 120))
    while kill -0 "$PID" 2>/dev/null && [ $SECONDS -le $end ]; do sleep 0.05; done
    kill -0 "$PID" 2>/dev/null && { echo hangs >"$CASE/hangs"; kill -KILL "$PID"; }
    { wait "$PID"; } 2>/dev/null
    echo $? >"$CASE/rc"
  )
  if [ ! -s "$CASE/point" ]; then
    fail "$name: the point was never reached (status $(cat "$CASE/rc")): $(tail -c 400 "$CASE/run.err")"
    return
  fi
  [ -e "$CASE/hangs" ] && fail "$name: the run never ended"
  [ "$(cat "$CASE/rc")" = 130 ] || fail "$name: status $(cat "$CASE/rc"), not 130: $(tail -c 400 "$CASE/run.err")"
  left=$(cd "$CASE" && find out tmp -mindepth 1 | head -5)
  [ -z "$left" ] || fail "$name (at a $(cut -f1 "$CASE/point")): files left: $left"
}
QUORVANE_TMPDIR=$WORK/reopen_loop/tmp reopen_case reopen_loop out.txt_ "$T" -t 8 -r "$DATA/ref.fa" \
  -i "$DATA/cram/sub.bam" --algo TestPartLoop out.txt
# A script's open() of a name Context.tempfile gave it (made beside the
# script's working folder: no temporary folder).
reopen_case reopen_python part_ "$D" -t 2 --algo Python "$QV_SRC/tests/data/python/temp_part.py" Algo

# The Python algorithm stopped while its script runs.
CASE=$WORK/python
mkdir -p "$CASE/out" "$CASE/tmp"
(
  cd "$CASE/out" || exit 1
  QUORVANE_TMPDIR=$CASE/tmp signal_start "$D" -t 8 --algo Python "$QV_SRC/tests/data/python/slow.py" Algo "$CASE"
  if wait_for "$CASE/started"; then
    kill -TERM "$PID"
    kill -CONT "$PID"
  fi
  { wait "$PID"; } 2>/dev/null
  echo $? >"$CASE/rc"
)
[ -e "$CASE/started" ] || fail "python: the script never ran: $(tail -c 400 "$CASE/run.err")"
[ "$(cat "$CASE/rc")" = 143 ] || fail "python: status $(cat "$CASE/rc"), not 143: $(tail -c 400 "$CASE/run.err")"
[ -z "$(cd "$CASE" && find out tmp -mindepth 1)" ] || fail "python: files left: $(cd "$CASE" && find out tmp -mindepth 1)"

# A script's child ends with the stopped run, the signal sent to the
# driver alone (as `kill PID` and systemd's KillMode=process send it), once
# the script has written the child's pid: a subprocess.Popen child, and one
# of os.system while the call waits for it. The child's shell would write
# late.txt three seconds on; it is ended and reaped before the driver exits.
for c in "popen TERM" "popen INT" "system TERM"; do
  set -- $c
  CASE=$WORK/children_$1_$2
  mkdir -p "$CASE/out"
  (
    cd "$CASE/out" || exit 1
    signal_start "$D" --algo Python "$QV_SRC/tests/data/python/children.py" Algo "$1" wait "$CASE"
    if wait_for "$CASE/child.pid"; then
      kill -s "$2" "$PID"
      kill -CONT "$PID"
    fi
    { wait "$PID"; } 2>/dev/null
    echo $? >"$CASE/rc"
  )
  ctx="a script's $1 child, SIG$2"
  if [ -s "$CASE/child.pid" ]; then
    child=$(cat "$CASE/child.pid")
    [ "$(cat "$CASE/rc")" = $((128 + $(kill -l "$2"))) ] || fail "$ctx: status $(cat "$CASE/rc"): $(tail -c 400 "$CASE/run.err")"
    kill -0 "$child" 2>/dev/null && fail "$ctx: the child ($child) outlived the run" && kill -KILL "$child"
  else
    fail "$ctx: the script started no child: $(tail -c 400 "$CASE/run.err")"
  fi
done
# Past the children's three seconds: none wrote its file.
sleep 3.5
late=$(find "$WORK" -name late.txt)
[ -z "$late" ] || fail "a script's child wrote after its stopped run ended: $late"

# A sharded table on "-" into a closed pipe (the reader gone before the
# first byte, SIGPIPE at its default): the line the run prints is the one
# the README quotes, for a table whose rows all fit the stream's buffer
# (the failure comes at the close) and one that outgrows it.
closed_stdout() {
  /usr/bin/python3 -c '
import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
r, w = os.pipe()
os.close(r)
os.dup2(w, 1)
os.close(w)
os.execv(sys.argv[1], sys.argv[1:])' "$@"
}
for interval in chr1:1-10000 chr1:1-300000; do
  CASE=$WORK/closed_$interval
  mkdir -p "$CASE"
  (cd "$CASE" && closed_stdout "$D" -t 8 -r "$DATA/ref.fa" -i "$DATA/reads.bam" --interval "$interval" \
    --algo DAzideduvedu --tumor_sample sample1 --area_info - out.vcf.gz 2>run.err </dev/null)
  line=$(grep '^Error: ' "$CASE/run.err")
  [ -n "$line" ] || fail "--area_info - ($interval) into a closed pipe: no error: $(tail -c 300 "$CASE/run.err")"
  grep -qF -- "\`$line\`" "$QV_SRC/README.md" || fail "--area_info - ($interval) into a closed pipe prints [$line], not quoted in the README"
done
finish
