#!/usr/bin/env bash
# Runs near the memory limit: every thread a run needs is started, with its
# buffers, at set-up, so a run that cannot have them all ends there, and a
# refusal of memory later ends the run the same way: status 1 with a message
# saying what the system refused, never 255 or a crash, and no output file
# left. For each algorithm the lowest address-space cap (ulimit -v) at which
# a -t 1 run succeeds is found by bisection, then -t 16 and -t 64 are
# bisected the same way from there, with runs just below each threshold,
# where a run gets through set-up and meets the limit during the work. Each
# successful run's output is the one of a run without a cap.
set -u
. "$(dirname "$0")/e2e_lib.sh"
e2e_init limits
D=${QV_DRIVER:?}
TD=${QV_TESTDATA:?}
REF=$TD/ref.fa
# The address sanitizer reserves terabytes of address space: no cap fits it.
full_form || { echo "skipped under the sanitizers"; exit 0; }
cd "$WORK" || exit 1

samtools view -b -o in.bam "$TD/reads.bam" chr3 && samtools index in.bam || exit 1
"$D" -t 2 -r "$REF" -i in.bam --algo LocusCollector --fun score_info s.txt.gz 2>/dev/null || exit 1

# The outputs of each algorithm (the data file first).
outputs_of() {
  case $1 in
    bam) echo o.bam o.bam.bai ;;
    cram) echo o.cram o.cram.crai ;;
    dedup) echo d.bam d.bam.bai ;;
    call) echo c.vcf.gz c.vcf.gz.tbi ;;
  esac
}
algo_args() {
  case $1 in
    bam) echo --algo ReadWriter o.bam ;;
    cram) echo --algo ReadWriter o.cram ;;
    dedup) echo --algo Dedup --score_info ../s.txt.gz d.bam ;;
    call) echo --algo Zizudavovu c.vcf.gz ;;
  esac
}
# What a finished output holds, without the command line of its header.
content() {
  case $1 in
    *.bam | *.cram) samtools view --no-PG -T "$REF" "$1" | md5sum ;;
    *.vcf.gz) bcftools view -H "$1" | md5sum ;;
  esac
}

# attempt <threads> <cap in kB>: one run of $ROW under the cap, in the
# current folder; sets OK=1 when it succeeded. Any other status than 0 or 1
# fails the test, as do a refusal that leaves an output or a temporary
# behind, says nothing clear or more than the refusal, and a success whose
# output differs from the uncapped one.
attempt() {
  local t=$1 cap=$2 f rc
  RUNS=$((RUNS + 1))
  # shellcheck disable=SC2046
  (ulimit -v "$cap" && exec "$D" -t "$t" -r "$REF" -i ../in.bam $(algo_args "$ROW")) \
    >out 2>err </dev/null
  rc=$?
  OK=0
  local label="$ROW -t $t under ulimit -v $cap"
  case $rc in
    0)
      OK=1
      [ "$(content "$(outputs_of "$ROW" | cut -d' ' -f1)")" = "$(cat want)" ] ||
        fail "$label: status 0 but the output differs"
      ;;
    1)
      REFUSED=$((REFUSED + 1))
      grep -q "^algo:" err || SETUP=$((SETUP + 1))
      for f in $(outputs_of "$ROW"); do
        [ -e "$f" ] && fail "$label: status 1 but $f exists"
      done
      grep -qE "^Error: (Failed to start thread [0-9]+ of [0-9]+|The system refused what the run needed): " err ||
        fail "$label: status 1 without saying what the system refused: $(tail -n 3 err | tr '\n' '|')"
      # The refusal is the one thing said: a part giving up on the way out
      # must not blame the file or the data as well.
      [ "$(grep -c '^Error: ' err)" = 1 ] ||
        fail "$label: status 1 with more than the refusal: $(grep '^Error: ' err | tr '\n' '|')"
      ;;
    *)
      fail "$label: status $rc: $(grep -v '^[ /]' err | tail -n 3 | tr '\n' '|')"
      ;;
  esac
  # shellcheck disable=SC2046
  rm -f $(outputs_of "$ROW")
  [ -z "$(ls -A . | grep '^\.qvtmp-')" ] || fail "$label: temporaries left: $(ls -A . | grep '^\.qvtmp-')"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "$label: left in TMPDIR: $(ls -A "$TMPDIR")"
}

# bisect <threads> <lo> <hi> <step>: sets LOWEST to the lowest cap (to within
# step kB) at which the run succeeds, taking it to fail at lo and succeed at
# hi; every run checked.
bisect() {
  local t=$1 lo=$2 hi=$3 step=$4 mid
  while [ $((hi - lo)) -gt "$step" ]; do
    mid=$(((lo + hi) / 2))
    attempt "$t" "$mid"
    if [ "$OK" = 1 ]; then hi=$mid; else lo=$mid; fi
  done
  LOWEST=$hi
}

# One algorithm, in a folder of its own; its last line is its summary.
row() {
  ROW=$1 RUNS=0 REFUSED=0 SETUP=0
  mkdir -p "$ROW/tmp" && cd "$ROW" || exit 1
  export TMPDIR=$PWD/tmp
  # shellcheck disable=SC2046
  "$D" -t 2 -r "$REF" -i ../in.bam $(algo_args "$ROW") 2>err || { fail "$ROW without a cap: $(tail -n 2 err)"; return; }
  content "$(outputs_of "$ROW" | cut -d' ' -f1)" >want
  # shellcheck disable=SC2046
  rm -f $(outputs_of "$ROW")
  bisect 1 131072 655360 32768
  local low=$LOWEST need=$LOWEST t k summary
  # What a run needs is not monotonic in the cap (the allocator's choices
  # shift with it): some caps above the lowest success still fail, in the
  # middle of the work, where each allocation must still end as a refusal.
  for k in $(seq 1 12); do attempt 1 $((LOWEST + k * 4096)); done
  summary="-t 1 from $LOWEST kB"
  # Each thread adds its stack and its allocator's space, up to some 72 MB
  # where the allocator gives every thread its own (less on a machine of few
  # processors); -t 64 starts from what -t 16 needed, at a coarser step.
  for t in 16 64; do
    if [ "$t" = 16 ]; then
      bisect "$t" "$low" $((need + 15 * 81920)) 65536
    else
      bisect "$t" "$need" $((need + 48 * 81920)) 262144
    fi
    need=$LOWEST
    # Just below the threshold a run gets through set-up and meets the limit
    # in the middle of the work.
    attempt "$t" $((need - 4096))
    [ "$t" = 64 ] || attempt "$t" $((need - 12288))
    summary="$summary, -t $t from $need kB"
  done
  echo "$ROW: $summary; $RUNS capped runs, $REFUSED refused ($SETUP at set-up)"
}

# Two rows at a time: each run is short and mostly one thread.
for pair in "bam cram" "dedup call"; do
  for r in $pair; do (row "$r" >"$r.log" 2>&1; exit "$FAILS") & done
  wait
done
for r in bam cram dedup call; do
  cat "$r.log"
  FAILS=$((FAILS + $(grep -c '^FAIL: ' "$r.log")))
done
finish
