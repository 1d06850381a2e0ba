#!/usr/bin/env bash
# The combined caller's split-read realignment with a real bwa as its child,
# end to end through the driver, at -t 1 and -t 8:
#  - a stop signal (SIGINT, SIGTERM) to the driver while bwa runs ends bwa
#    and its process group with the run, which exits by the signal and
#    leaves no output and no temporary; the finished output of an earlier
#    run at the same path stays as it was;
#  - bwa killed (SIGKILL) while it runs ends the run with a failure that
#    names the command and what became of it, and writes nothing: the SV
#    calls the aligner would confirm are missing;
#  - an aligner that is missing, that exits non-zero, or that exits 0 with
#    output that is not SAM, likewise.
# bwa is caught running, not raced: the aligner command is a wrapper that
# records its pid and runs bwa on reads from a fifo no one writes to, so bwa
# loads its index and then waits until it is ended.
set -u
D=${QV_DRIVER:?}
SRC=${QV_SRC:?}
S=${QV_TESTDATA:?}/sv-quick
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init svaligner "$D"
. "$HERE/signals_lib.sh"
cd "$WORK" || exit 1
ulimit -c 0
command -v bwa >/dev/null || { fail "bwa is not installed (scripts/install-deps.sh)"; finish; }
[ -s "$S/ref.fa.bwt" ] || { fail "no SV test genome with its bwa index in $S"; finish; }

# The SV detector alone on a stretch with a planted inversion (chr1 515687 /
# 520687): the traversal is short and the realignment stage is reached.
ARGS=(-r "$S/ref.fa" -i "$S/tumor.bam" -i "$S/normal.bam" --interval chr1:490000-545000
  --algo Pelwick --tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel)

# The finished output an interrupted run must leave alone: the same command
# with the real aligner, run to its end.
run base -t 8 "${ARGS[@]}" --sv_map_cmd "$SRC/scripts/sv-align-bwa.sh" base.vcf.gz
[ $RC -eq 0 ] || { fail "the run with the aligner: status $RC: $(tail -3 base.err)"; finish; }
bcftools view -h base.vcf.gz >/dev/null 2>&1 && [ -s base.vcf.gz.tbi ] || fail "the run with the aligner: no indexed VCF"

# The gated aligner: bwa itself, loading the index of the reference it is
# given and then waiting at reads that never come. SV_GATE (passed on by the
# driver's environment) names the case's folder for its pid.
mkfifo reads.fifo
printf '#!/bin/sh\necho $$ >"$SV_GATE/aligner.pid"\nexec bwa mem -v 1 "$1" %s\n' "'$WORK/reads.fifo'" >gated-bwa.sh
chmod +x gated-bwa.sh
GATED=$WORK/gated-bwa.sh

