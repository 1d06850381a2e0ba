#!/usr/bin/env bash
# Arguments changed during the run but never through the script's own calls
# are not kept, and a run that fails or is stopped says so
# (tests/data/python/not_kept.py): a BAM argument pysam writes over an
# earlier one (with its .bai), and a VCF argument with no file before the
# run that bcftools writes, spelled ./out.vcf.gz, each get one line
#   Changed, not kept: NAME (written during the run, not through the script's own calls: ...)
# naming the argument as the script was given it, when the script fails
# (status 255) and when SIGTERM stops it (143); none for the BAM argument
# pysam only read, the VCF only bcftools read, an input argument samtools
# only indexed, nor the argument the script wrote itself (kept and put back);
# no such line after a good run. As root and as a plain user.
set -u
. "$(dirname "$0")/e2e_lib.sh"
. "$E2E_DIR/signals_lib.sh"
D=${QV_DRIVER:?}
e2e_init pynotkept "$D"
export PYTHONMALLOC=malloc
# pysam, imported into the run's sub-interpreter, leaves its module's objects
# behind when the interpreter ends (an extension of the old, single-phase
# kind): not the run's leaks, so the sanitizer's leak check is off here.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
cd "$WORK" || exit 1
umask 022
SCRIPT=not_kept.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"

FIXTURE="fixture_of bam bai && cp $WORK/fx/new.bam $WORK/fx/new.vcf . && cp $WORK/fx/old.bam in.bam && earlier mine.txt"
WORDS=(out.bam new.bam ./out.vcf.gz new.vcf in.bam mine.txt)
PREFIX="(written during the run, not through the script's own calls:"
# lines_say TAG ERR: ERR holds one line for out.bam and one for
# ./out.vcf.gz, and no other; mine.txt is as it was before the run.
lines_say() {
  local tag=$1 err=$2 name lines
  lines=$(grep '^Changed, not kept' "$err")
  for name in out.bam ./out.vcf.gz; do
    [ "$(grep -cF "Changed, not kept: $name $PREFIX" <<<"$lines")" = 1 ] ||
      fail "$tag: no single line for $name: $(echo $lines) $(tail -n 3 "$err" | tr '\n' ' ')"
  done
  [ "$(grep -c . <<<"$lines")" -le 2 ] || fail "$tag: lines for more than the two: $(echo $lines)"
  grep -q '^earlier mine.txt' c/mine.txt || fail "$tag: mine.txt not put back: $(head -c 60 c/mine.txt)"
}

rows() {
  local who=$1 tag start
  tag="$who fail"
  fresh "$FIXTURE" || fail "$tag: cannot make the fixture"
  drv fail fail "${WORDS[@]}"
  [ $RC = 255 ] && grep -q 'failing at the end, on purpose' fail.err || fail "$tag: status $RC: $(said fail)"
  lines_say "$tag" fail.err

  tag="$who SIGTERM"
  CASE=$WORK/sig_$who
  mkdir -p "$CASE"
  fresh "$FIXTURE" || fail "$tag: cannot make the fixture"
  # signal_start execs its first word as given: the runner by its path.
  start=("$D")
  [ ${#RUNNER[@]} = 0 ] || start=("$(command -v "${RUNNER[0]}")" "${RUNNER[@]:1}" "$D")
  cd c && signal_start "${start[@]}" --algo Python "$WORK/$SCRIPT" Algo stop "${WORDS[@]}"
  cd "$WORK" || exit 1
  if ready $PID; then
    kill -TERM $PID
  else
    fail "$tag: the script never got ready: $(tail -c 400 "$CASE/run.err")"
    kill -KILL $PID
  fi
  { wait $PID; } 2>/dev/null
  RC=$?
  [ $RC = 143 ] || fail "$tag: status $RC: $(tail -c 400 "$CASE/run.err")"
  lines_say "$tag" "$CASE/run.err"

  tag="$who well"
  fresh "$FIXTURE" || fail "$tag: cannot make the fixture"
  drv well well "${WORDS[@]}"
  [ $RC = 0 ] || fail "$tag: status $RC: $(said well)"
  ! grep '^Changed, not kept' well.err || fail "$tag: a line after a good run"
}

as_root_and_plain rows
finish
