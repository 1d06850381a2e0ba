#!/usr/bin/env bash
# A long target list (100,000 lines of 10 bp) costs what its bases cost: the
# run keeps a few temporaries per thread whatever the list's length, and a
# stop signal once its first part file exists ends it promptly with nothing
# left behind.
set -u
. "$(dirname "$0")/e2e_lib.sh"
e2e_init target_list
. "$(dirname "$0")/signals_lib.sh"
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
ulimit -c 0
awk 'BEGIN {OFS = "\t"; for (b = 0; n < 100000; b += 25) {print "chr1", b, b + 10; n++}}' >"$WORK/list.bed"
RUN=(-r "$DATA/ref.fa" -i "$DATA/reads.bam" -i "$DATA/reads2.bam" --interval "$WORK/list.bed" --algo ReadWriter out.bam)

# The whole run, looked at while stopped every 10 ms of its progress: the
# largest number of files in the output folder and the job directory, the
# output's own name and index aside.
for t in 1 8; do
  CASE=$WORK/count_t$t
  mkdir -p "$CASE/out" "$CASE/tmp"
  most=0
  (
    cd "$CASE/out" || exit 1
    QUORVANE_TMPDIR=$CASE/tmp signal_start "$D" -t "$t" "${RUN[@]}"
    most=0
    while kill -STOP "$PID" 2>/dev/null; do
      n=$(cd "$CASE" && find out tmp -mindepth 1 -type f ! -name out.bam ! -name out.bam.bai | wc -l)
      [ "$n" -gt "$most" ] && most=$n
      # Past the bound the run has failed already: no need to wait for it.
      [ "$most" -gt $((3 * t + 4)) ] && kill -KILL "$PID"
      kill -CONT "$PID"
      sleep 0.01
    done
    { wait "$PID"; } 2>/dev/null
    echo $? >"$CASE/rc"
    echo "$most" >"$CASE/most"
  )
  most=$(cat "$CASE/most")
  [ "$most" -le $((3 * t + 4)) ] || { fail "-t $t: $most temporaries at once for a list of 100,000 lines"; continue; }
  [ "$(cat "$CASE/rc")" = 0 ] || fail "-t $t: status $(cat "$CASE/rc"): $(tail -c 600 "$CASE/run.err")"
  samtools quickcheck "$CASE/out/out.bam" || fail "-t $t: out.bam damaged"
  want=$(samtools view -c -L "$WORK/list.bed" -M "$DATA/reads.bam")
  want2=$(samtools view -c -L "$WORK/list.bed" -M "$DATA/reads2.bam")
  [ "$(samtools view -c "$CASE/out/out.bam")" = $((want + want2)) ] ||
    fail "-t $t: $(samtools view -c "$CASE/out/out.bam") reads written, the list holds $((want + want2))"
done

# SIGTERM as soon as the first part file exists: status 143 and nothing
# left; the time from the signal to the end is bounded generously (a loaded
# machine), far below what removing a temporary per line would take.
for t in 1 8; do
  DELAY=0 SIGNAL_LIMIT=15 signal_case "term_t$t" TERM "$D" -t "$t" "${RUN[@]}"
done
finish
