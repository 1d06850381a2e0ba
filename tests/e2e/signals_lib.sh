# Stop-signal runs shared by the signal test and its bench form (sourced).
# Needs $WORK, fail() and QV_DRIVER / QV_DRIVER_TEST / QV_TESTDATA.

# The driver starts in a session of its own with SIGINT and SIGQUIT at their
# default actions: a non-interactive shell starts background jobs with both
# ignored, and a run started so keeps ignoring them.
signal_start() {
  /usr/bin/python3 -c '
import os, signal, sys
for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE):
    signal.signal(s, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$@" >"$CASE/run.out" 2>"$CASE/run.err" </dev/null &
  PID=$!
}

# True once a part file (a name ending in _ and six unique characters) exists
# under the case directory.
has_part() {
  find "$CASE" -regextype posix-extended -regex '.*_[A-Za-z0-9]{6}(\.[a-z]+)?$' 2>/dev/null | grep -q .
}

# signal_case NAME SIGNAL BINARY ARGS...: runs the driver in $WORK/NAME/out
# with its job directory under $WORK/NAME/tmp, sends SIGNAL once the first
# part file exists (after DELAY seconds more, default 0.3), and checks the
# status (128 + signal) and that both directories are empty. A run that
# ends with 0 was already on its way out when the signal came (its last part
# file merged, the signal not yet taken by the time it exited), or finished
# between two looks on a busy machine: its outputs are complete, and the
# case is run again, up to three times in all.
signal_case() {
  local name=$1 sig=$2 try
  shift 2
  CASE=$WORK/$name
  for try in 1 2 3; do
    rm -rf "$CASE"
    mkdir -p "$CASE/out" "$CASE/tmp"
    (
      cd "$CASE/out" || exit 1
      QUORVANE_TMPDIR=$CASE/tmp signal_start "$@"
      # The slices' clock: a read that times out on a FIFO nobody writes,
      # so no process is started between looks (on a busy machine starting
      # one takes longer than a short run). Opened after the start: the run
      # holds nothing of the test's.
      mkfifo "$CASE/tick" && exec 9<>"$CASE/tick"
      # The run is looked at only while it is stopped: a short run can neither
      # end between the look and the signal nor outpace a slow look on a busy
      # machine. It goes on in slices of about 10 ms between looks.
      for _ in $(seq 1 3000); do
        kill -STOP "$PID" 2>/dev/null || break
        has_part && break
        kill -CONT "$PID"
        read -r -t 0.01 -u 9 _
      done
      exec 9<&-
      has_part || echo "no part file appeared" >"$CASE/nopart"
      if [ "${DELAY:-0.3}" = 0 ]; then
        kill -s "$sig" "$PID" 2>/dev/null
        date +%s.%N >"$CASE/signalled"
        kill -CONT "$PID" 2>/dev/null
      else
        kill -CONT "$PID" 2>/dev/null
        sleep "${DELAY:-0.3}"
        kill -s "$sig" "$PID" 2>/dev/null
        date +%s.%N >"$CASE/signalled"
      fi
      { wait "$PID"; } 2>/dev/null  # no job report of the signal on stderr
      echo $? >"$CASE/rc"
      date +%s.%N >"$CASE/ended"
    )
    [ "$(cat "$CASE/rc")" = 0 ] || break
  done
  local rc want left
  rc=$(cat "$CASE/rc")
  want=$((128 + $(kill -l "$sig")))
  [ -e "$CASE/nopart" ] && fail "$name: $(cat "$CASE/nopart") (status $rc): $(tail -c 600 "$CASE/run.err")"
  [ "$rc" = "$want" ] || fail "$name: SIG$sig ended with status $rc, not $want (try $try): $(tail -c 600 "$CASE/run.err")"
  left=$(cd "$CASE" && find out tmp -mindepth 1 | head -20)
  [ -z "$left" ] || fail "$name: SIG$sig left files behind: $(echo $left)"
  # SIGNAL_LIMIT: the most seconds the run may take from the signal to its end.
  if [ -n "${SIGNAL_LIMIT:-}" ]; then
    local took
    took=$(awk -v a="$(cat "$CASE/signalled")" -v b="$(cat "$CASE/ended")" 'BEGIN {printf "%.2f", b - a}')
    awk -v t="$took" -v l="$SIGNAL_LIMIT" 'BEGIN {exit !(t <= l)}' ||
      fail "$name: SIG$sig took $took s to end the run (limit $SIGNAL_LIMIT s)"
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$CASE"
}