# group_alive PGID: true while a process of the group runs (a zombie left
# for its new parent to reap does not count).
group_alive() { ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { f = 1 } END { exit !f }'; }

# start CASE THREADS: runs the driver in $WORK/CASE/out over a copy of the
# finished output, with the gated aligner and its job directory in
# $WORK/CASE/tmp; returns once bwa runs (BWA its pid, PGID its group), or
# false when the run ended or bwa never came. Looks with builtins only.
start() {
  CASE=$WORK/$1
  mkdir -p "$CASE/out" "$CASE/tmp" "$CASE/gate"
  cp base.vcf.gz "$CASE/out/out.vcf.gz"
  cp base.vcf.gz.tbi "$CASE/out/out.vcf.gz.tbi"
  cd "$CASE/out" || return 1
  SV_GATE=$CASE/gate QUORVANE_TMPDIR=$CASE/tmp signal_start "$D" -t "$2" "${ARGS[@]}" --sv_map_cmd "$GATED" out.vcf.gz
  cd "$WORK" || return 1
  BWA="" PGID=""
  local comm stat
  for _ in $(seq 1 6000); do
    kill -0 "$PID" 2>/dev/null || return 1
    if [ -s "$CASE/gate/aligner.pid" ] && read -r BWA <"$CASE/gate/aligner.pid" &&
      read -r comm 2>/dev/null <"/proc/$BWA/comm" && [ "$comm" = bwa ] &&
      read -r stat 2>/dev/null <"/proc/$BWA/stat"; then
      stat=${stat##*) }  # the fields after the command name: state, ppid, pgrp
      read -r _ _ PGID _ <<<"$stat"
      return 0
    fi
    sleep 0.01
  done
  return 1
}

# ended NAME WANT: waits for the run, then checks its status, that bwa's
# group is gone, and that only the earlier output is left, unchanged.
ended() {
  local name=$1 want=$2 rc left
  { wait "$PID"; } 2>/dev/null
  rc=$?
  cp "$CASE/run.err" "$WORK/$name.err"
  [ "$rc" = "$want" ] || fail "$name: status $rc, not $want: $(tail -c 600 "$CASE/run.err")"
  # The driver has ended the group; its last processes may still be dying.
  local alive=1 until=$((SECONDS + 3))
  while [ $SECONDS -le $until ]; do
    group_alive "$PGID" || { alive=""; break; }
    sleep 0.01
  done
  [ -z "$alive" ] ||
    fail "$name: bwa's process group outlived the run: $(ps -e -o pgid=,pid=,stat=,args= | awk -v g="$PGID" '$1 == g')"
  kill -KILL -- "-$PGID" 2>/dev/null
  left=$(cd "$CASE" && find out tmp -mindepth 1 ! -name out.vcf.gz ! -name out.vcf.gz.tbi | head -10)
  [ -z "$left" ] || fail "$name: files left: $(echo $left)"
  cmp -s "$CASE/out/out.vcf.gz" base.vcf.gz && cmp -s "$CASE/out/out.vcf.gz.tbi" base.vcf.gz.tbi ||
    fail "$name: the earlier output changed"
  [ -n "${KEEP:-}" ] || rm -rf "$CASE"
}

# failed NAME TEXT: the run's message is the known first line, then a line
# with TEXT.
failed() {
  grep -A1 -x "Error in realigning" "$WORK/$1.err" | tail -1 | grep -qF -- "$2" ||
    fail "$1: no 'Error in realigning' line followed by [$2]: $(tail -c 600 "$WORK/$1.err")"
}

for t in 1 8; do
  # A stop signal while bwa runs.
  for sig in INT TERM; do
    name=sig_t${t}_$sig
    # The sanitized build's short form: SIGINT on one thread, SIGTERM on eight.
    full_form || [ "$t$sig" = 1INT ] || [ "$t$sig" = 8TERM ] || continue
    if start "$name" "$t"; then
      kill -s "$sig" "$PID"
      ended "$name" $((128 + $(kill -l "$sig")))
      grep -q "Error in realigning" "$WORK/$name.err" && fail "$name: a stop reported as the aligner's failure"
    else
      fail "$name: bwa never ran: $(tail -c 600 "$CASE/run.err")"
    fi
  done
  # bwa killed while it runs (dash, the system shell, waits for it and
  # reports it as status 137; a shell that execs it would pass the signal).
  name=kill_t$t
  if start "$name" "$t"; then
    kill -KILL "$BWA"
    ended "$name" 255
    failed "$name" "the aligner command \"$GATED\" (--sv_map_cmd)"
    grep -A1 -x "Error in realigning" "$WORK/$name.err" | grep -qE "killed by signal 9|code for a command killed by signal 9" ||
      fail "$name: the signal is not named: $(tail -c 600 "$WORK/$name.err")"
  else
    fail "$name: bwa never ran: $(tail -c 600 "$CASE/run.err")"
  fi
done

# An aligner that cannot run, and bwa failing on a reference without its
# index: the command and its status, no output, the earlier one kept.
ln -s "$S/ref.fa" noindex.fa
cat >noindex.sh <<EOF
#!/bin/sh
exec bwa mem -v 1 '$WORK/noindex.fa' -
EOF
chmod +x noindex.sh
# An aligner that ends with 0 but answers with text that is not SAM.
printf '#!/bin/sh\ncat >/dev/null\necho "not a SAM line"\n' >badsam.sh
chmod +x badsam.sh
# One thread count each: the stage runs on the finishing thread either way,
# and both counts are covered by the cases above.
for c in "missing 127 1 $WORK/no-such-aligner" "noindex 1 8 $WORK/noindex.sh" "badsam 0 8 $WORK/badsam.sh" \
  "badsam 0 1 $WORK/badsam.sh"; do
  set -- $c
  name=$1_t$3
  mkdir -p "$name"
  cp base.vcf.gz "$name/out.vcf.gz"
  cp base.vcf.gz.tbi "$name/out.vcf.gz.tbi"
  run "$name" -t "$3" "${ARGS[@]}" --sv_map_cmd "$4" "$name/out.vcf.gz"
  [ $RC -eq 255 ] || fail "$name: status $RC, not 255: $(tail -3 "$name.err")"
  failed "$name" "the aligner command \"$4\" (--sv_map_cmd) exited with status $2"
  # The files the command was run with are named once, from the output.
  runas=$(grep -A1 -x "Error in realigning" "$WORK/$name.err" | tail -1)
  case "$runas" in
    *.qvtmp-.qvtmp-*) fail "$name: a file of the exchange named with the prefix twice: $runas" ;;
    *"run as:"*"/.qvtmp-out.vcf.gz_sv_map_"*) ;;
    *) fail "$name: the files of the exchange are not named from the output: $runas" ;;
  esac
  [ "$(ls -A "$name" | tr '\n' ' ')" = "out.vcf.gz out.vcf.gz.tbi " ] || fail "$name: files left: $(ls -A "$name")"
  cmp -s "$name/out.vcf.gz" base.vcf.gz || fail "$name: the earlier output changed"
done
[ -z "$(ls -A | grep -E '\.fq$|\.sam$|_map_tmp|\.qvtmp-')" ] || fail "files of the exchange left: $(ls -A)"
finish
