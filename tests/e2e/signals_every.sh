#!/usr/bin/env bash
# Every signal whose default action ends a process ends a run of built-in
# algorithms as a stop does: a CRAM and a BAM write (ReadWriter), each sent
# every signal of the run's table once its first part file shows: status
# 128 + signal, nothing of the run's left in its output folder or its job
# folder (no part file, no temporary, no index). The crash signals, sent by
# another process, are among them; so are the run's own real-time signals
# (SIGRTMIN+4 parks a thread only when the run sends it itself). Four runs
# at a time; under the sanitizers a share of the signals.
set -u
. "$(dirname "$0")/e2e_lib.sh"
e2e_init sigevery
. "$(dirname "$0")/signals_lib.sh"
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
ulimit -c 0
for f in "$DATA/ref.fa" "$DATA/reads.bam"; do
  [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }
done

SIGNALS=(HUP INT QUIT TERM USR1 USR2 ALRM VTALRM PROF XCPU PWR STKFLT IO SEGV BUS FPE ILL ABRT TRAP SYS
  RTMIN RTMIN+1 RTMIN+4 RTMIN+5 RTMAX-1 RTMAX)
full_form || SIGNALS=(USR2 PROF SEGV SYS RTMIN+4 RTMIN+5)
cases=()
for sig in "${SIGNALS[@]}"; do
  for out in out.cram out.bam; do cases+=("$sig $out"); done
done
i=0
for c in "${cases[@]}"; do
  set -- $c
  name=${2#out.}_${1/+/p}
  name=${name/-/m}
  (DELAY=0 signal_case "$name" "$1" "$D" -t 1 -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo ReadWriter "$2") \
    2>"$WORK/$name.fails" &
  i=$((i + 1))
  [ $((i % 4)) = 0 ] && wait
done
wait
for c in "${cases[@]}"; do
  set -- $c
  name=${2#out.}_${1/+/p}
  name=${name/-/m}
  while IFS= read -r line; do
    case $line in "FAIL: "*) fail "${line#FAIL: }" ;; esac
  done <"$WORK/$name.fails"
done
finish
