# What the rows over busy scripts share (sourced in $WORK after e2e_lib.sh,
# signals_lib.sh and python_keeps_lib.sh, with D the driver): the script
# (tests/data/python/busy_scripts.py) and its C library, a run of it ended
# one way or another, and cases run side by side.
SCRIPT=busy_scripts.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$WORK/$SCRIPT" && chmod 644 "$WORK/$SCRIPT" ||
  { echo "cannot copy the busy scripts" >&2; exit 1; }
cc -O1 -shared -fPIC -o "$WORK/busy_lib.so" "$E2E_DIR/busy_lib.c" -lpthread -lrt ||
  { echo "cannot build the busy scripts' C library" >&2; exit 1; }
export QV_BUSY_LIB=$WORK/busy_lib.so

# in_case LABEL: $WORK/LABEL made anew and made the working folder, with
# c/ (the script's) and side/ (its notes) in it.
in_case() {
  rm -rf "${WORK:?}/$1" && mkdir -p "$WORK/$1/c" "$WORK/$1/side" && cd "$WORK/$1" && export QV_SIDE=$PWD/side
}

# busy_run LABEL HOW CAP WORDS...: the driver with WORDS in c/, started by
# signal_start (its lines in run.err), ended by HOW: a signal's name, sent
# DELAY seconds (0.5 unless set) after the script is ready; INT3, SIGINT
# then again 1 s and 2 s on; timeout, under `timeout -k 1 3`; xcpu, under
# `ulimit -S -t 2; ulimit -H -t 10`; or "-", the script ends itself. TOOK:
# the milliseconds to the end from the signal (timeout's TERM, 3 s after
# the start; for xcpu, from the look that first sees 2 s of processor time
# used, when the kernel sends the first SIGXCPU: 0 when it ends before a
# look sees that), or from "ready" for "-";
# RC: the status; SENDER: the pid that sent the signal. A run still going
# CAP seconds after it was ready is killed (its process group) and said
# hung. What went wrong on stdout, a line each.
CLK_TCK=$(getconf CLK_TCK)
busy_run() {
  local label=$1 how=$2 cap=$3 i start t0= stat f
  shift 3
  CASE=$PWD
  cd c || return
  start=$(date +%s%N)
  case $how in
    timeout) signal_start "$(command -v timeout)" -k 1 3 "$D" "$@" ;;
    xcpu) signal_start "$BASH" -c 'ulimit -S -t 2 && ulimit -H -t 10 && exec "$@"' - "$D" "$@" ;;
    *) signal_start "$D" "$@" ;;
  esac
  cd "$CASE" || return
  RC=none TOOK=0
  if ! ready "$PID"; then
    echo "$label: the script was never ready: $(said run)"
    kill -KILL -- -"$PID" 2>/dev/null
    { wait "$PID"; } 2>/dev/null
    return
  fi
  case $how in
    timeout) t0=$((start + 3000000000)) ;;
    xcpu) ;;
    -) t0=$(date +%s%N) ;;
    *)
      sleep "${DELAY:-0.5}"
      SENDER=$BASHPID
      if [ "$how" = INT3 ]; then kill -INT "$PID"; else kill -s "$how" "$PID"; fi
      t0=$(date +%s%N)
      ;;
  esac
  for ((i = 0; i < cap * 100; i++)); do
    state_of "$PID"
    case $STATE in "" | Z | X) break ;; esac
    if [ "$how" = INT3 ] && { [ $i = 100 ] || [ $i = 200 ]; }; then kill -INT "$PID"; fi
    if [ -z "$t0" ] && read -r stat 2>/dev/null <"/proc/$PID/stat"; then
      # utime and stime, the 14th and 15th fields.
      read -r -a f <<<"${stat##*) }"
      [ $((f[11] + f[12])) -lt $((2 * CLK_TCK)) ] || t0=$(date +%s%N)
    fi
    tick
  done
  # Ended between a look and the next (its status tells by what).
  [ -n "$t0" ] || t0=$(date +%s%N)
  TOOK=$((($(date +%s%N) - t0) / 1000000))
  if [ $i = $((cap * 100)) ]; then
    echo "$label: hung: still running $cap s on: $(said run)"
    kill -KILL -- -"$PID" 2>/dev/null
  fi
  { wait "$PID"; } 2>/dev/null
  RC=$?
}

# side_by_side FN ROW...: `FN ROW` for each ROW (fields split by "|", the
# first a label), four at a time (AT_ONCE, when set); the lines each prints
# are its failures.
side_by_side() {
  local fn=$1 row running=0 line
  shift
  for row; do
    ("$fn" "$row" >"$WORK/${row%%|*}.fails" 2>"$WORK/${row%%|*}.said") &
    running=$((running + 1))
    if [ $running -ge "${AT_ONCE:-4}" ]; then
      wait -n
      running=$((running - 1))
    fi
  done
  wait
  for row; do
    while IFS= read -r line; do fail "$line"; done <"$WORK/${row%%|*}.fails"
  done
}
