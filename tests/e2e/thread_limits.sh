#!/usr/bin/env bash
# Runs near the memory limit: every thread a run needs is started, with its
# buffers, at set-up, so a run that cannot have them all ends there, and a
# refusal of memory later ends the run the same way: status 1 with a message
# saying what the system refused, never 255 or a crash, and no output file
# left. For each algorithm the lowest address-space cap (ulimit -v) at which
# a -t 1 run succeeds is found by bisection, then -t 16 and -t 64 are
# bisected the same way from there, with a few more caps just below each
# threshold, where a run gets through set-up and must still end cleanly.
# Each successful run's output is the one of a run without a cap.
set -u
. "$(dirname "$0")/e2e_lib.sh"
e2e_init limits
D=${QV_DRIVER:?}
TD=${QV_TESTDATA:?}
REF=$TD/ref.fa
# The address sanitizer reserves terabytes of address space: no cap fits it.
full_form || { echo "skipped under the sanitizers"; exit 0; }
U=$WORK/user
mkdir -p "$U" "$WORK/tmp"
cd "$U" || exit 1
export TMPDIR=$WORK/tmp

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
    dedup) echo --algo Dedup --score_info s.txt.gz d.bam ;;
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

RUNS=0 REFUSED=0 SETUP=0
# attempt <row> <threads> <cap in kB>: one run under the cap; sets OK=1 when
# it succeeded. Any other status than 0 or 1 fails the test, as do a
# refusal that leaves an output or a temporary behind or says nothing
# clear, and a success whose output differs from the uncapped one.
attempt() {
  local row=$1 t=$2 cap=$3 f
  RUNS=$((RUNS + 1))
  # shellcheck disable=SC2046
  (ulimit -v "$cap" && exec "$D" -t "$t" -r "$REF" -i in.bam $(algo_args "$row")) \
    >"$WORK/out" 2>"$WORK/err" </dev/null
  local rc=$?
  OK=0
  local label="$row -t $t under ulimit -v $cap"
  case $rc in
    0)
      OK=1
      local main
      main=$(outputs_of "$row" | cut -d' ' -f1)
      [ "$(content "$main")" = "$(cat "$WORK/$row.want")" ] || fail "$label: status 0 but the output differs"
      ;;
    1)
      REFUSED=$((REFUSED + 1))
      grep -q "^algo:" "$WORK/err" || SETUP=$((SETUP + 1))
      for f in $(outputs_of "$row"); do
        [ -e "$f" ] && fail "$label: status 1 but $f exists"
      done
      grep -qE "^Error: (Failed to start thread [0-9]+ of [0-9]+|The system refused what the run needed): " "$WORK/err" ||
        fail "$label: status 1 without saying what the system refused: $(tail -n 3 "$WORK/err" | tr '\n' '|')"
      ;;
    *)
      fail "$label: status $rc: $(tail -n 3 "$WORK/err" | tr '\n' '|')"
      ;;
  esac
  rm -f $(outputs_of "$row")
  [ -z "$(ls -A . | grep '^\.qvtmp-')" ] || fail "$label: temporaries left: $(ls -A . | grep '^\.qvtmp-')"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "$label: left in TMPDIR: $(ls -A "$TMPDIR")"
  rm -rf "${TMPDIR:?}"/* "${TMPDIR:?}"/.[!.]* 2>/dev/null
}

# bisect <row> <threads> <lo> <hi> <step>: sets LOWEST to the lowest cap (to
# within step kB) at which the run succeeds, assuming it fails at lo and
# succeeds at hi; every run checked.
bisect() {
  local row=$1 t=$2 lo=$3 hi=$4 step=$5 mid
  while [ $((hi - lo)) -gt "$step" ]; do
    mid=$(((lo + hi) / 2))
    attempt "$row" "$t" "$mid"
    if [ "$OK" = 1 ]; then hi=$mid; else lo=$mid; fi
  done
  LOWEST=$hi
}

for row in bam cram dedup call; do
  # shellcheck disable=SC2046
  "$D" -t 2 -r "$REF" -i in.bam $(algo_args "$row") 2>"$WORK/err" ||
    { fail "$row without a cap: $(tail -n 2 "$WORK/err")"; continue; }
  content "$(outputs_of "$row" | cut -d' ' -f1)" >"$WORK/$row.want"
  rm -f $(outputs_of "$row")
  bisect "$row" 1 65536 589824 8192
  low=$LOWEST
  summary="$row: -t 1 from ${low} kB"
  for t in 16 64; do
    # Each thread adds its stack and its allocator's space, up to some 72
    # MB where the allocator gives every thread its own (not on a machine
    # of few processors).
    top=$((low + t * 81920))
    attempt "$row" "$t" "$top"
    [ "$OK" = 1 ] || { fail "$row -t $t under ulimit -v $top: no success at the top of the range"; continue; }
    bisect "$row" "$t" "$low" "$top" 16384
    need=$LOWEST
    # Just below the threshold a run gets through set-up and may find the
    # system's refusal later.
    for below in 4096 12288; do attempt "$row" "$t" $((need - below)); done
    summary="$summary, -t $t from ${need} kB"
  done
  echo "$summary"
done
echo "$RUNS capped runs: $((RUNS - REFUSED)) succeeded, $REFUSED refused ($SETUP of them at set-up)"
finish
