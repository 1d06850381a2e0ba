#!/usr/bin/env bash
# How a finished run puts its outputs in place, case by case, over outputs an
# earlier run A left (A reads chr2, B reads chr3, so whose file is where shows
# in its contigs):
#   1. a data rename that fails part-way (a non-empty folder now at its name):
#      255, each output named as replaced or not, the finished file kept, the
#      earlier index beside the data that stays;
#   2. whole-file writers given a FIFO or a device: those that can stream
#      write into it, the HDF5 panel refuses at set-up; the FIFO stays;
#   3. an output bind-mounted over (as containers mount a host file);
#   4. a read-only output refused at set-up; a replaced file keeps its mode;
#   5. stale index names beside replaced data; an output given as a symlink;
#      a link at an index name;
#   6. /dev/stdout through a pipe and redirected to a file (same inode);
#   7. a dangling symlink as the output;
#   8. a shared sticky folder holding another user's output;
#   9. two runs committing one output;
#  10. a stop signal, and SIGKILL, while the outputs are being renamed;
#  11. the Python algorithm's own outputs;
#  12. output names at the file-name limit;
#  13. "-" as an output;
#  14. a file-size limit with SIGXFSZ at its default action;
#  15. a full temporary folder (--temp_dir), which the message names;
#  16. the copy into a bound file: a full file system leaves the earlier file
#      as it was, a copy failing part way is reported as damaged;
#  17. the folder made read-only before the first rename: earlier indexes stay;
#  18. another user's stale index in a sticky folder, refused at set-up;
#  19. commit locks: a user's flock on the folder, a waiting run stopped, a
#      stopped run not blocking other names, a file system without locks;
#  20. regular files under /dev/shm, staged and indexed;
#  21. a stream whose part files' folder cannot be written, refused at set-up;
#  22. names that can never exist (too long, a symlink loop);
#  23. (prefixes that name a stream or a device: descriptor_names.sh);
#  24. what a Python script opens under its arguments (itself included);
#  25. stale indexes beside every link of a chain;
#  26. an index of the run that cannot be moved aside must be able to follow
#      its data;
#  27. free space counted as the file system counts it (ext2, ramfs);
#  28. another process truncating the file the run copies into;
#  29. a second stop signal during the commit: the copy into a bound file,
#      and the renames; a commit failing after a stop signal;
#  30. an index that cannot be put in place once its data is;
#  31. another process changing the bound file where its length cannot show
#      it; the index no older than the data a copy wrote;
#  32. two outputs through a dangling link or a chain of links: one file;
#  33. a full disk under the temporaries of an output: the output is named;
#  34. a stream whose reader has gone, and a full device; a sharded table on a
#      closed stream.
# After every case each index on disk must describe the data beside it.
# Runs are caught at the point a case needs by the preloaded stop_at.c,
# never by timing. Cases that need root (a private /dev, bind mounts, a
# second user) are skipped with a note when the test is not run as root.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?} DT=${QV_DRIVER_TEST:?} DATA=${QV_TESTDATA:?}
HERE=$(cd "$(dirname "$0")" && pwd)
e2e_init outcommit "$D"
REF=$DATA/ref.fa IN=$DATA/reads.bam IN2=$DATA/reads2.bam
for f in "$REF" "$IN" "$IN2" "$DATA/calls3.vcf.gz"; do [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }; done
PY=/usr/bin/python3
CHECK=$HERE/output_commit_check.py
export TMPDIR=$WORK/tmp
mkdir -p "$TMPDIR"
cd "$WORK" || exit 1
umask 022
stop_lib
ROOT=""
[ "$(id -u)" = 0 ] && ROOT=1
# A second user, for the cases that need one: root's runs become nobody.
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
[ -n "$ROOT" ] && chmod 755 "$WORK" && chmod 1777 "$TMPDIR"
skip() { echo "note: $* skipped: the test does not run as root" >&2; }
# The second user's runs read copies of the driver and the inputs: the build
# may lie in a folder only its owner may enter (a clone made in mktemp -d).
ND=$D NB=()
if [ -n "$ROOT" ]; then
  mkdir -p "$WORK/shared"
  cp "$D" "$REF" "$REF.fai" "$IN" "$WORK/shared/"
  cp "$IN".bai "$WORK/shared/" 2>/dev/null || cp "${IN%.bam}.bai" "$WORK/shared/"
  chmod -R a+rX "$WORK/shared"
  ND=$WORK/shared/$(basename "$D")
  NB=(-r "$WORK/shared/$(basename "$REF")" -i "$WORK/shared/$(basename "$IN")" --interval chr3)
fi

A=(-r "$REF" -i "$IN" --interval chr2:1-30000)
B=(-r "$REF" -i "$IN" --interval chr3)
# The whole of the first sample: a BAM of several MB with a larger index.
WIDE=(-r "$REF" -i "$IN")
# The three outputs of the multi-output cases: a sharded BAM and VCF with
# their indexes, and a whole-run metrics file.
SET=(--algo ReadWriter out/o.bam --algo Genotyper --emit_mode all out/o.vcf.gz --algo AlignmentStat out/a.txt)

mkdir -p in
printf 'chr2\t1000\t3000\tt0\nchr3\t1000\t2000\tt1\nchr3\t5000\t6000\tt2\n' >in/targets.bed
"$D" -t 8 "${A[@]}" --algo Genotyper --emit_mode all in/calls.vcf.gz >prep.err 2>&1 || fail "prep calls: $(tail -2 prep.err)"
V=in/calls.vcf.gz
# A model's training set: the three-sample calls with a truth cut from them.
C3=$DATA/calls3.vcf.gz
{
  bcftools view -h "$C3"
  bcftools view -H "$C3" | awk -F'\t' '($6 > 30 && $2 % 5 != 0) || ($6 <= 30 && $2 % 7 == 0)'
} | bgzip >in/truth.vcf.gz && tabix -p vcf in/truth.vcf.gz
printf '{"TruthVCF": "in/truth.vcf.gz", "InputVCF": "%s", "Model_Params_File": "OUT", "Features": "QUAL"}\n' "$C3" >in/p.tmpl
# Run A's outputs, made once and copied for each case.
mkdir -p A8/out
(cd A8 && "$D" -t 8 "${A[@]}" "${SET[@]}") >A8.err 2>&1 || fail "run A: $(tail -3 A8.err)"

# fresh: out/ holds run A's outputs, nothing else.
fresh() { rm -rf out && cp -a A8/out out; }
# one_count N: the thread count of the N-th case where what it checks is
# done at set-up or in the commit, after the last shard is written, the same
# at any count: 1 or 8 in turn, the count the sanitized build picks for it
# (case_threads). Cases whose records are streamed, whose runs race or are
# stopped by signals, or whose writes fail while the shards are written run
# at both.
one_count() { local ts=(1 8); echo "${ts[$(($1 % 2))]}"; }
# whose FILE: "A" or "B" for a BAM, VCF or metrics file of either run, by
# its contigs (metrics: run A's bytes or not); "?" otherwise.
whose() {
  local f=$1 contigs
  case $(htsfile "$f" 2>/dev/null) in
    *BAM*) contigs=$(samtools view "$f" 2>/dev/null | cut -f3 | sort -u | tr '\n' ' ') ;;
    *VCF*) contigs=$(bcftools view -H "$f" 2>/dev/null | cut -f1 | sort -u | tr '\n' ' ') ;;
    *)
      if cmp -s "$f" A8/out/a.txt; then echo A; elif grep -q PF_READS "$f" 2>/dev/null; then echo B; else echo "?"; fi
      return
      ;;
  esac
  case $contigs in
    "chr2 ") echo A ;;
    "chr3 ") echo B ;;
    *) echo "?" ;;
  esac
}
# indexes_ok LABEL DIR... [--allow NAME]: every index there describes its data.
indexes_ok() {
  local label=$1 out
  shift
  out=$("$PY" "$CHECK" "$@" 2>&1) || fail "$label: $(echo $out | head -c 600)"
}
leftovers() { find "$@" -name '.qvtmp-*' 2>/dev/null | head -5; }
# lock_files DIR: the commit lock files of names in DIR (under /tmp, named
# after the folder's device and inode).
lock_files() { ls /tmp/.qvtmp-lock-"$(stat -c %D "$1")"-"$(printf %x "$(stat -c %i "$1")")"-* 2>/dev/null; }
# launch NAME MODE WORDS...: starts the driver with the stopping library at
# MODE, in a session of its own with the stop signals at their defaults
# (a background job of a script starts with SIGINT ignored); PID is its id.
# With RENAME_LOG set the library logs the renames there; with GATE set the
# point is held until that file exists (QV_STOP_GATE); with BIND=SRC:DST the
# run sees SRC bind-mounted over DST, in a mount namespace of its own (root
# only; PID stays the driver's, as unshare and the shell exec it).
launch() {
  local name=$1 mode=$2 log=() pre=()
  shift 2
  [ -n "${RENAME_LOG:-}" ] && log=("QV_STOP_LOG=$RENAME_LOG")
  [ -n "${GATE:-}" ] && log+=("QV_STOP_GATE=$GATE")
  [ -n "${BIND:-}" ] && pre=(unshare -m --propagation private bash -c \
    'mount --bind "$1" "$2" || exit 9; shift 2; exec "$@"' bind "${BIND%%:*}" "${BIND#*:}")
  "${pre[@]}" "$PY" -c '
import os, signal, sys
for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE):
    signal.signal(s, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "${STOP_ENV[@]}" "${log[@]}" "QV_STOP=$mode" "$D" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
  PID=$!
}
# reap PID: waits for it; its status in RC.
reap() {
  { wait "$1"; } 2>/dev/null
  RC=$?
}
# in_ns SCRIPT: runs bash SCRIPT in a private mount namespace (root only).
in_ns() { unshare -m --propagation private bash -c "$1"; }

# 1. A data file that cannot be renamed into place. The run is stopped just
# before its first rename; a non-empty folder then stands at one output's
# name (run A's file moved away). The commit stops there: 255, the error,
# then each output as replaced (the new one, with its index) or not (as it
# was, its finished file kept where the message says).
n=0
for victim in o.bam o.vcf.gz a.txt; do
  n=$((n + 1))
  for t in $(case_threads $n 1 8); do
    ctx="commit failure at $victim -t $t"
    fresh
    rm -rf moved renames && mkdir moved
    RENAME_LOG=$WORK/renames launch fail_$t "rename" -t $t "${B[@]}" "${SET[@]}"
    if ! wait_stopped $PID; then
      reap $PID
      fail "$ctx: the run ended ($RC) before its first rename"
      continue
    fi
    mv "out/$victim" moved/ && mkdir "out/$victim" && printf 'x\n' >"out/$victim/keep"
    kill -CONT $PID
    reap $PID
    err=$WORK/fail_$t.err
    [ $RC = 255 ] || fail "$ctx: status $RC, not 255"
    first=$(grep -m1 '^Error: ' "$err")
    [[ $first == *"out/$victim"* ]] || fail "$ctx: the first error line does not name out/$victim: $(tail -c 600 "$err")"
    for o in o.bam o.vcf.gz a.txt; do
      rep=$(grep -cxF "Replaced: out/$o" "$err")
      kept=$(grep -E "^Not replaced: out/$o \(finished file kept as .+\)$" "$err")
      if [ "$rep" = 1 ] && [ -z "$kept" ]; then
        [ $o != $victim ] || fail "$ctx: the folder's name is said to be replaced"
        [ "$(whose out/$o)" = B ] || fail "$ctx: out/$o is said to be replaced but is not the new file"
      elif [ "$rep" = 0 ] && [ "$(wc -l <<<"$kept")" = 1 ] && [ -n "$kept" ]; then
        p=${kept#*finished file kept as }
        p=${p%)}
        [ -f "$p" ] && [ "$(whose "$p")" = B ] || fail "$ctx: the finished file of out/$o is not at $p"
        [ $o = $victim ] || cmp -s out/$o A8/out/$o || fail "$ctx: out/$o, not replaced, changed"
      else
        fail "$ctx: out/$o is not named once as replaced or not: $(tail -c 600 "$err")"
      fi
    done
    [ -d "out/$victim" ] && [ -f "out/$victim/keep" ] || fail "$ctx: the folder at out/$victim changed"
    idx=""
    case $victim in o.bam) idx=out/o.bam.bai ;; o.vcf.gz) idx=out/o.vcf.gz.tbi ;; esac
    # The commit stops at the failed rename: nothing is put in place after it
    # but the earlier index, put back beside the data that stays (run A's,
    # checked below).
    # (The log names the files as the run does: absolute names.)
    after=$(awk -F'\t' 'failed && $2 == 0 {print $1} $2 != 0 {failed = 1}' renames 2>/dev/null |
      grep -vxF -e "${idx:-none}" -e "$WORK/${idx:-none}")
    [ -z "$after" ] || fail "$ctx: renamed after the failure: $(echo $after)"
    first=$(awk -F'\t' '$2 != 0 {print $1; exit}' renames 2>/dev/null)
    [ -z "$first" ] || [ "${first##*/}" = "$victim" ] ||
      fail "$ctx: the failed rename is not the one onto out/$victim: $(tr '\n\t' '; ' <renames)"
    # The earlier index stays with the earlier data (moved away by hand here).
    [ -z "$idx" ] || cmp -s "$idx" "A8/$idx" || fail "$ctx: $idx is not run A's (the earlier index must stay)"
    indexes_ok "$ctx" out ${idx:+--allow "$idx"}
  done
done

# 2. Whole-file writers given a FIFO, then /dev/null in a private /dev. Rows:
# name | words (OUT the output) | stream (written into it), refuse (at
# set-up, 1), or either (a model written at once or refused).
WHOLE=(
  "pon|-i $IN2 --algo CNV --target in/targets.bed --create_pon OUT|refuse"
  "counts|--algo CNV --target in/targets.bed --create_coverage OUT|stream"
  "qcal|--algo QualCal -k $V OUT|stream"
  "model|--algo TNModelTrain -p in/p.json|either"
)
# whole_words ROW OUT: the driver's words of a row, its output OUT.
whole_words() {
  local name words
  IFS='|' read -r name words _ <<<"$1"
  if [ "$name" = model ]; then
    sed "s|OUT|$2|" in/p.tmpl >in/p.json
    echo "-r $REF $words"
  else
    echo "-r $REF -i $IN ${words//OUT/$2}"
  fi
}
# release READER_PID FIFO: ends a reader of FIFO that no writer ever opened
# (a writer that replaced the FIFO instead): a FIFO still there is opened
# for writing without blocking, which ends the reader; a reader of a
# replaced FIFO can only be ended.
release() {
  if [ -p "$2" ]; then
    "$PY" -c 'import os, sys
try:
    os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK))
except OSError:
    pass' "$2"
  else
    kill "$1" 2>/dev/null
  fi
  { wait "$1"; } 2>/dev/null
}
for row in "${WHOLE[@]}"; do
  IFS='|' read -r name _ how <<<"$row"
  rm -rf w && mkdir w
  # The same output written to a regular file: what the FIFO must carry.
  "$D" -t 8 $(whole_words "$row" w/ref.out) >w/ref.err 2>&1 </dev/null
  rrc=$?
  [ $how = refuse ] || [ $rrc = 0 ] || fail "$name: a run into a file: status $rrc: $(tail -2 w/ref.err)"
  mkfifo w/fifo
  cat w/fifo >w/copy &
  cpid=$!
  RUN_TIMEOUT=60 run "fifo_$name" -t 8 $(whole_words "$row" w/fifo)
  release $cpid w/fifo
  err=$WORK/fifo_$name.err
  [ -p w/fifo ] || fail "$name: the FIFO was replaced"
  if [ $how = refuse ] || { [ $how = either ] && [ $RC = 1 ]; }; then
    [ $RC = 1 ] || fail "$name: status $RC into a FIFO, not 1"
    grep -F "w/fifo" "$err" | grep -qF "cannot be written to a stream" ||
      fail "$name: the refusal does not name the FIFO and say it cannot be a stream: $(tail -c 400 "$err")"
    grep -q '^sw version' "$err" && fail "$name: work began before the refusal"
  else
    [ $RC = 0 ] || fail "$name: status $RC into a FIFO: $(tail -c 400 "$err")"
    if [ $name = model ]; then
      # A model is sealed with a key of its own each time it is written:
      # the two must open to the same model.
      "$DT" --algo TestModelDump --model w/copy >w/copy.dump 2>/dev/null &&
        "$DT" --algo TestModelDump --model w/ref.out >w/ref.out.dump 2>/dev/null &&
        cmp -s w/copy.dump w/ref.out.dump || fail "$name: the FIFO did not carry the model"
      rm -f w/*.dump
    else
      cmp -s w/copy w/ref.out || fail "$name: the FIFO did not carry the output"
    fi
  fi
  [ -z "$(ls -A w | grep -vxE 'fifo|copy|ref\.out|ref\.err|ref\.out\..*')" ] || fail "$name: files left beside the FIFO: $(ls -A w)"
  [ -z "$(leftovers w)" ] || fail "$name: left $(leftovers w)"
done
# /dev/null in a private /dev: a tmpfs over /dev with the devices a run needs.
if [ -n "$ROOT" ]; then
  for row in "${WHOLE[@]}"; do
    IFS='|' read -r name _ how <<<"$row"
    words=$(whole_words "$row" /dev/null)
    rm -f dev.* dev_before dev_after
    DEVRUN="$D -t 8 $words" in_ns '
      mount -t tmpfs -o mode=755 none /dev || exit 9
      mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5
      mknod -m 666 /dev/random c 1 8; mknod -m 666 /dev/urandom c 1 9
      mkdir -m 1777 /dev/shm; ln -s /proc/self/fd /dev/fd
      ln -s /proc/self/fd/0 /dev/stdin; ln -s /proc/self/fd/1 /dev/stdout; ln -s /proc/self/fd/2 /dev/stderr
      ls -A /dev >dev_before
      timeout 60 $DEVRUN >dev.out 2>dev.err </dev/null
      echo $? >dev.rc
      ls -A /dev >dev_after
      [ -c /dev/null ] && echo c >dev.kind
      head -c 100 /dev/null | wc -c >dev.size' || fail "/dev/null $name: no private /dev here"
    rc=$(cat dev.rc 2>/dev/null)
    [ "$(cat dev.kind 2>/dev/null)" = c ] || fail "/dev/null $name: /dev/null is no longer a device"
    [ "$(cat dev.size 2>/dev/null)" = 0 ] || fail "/dev/null $name: /dev/null now holds data"
    [ "$(cat dev_before)" = "$(cat dev_after)" ] || fail "/dev/null $name: /dev changed: $(comm -3 dev_before dev_after | tr '\n' ' ')"
    if [ $how = refuse ] || { [ $how = either ] && [ "$rc" = 1 ]; }; then
      [ "$rc" = 1 ] || fail "/dev/null $name: status $rc, not 1"
      grep -qF "cannot be written to a stream" dev.err || fail "/dev/null $name: $(tail -c 400 dev.err)"
    else
      [ "$rc" = 0 ] || fail "/dev/null $name: status $rc: $(tail -c 400 dev.err)"
    fi
  done
else
  skip "/dev/null in a private /dev"
fi

# 3. An output file bind-mounted over (EBUSY on rename): the new contents are
# copied into it; its index, an ordinary file, is renamed beside it.
if [ -n "$ROOT" ]; then
  for t in $(one_count 3); do
    fresh
    rm -rf host && mkdir host
    cp out/o.vcf.gz out/a.txt host/
    rm -f bind.*
    OUTS="--algo Genotyper --emit_mode all out/o.vcf.gz --algo AlignmentStat out/a.txt"
    BINDRUN="$D -t $t ${B[*]} $OUTS" PY=$PY CHECK=$CHECK in_ns '
      mount --bind host/o.vcf.gz out/o.vcf.gz && mount --bind host/a.txt out/a.txt || exit 9
      timeout 120 $BINDRUN >bind.out 2>bind.err </dev/null
      echo $? >bind.rc
      $PY $CHECK out >bind.check 2>&1
      echo $? >>bind.check' || fail "bind -t $t: no bind mount here"
    [ "$(cat bind.rc)" = 0 ] || fail "bind -t $t: status $(cat bind.rc): $(tail -c 400 bind.err)"
    [ "$(whose host/o.vcf.gz)" = B ] || fail "bind -t $t: the mounted VCF does not hold the new data"
    [ "$(whose host/a.txt)" = B ] || fail "bind -t $t: the mounted metrics file does not hold the new data"
    [ "$(tail -1 bind.check)" = 0 ] || fail "bind -t $t: $(head -3 bind.check)"
    [ -z "$(leftovers out host)" ] || fail "bind -t $t: left $(leftovers out host)"
  done
else
  skip "the bind-mounted output"
fi

# 4. Write protection and modes. A replaced file keeps its mode (and, for
# root, its group); an output or index the caller may not write is refused
# at set-up, as opening it would be.
for t in $(one_count 4); do
  ctx="modes -t $t"
  fresh
  chmod 600 out/a.txt out/o.bam
  chmod 640 out/o.vcf.gz
  [ -n "$ROOT" ] && chgrp 1 out/o.vcf.gz
  run modes_$t -t $t "${B[@]}" "${SET[@]}"
  [ $RC = 0 ] || fail "$ctx: status $RC: $(tail -c 400 "$WORK/modes_$t.err")"
  for f in a.txt:600 o.bam:600 o.vcf.gz:640; do
    [ "$(stat -c %a "out/${f%:*}")" = "${f#*:}" ] || fail "$ctx: out/${f%:*} is now $(stat -c %a "out/${f%:*}"), not ${f#*:}"
    [ "$(whose "out/${f%:*}")" = B ] || fail "$ctx: out/${f%:*} was not replaced"
  done
  [ -z "$ROOT" ] || [ "$(stat -c %g out/o.vcf.gz)" = 1 ] || fail "$ctx: out/o.vcf.gz lost its group"
  indexes_ok "$ctx" out
done
# Read-only outputs, run as an ordinary user (root's runs become nobody).
AS=()
BR=("${B[@]}") DR=$D
[ -n "$ROOT" ] && AS=("${NOBODY[@]}") BR=("${NB[@]}") DR=$ND
for ro in out/a.txt out/o.vcf.gz.tbi; do
  ctx="read-only $ro"
  fresh
  [ -n "$ROOT" ] && chown -R 65534:65534 out
  chmod 444 $ro
  before=$(cd out && sha1sum * | sort)
  "${AS[@]}" "$DR" -t 8 "${BR[@]}" "${SET[@]}" >ro.out 2>ro.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "$ctx: status $rc, not 1"
  grep -F "$ro" ro.err | grep -qF "Permission denied" || fail "$ctx: the refusal does not name $ro and the reason: $(tail -c 400 ro.err)"
  grep -q '^sw version' ro.err && fail "$ctx: work began before the refusal"
  [ "$(cd out && sha1sum * | sort)" = "$before" ] || fail "$ctx: the outputs changed"
  [ -z "$(leftovers out)" ] || fail "$ctx: left $(leftovers out)"
done

# 5. Stale indexes of other names beside replaced data, and an output given
# as a symlink (the link stays, its target is written, the index goes beside
# the link, the old index beside the target goes).
for t in $(one_count 5); do
  ctx="stale indexes -t $t"
  fresh
  samtools index -c out/o.bam && cp out/o.bam.bai out/o.bai
  bcftools index -c out/o.vcf.gz
  printf 'an index of another kind\n' >out/o.vcf.gz.idx
  run stale_$t -t $t "${B[@]}" "${SET[@]}"
  [ $RC = 0 ] || fail "$ctx: status $RC: $(tail -c 400 "$WORK/stale_$t.err")"
  [ -e out/o.vcf.gz.idx ] && fail "$ctx: out/o.vcf.gz.idx stayed beside the new data"
  indexes_ok "$ctx" out
  ctx="symlink -t $t"
  rm -rf out real && mkdir out real
  cp A8/out/o.vcf.gz A8/out/o.vcf.gz.tbi A8/out/o.bam A8/out/o.bam.bai real/
  ln -s ../real/o.vcf.gz out/l.vcf.gz
  ln -s ../real/o.bam out/l.bam
  run link_$t -t $t "${B[@]}" --algo Genotyper --emit_mode all out/l.vcf.gz --algo ReadWriter out/l.bam
  [ $RC = 0 ] || fail "$ctx: status $RC: $(tail -c 400 "$WORK/link_$t.err")"
  for l in l.vcf.gz:o.vcf.gz l.bam:o.bam; do
    [ "$(readlink "out/${l%:*}")" = "../real/${l#*:}" ] || fail "$ctx: out/${l%:*} is no longer the link"
    [ "$(whose "real/${l#*:}")" = B ] || fail "$ctx: the link's target was not written"
  done
  [ -f out/l.vcf.gz.tbi ] && [ -f out/l.bam.bai ] || fail "$ctx: the indexes are not beside the links: $(ls out)"
  indexes_ok "$ctx" out real
done

# 5b. A link at an index name stays a link and the file it names gets the
# new index (through a chain of two too; made when the link dangles), so a
# reader opening the data by its name finds it: as the runner in a folder of
# its own, and (root) as a plain user whose own links lie in a shared sticky
# folder. One thread count: the commit is the same at any.
# index_links WHO DIR: WHO (root or plain) runs a BAM, a CRAM and a VCF into
# DIR, where DIR/i.bam.bai -> el/m.bai -> i.bai and DIR/i.cram.crai ->
# el/i.crai name earlier indexes and DIR/g.vcf.gz.tbi -> el/g.tbi dangles.
index_links() {
  local who=$1 dir=$2 as=() d=$D g=(-r "$REF" -i "$IN")
  [ "$who" = plain ] && as=("${NOBODY[@]}") d=$ND g=("${NB[@]:0:4}")
  local ctx="links at index names ($who)"
  "${as[@]}" sh -c 'mkdir "$1/el" && echo old >"$1/el/i.bai" && echo old >"$1/el/i.crai" &&
    ln -s el/m.bai "$1/i.bam.bai" && ln -s i.bai "$1/el/m.bai" && ln -s el/i.crai "$1/i.cram.crai" &&
    ln -s el/g.tbi "$1/g.vcf.gz.tbi"' sh "$dir" || { fail "$ctx: the links could not be made"; return; }
  "${as[@]}" "$d" -t 4 "${g[@]}" --interval chr3:1-200000 --algo ReadWriter "$dir/i.bam" --algo ReadWriter "$dir/i.cram" \
    --algo Genotyper --emit_mode all "$dir/g.vcf.gz" >il.out 2>il.err </dev/null
  local rc=$? l
  [ $rc = 0 ] || { fail "$ctx: status $rc: $(tail -c 400 il.err)"; return; }
  for l in i.bam.bai:el/m.bai el/m.bai:i.bai i.cram.crai:el/i.crai g.vcf.gz.tbi:el/g.tbi; do
    [ "$(readlink "$dir/${l%:*}")" = "${l#*:}" ] || fail "$ctx: $dir/${l%:*} is no longer the link: $(ls -lR "$dir")"
  done
  for l in i.bai i.crai g.tbi; do
    [ -f "$dir/el/$l" ] && [ ! -L "$dir/el/$l" ] && ! echo old | cmp -s - "$dir/el/$l" ||
      fail "$ctx: $dir/el/$l does not hold a new index"
  done
  # A region query needs the index (idxstats reads a BAM whole without one).
  for l in i.bam i.cram; do
    [ "$(samtools view -c -T "$REF" "$dir/$l" chr3:1-200000 2>&1)" = "$(samtools view -c -T "$REF" "$dir/$l")" ] ||
      fail "$ctx: samtools view $dir/$l chr3:1-200000: $(samtools view -c -T "$REF" "$dir/$l" chr3:1-200000 2>&1 | head -3)"
  done
  [ "$(tabix -l "$dir/g.vcf.gz" 2>&1)" = chr3 ] || fail "$ctx: tabix -l $dir/g.vcf.gz: $(tabix -l "$dir/g.vcf.gz" 2>&1 | head -3)"
  [ "$(bcftools view -H -r chr3:1-200000 "$dir/g.vcf.gz" 2>&1 | wc -l)" = "$(bcftools view -H "$dir/g.vcf.gz" | wc -l)" ] ||
    fail "$ctx: bcftools view -r finds other records than the file holds"
  # This system's readers need both indexes for a region.
  "$D" -t 2 -r "$REF" -i "$dir/i.bam" --interval chr3:1-100000 --algo QualCal -k "$dir/g.vcf.gz" il_qc.txt \
    >il.out 2>il.err </dev/null || fail "$ctx: the driver cannot read the outputs by region: $(tail -c 300 il.err)"
  indexes_ok "$ctx" "$dir"
  [ -z "$(leftovers "$dir")" ] || fail "$ctx: left $(leftovers "$dir")"
}
rm -rf il && mkdir il
index_links root il
if [ -n "$ROOT" ]; then
  rm -rf sticky3 && mkdir -m 1777 sticky3
  index_links plain sticky3
else
  skip "a plain user's links at index names in a shared folder"
fi
# A link at an index name that ends at a file the run reads, or at another
# of its outputs, is that file: refused at set-up (guard).
for row in "$IN|is read by this run" "a.txt|is already an output of this run"; do
  IFS='|' read -r to what <<<"$row"
  rm -rf il && mkdir il && ln -s "$to" il/s.bam.bai
  "$D" -t 4 "${B[@]}" --algo AlignmentStat il/a.txt --algo ReadWriter il/s.bam >il.out 2>il.err </dev/null
  rc=$?
  ctx="a link at an index name to $to"
  [ $rc = 1 ] || fail "$ctx: status $rc, not 1"
  grep -q "il/s.bam.bai is the same file as " il.err && grep -qF "$what" il.err || fail "$ctx: $(tail -c 300 il.err)"
  [ "$(ls -A il)" = s.bam.bai ] && [ "$(readlink il/s.bam.bai)" = "$to" ] || fail "$ctx: il/ now holds $(ls -lA il)"
done

# 6. /dev/stdout through a pipe and redirected to a file: written directly,
# the file keeps its inode and holds the driver's own lines too; appended to
# with >>, its earlier lines stay.
"$D" -t 8 "${B[@]}" --algo AlignmentStat /dev/stdout 2>&1 </dev/null | cat >piped.txt
rc=${PIPESTATUS[0]}
[ $rc = 0 ] || fail "/dev/stdout to a pipe: status $rc"
grep -q PF_READS piped.txt && grep -q '^sw version' piped.txt || fail "/dev/stdout to a pipe: $(head -c 300 piped.txt)"
for how in '>' '>>'; do
  printf 'earlier line\n' >log.txt
  ino=$(stat -c %i log.txt)
  if [ "$how" = '>' ]; then
    "$D" -t 8 "${B[@]}" --algo AlignmentStat /dev/stdout >log.txt 2>&1 </dev/null
  else
    "$D" -t 8 "${B[@]}" --algo AlignmentStat /dev/stdout >>log.txt 2>&1 </dev/null
  fi
  rc=$?
  ctx="/dev/stdout $how log.txt"
  [ $rc = 0 ] || fail "$ctx: status $rc"
  [ "$(stat -c %i log.txt)" = "$ino" ] || fail "$ctx: the file was replaced (new inode)"
  grep -q PF_READS log.txt || fail "$ctx: no metrics"
  grep -q '^sw version' log.txt || fail "$ctx: the driver's own lines are lost"
  [ "$how" = '>' ] || [ "$(head -1 log.txt)" = "earlier line" ] || fail "$ctx: the earlier line is lost"
done
for t in $(case_threads 6 1 8); do
  "$D" -t $t "${B[@]}" --algo Genotyper --emit_mode all gt_ref.vcf.gz >gt_ref.err 2>&1 </dev/null || fail "Genotyper -t $t: $(tail -2 gt_ref.err)"
  : >gt.txt
  ino=$(stat -c %i gt.txt)
  "$D" -t $t "${B[@]}" --algo Genotyper --emit_mode all /dev/stdout >gt.txt 2>gt.err </dev/null || fail "Genotyper /dev/stdout -t $t: $(tail -2 gt.err)"
  [ "$(stat -c %i gt.txt)" = "$ino" ] || fail "Genotyper /dev/stdout -t $t: the file was replaced"
  [ "$(bcftools view -H gt.txt | wc -l)" = "$(bcftools view -H gt_ref.vcf.gz | wc -l)" ] ||
    fail "Genotyper /dev/stdout -t $t: not every record came through"
done

# 7. A dangling symlink: its target is made, the link stays.
for t in $(one_count 7); do
  ctx="dangling link -t $t"
  rm -rf out real && mkdir out real
  ln -s ../real/new.vcf.gz out/d.vcf.gz
  ln -s ../real/new.txt out/d.txt
  run dangling_$t -t $t "${B[@]}" --algo Genotyper --emit_mode all out/d.vcf.gz --algo AlignmentStat out/d.txt
  [ $RC = 0 ] || fail "$ctx: status $RC: $(tail -c 400 "$WORK/dangling_$t.err")"
  [ -L out/d.vcf.gz ] && [ -L out/d.txt ] || fail "$ctx: a link was replaced: $(ls -l out)"
  [ "$(whose real/new.vcf.gz)" = B ] && [ "$(whose real/new.txt)" = B ] || fail "$ctx: the targets were not made: $(ls real)"
  indexes_ok "$ctx" out real
done

# 8. A shared sticky folder (1777) with another user's outputs: one the
# caller may not write is refused at set-up; one it may write is written in
# place (rename over another's file is refused in such a folder).
if [ -n "$ROOT" ]; then
  for t in $(one_count 8); do
    ctx="sticky -t $t"
    rm -rf sticky && mkdir -m 1777 sticky
    cp A8/out/o.vcf.gz A8/out/o.vcf.gz.tbi sticky/
    cp A8/out/o.vcf.gz sticky/w.vcf.gz
    chown 4242:4242 sticky/*
    chmod 644 sticky/o.vcf.gz sticky/o.vcf.gz.tbi
    chmod 666 sticky/w.vcf.gz
    before=$(cd sticky && sha1sum o.vcf.gz o.vcf.gz.tbi)
    "${NOBODY[@]}" "$ND" -t $t "${NB[@]}" --algo Genotyper --emit_mode all sticky/o.vcf.gz >sticky.out 2>sticky.err </dev/null
    rc=$?
    [ $rc = 1 ] || fail "$ctx: another user's read-only output: status $rc, not 1"
    grep -qF sticky/o.vcf.gz sticky.err || fail "$ctx: the refusal does not name the output: $(tail -c 400 sticky.err)"
    grep -q '^sw version' sticky.err && fail "$ctx: work began before the refusal"
    [ "$(cd sticky && sha1sum o.vcf.gz o.vcf.gz.tbi)" = "$before" ] || fail "$ctx: the other user's files changed"
    "${NOBODY[@]}" "$ND" -t $t "${NB[@]}" --algo Genotyper --emit_mode all sticky/w.vcf.gz >sticky.out 2>sticky.err </dev/null
    rc=$?
    [ $rc = 0 ] || fail "$ctx: another user's writable output: status $rc: $(tail -c 400 sticky.err)"
    [ "$(whose sticky/w.vcf.gz)" = B ] || fail "$ctx: the writable output was not written"
    [ "$(stat -c %u sticky/w.vcf.gz)" = 4242 ] || fail "$ctx: the writable output was replaced, not written in place"
    indexes_ok "$ctx" sticky
    [ -z "$(leftovers sticky)" ] || fail "$ctx: left $(leftovers sticky)"
  done
else
  skip "the sticky folder"
fi

# 9. Two runs committing one output: run B is stopped between its data's
# rename and its index's; run C, over the same name, must wait for B (it says
# so after about a second) or B's index would land beside C's data.
# waiting_or_done PID ERR: true once PID has ended or said in ERR that it
# waits for another run's commit (ten seconds at most).
# ended PID: true once PID has ended (reaped or not).
ended() { [ ! -d /proc/$1 ] || [ "$(awk '{print $3}' /proc/$1/stat 2>/dev/null)" = Z ]; }
waiting_or_done() {
  for _ in $(seq 1 1000); do
    ended $1 && return 0
    grep -q '^Another run is committing .*: waiting for it to finish$' "$2" && return 0
    sleep 0.01
  done
  return 1
}
for t in $(case_threads 9 1 8); do
  ctx="two writers -t $t"
  rm -rf out && mkdir out
  launch twoB_$t renamed -t $t "${A[@]}" --algo ReadWriter out/o.bam
  if ! wait_stopped $PID; then
    reap $PID
    fail "$ctx: run B ended ($RC) before its first rename"
    continue
  fi
  bpid=$PID
  "$D" -t $t "${B[@]}" --algo ReadWriter out/o.bam >twoC.out 2>twoC.err </dev/null &
  cpid=$!
  waiting_or_done $cpid twoC.err || fail "$ctx: run C neither ended nor waited"
  kill -CONT $bpid
  reap $bpid
  [ $RC = 0 ] || fail "$ctx: run B status $RC: $(tail -c 300 "$WORK/twoB_$t.err")"
  reap $cpid
  [ $RC = 0 ] || fail "$ctx: run C status $RC: $(tail -c 300 twoC.err)"
  indexes_ok "$ctx" out
done

# 10. A stop signal while the outputs are renamed waits for the renames: the
# run ends by the signal with every output the new one and says so. SIGKILL
# there leaves every name with one run's data, each index with its own data,
# and costs at most the index of the output being renamed.
n=0
for sig in INT TERM; do
  n=$((n + 1))
  for t in $(case_threads $n 1 8); do
    ctx="SIG$sig at the first rename -t $t"
    fresh
    launch sig_$t rename -t $t "${B[@]}" "${SET[@]}"
    if ! wait_stopped $PID; then
      reap $PID
      fail "$ctx: the run ended ($RC) before its first rename"
      continue
    fi
    kill -s $sig $PID
    kill -CONT $PID
    reap $PID
    err=$WORK/sig_$t.err
    [ $RC = $((128 + $(kill -l $sig))) ] || fail "$ctx: status $RC"
    for o in o.bam o.vcf.gz a.txt; do
      [ "$(whose out/$o)" = B ] || fail "$ctx: out/$o is not the new file"
    done
    line=$(grep '^Outputs already in place: ' "$err")
    for o in o.bam o.vcf.gz a.txt; do
      [[ "$line, " == *" out/$o, "* ]] || fail "$ctx: the message does not name out/$o: $(tail -c 400 "$err")"
    done
    indexes_ok "$ctx" out
    [ -z "$(leftovers out)" ] || fail "$ctx: left $(leftovers out)"
  done
done
for t in $(case_threads 10 1 8); do
  ctx="SIGKILL at the first rename -t $t"
  fresh
  launch kill_$t rename -t $t "${B[@]}" "${SET[@]}"
  if wait_stopped $PID; then
    kill -KILL $PID
    reap $PID
    bare=0
    case $(whose out/a.txt) in A | B) ;; *) fail "$ctx: out/a.txt is neither run's" ;; esac
    for o in o.bam:o.bam.bai o.vcf.gz:o.vcf.gz.tbi; do
      case $(whose "out/${o%:*}") in
        A) [ -e "out/${o#*:}" ] || bare=$((bare + 1)) ;;
        B) ;;
        *) fail "$ctx: out/${o%:*} is neither run's" ;;
      esac
    done
    [ $bare -le 1 ] || fail "$ctx: $bare outputs lost their index while keeping their old data"
    indexes_ok "$ctx" out
    find out -maxdepth 1 -name '.qvtmp-*' -exec rm -rf {} +
    # (a killed run cannot remove its lock files either)
    lock_files out | xargs -r rm -f
  else
    reap $PID
    fail "$ctx: the run ended ($RC) before its first rename"
  fi
done

# 11. The Python algorithm's outputs: a script that fails, or a run stopped
# while its script runs, leaves an existing output as it was.
cat >boom.py <<'EOF'
import sys
import time


class Algo:
    def __init__(self, ctx, out, how):
        self.out, self.how = out, how

    def open(self):
        pass

    def run(self):
        with open(self.out, "w") as f:
            f.write("new result\n")
        if self.how == "raise":
            raise ValueError("the step fails")
        sys.stderr.write("the script waits\n")
        sys.stderr.flush()
        while True:
            time.sleep(0.01)

    def close(self):
        pass
EOF
rm -rf out && mkdir out
printf 'earlier\n' >out/out.txt
run py_raise -t 8 --algo Python boom.py Algo out/out.txt raise
[ $RC = 255 ] || fail "Python that raises: status $RC"
[ "$(cat out/out.txt)" = earlier ] || fail "Python that raises: out.txt is now '$(head -c 100 out/out.txt)'"
# The script says on its error stream that it waits (a file it wrote under
# one of its arguments would be an output, staged until the run ends).
launch py_int none -t 8 --algo Python boom.py Algo out/out.txt wait
for _ in $(seq 1 6000); do grep -q '^the script waits$' py_int.err || ! kill -0 $PID 2>/dev/null && break; sleep 0.01; done
grep -q '^the script waits$' py_int.err || fail "Python stopped: the script never reached its step"
kill -INT $PID
reap $PID
[ $RC = 130 ] || fail "Python stopped: status $RC: $(tail -c 300 "$WORK/py_int.err")"
[ "$(cat out/out.txt)" = earlier ] || fail "Python stopped: out.txt is now '$(head -c 100 out/out.txt)'"
[ -z "$(leftovers out)" ] || fail "Python: left $(leftovers out)"

# 12. Output names at the file-name limit (255 bytes): a BAM whose index name
# is 255 long, a metrics file of 255.
long=$(printf 'n%.0s' $(seq 1 247))
for t in $(case_threads 12 1 8); do
  rm -rf out && mkdir out
  run long_$t -t $t "${B[@]}" --algo ReadWriter "out/$long.bam" --algo AlignmentStat "out/${long}xxxxxxxx"
  [ $RC = 0 ] || fail "names of 251 and 255 bytes -t $t: status $RC: $(tail -c 300 "$WORK/long_$t.err")"
  [ "$(whose "out/$long.bam")" = B ] || fail "long names -t $t: no BAM"
  [ "$(whose "out/${long}xxxxxxxx")" = B ] || fail "long names -t $t: no metrics"
  indexes_ok "long names -t $t" out
done

# 13. "-" is the standard output for every output that may be a stream; a
# read-writing algorithm refuses it at set-up and says what to write instead.
mkdir -p dash && cd dash || exit 1
for t in $(case_threads 13 1 8); do
  "$D" -t $t "${B[@]}" --algo Genotyper --emit_mode all - >gt.out 2>gt.err </dev/null
  rc=$?
  [ $rc = 0 ] || fail "Genotyper - -t $t: status $rc"
  [ "$(bcftools view -H gt.out | wc -l)" = "$(bcftools view -H ../gt_ref.vcf.gz | wc -l)" ] ||
    fail "Genotyper - -t $t: the records are not on the standard output"
done
for words in "--algo AlignmentStat -" "--algo QualCal -k ../$V -" "--algo Zizudavovu -"; do
  "$D" -t 8 "${B[@]}" $words >dash.out 2>dash.err </dev/null
  rc=$?
  [ $rc = 0 ] || fail "$words: status $rc"
  [ -s dash.out ] || fail "$words: nothing on the standard output"
done
[ -e - ] && fail "a file named - was written" && rm -f -- -
# The HDF5 panel cannot be a stream; a CNV count table can.
"$D" -t 8 -r "$REF" -i "$IN" -i "$IN2" --algo CNV --target ../in/targets.bed --create_pon - >dash.out 2>dash.err </dev/null
rc=$?
[ $rc = 1 ] || fail "CNV --create_pon -: status $rc, not 1"
grep -qF "cannot be written to a stream" dash.err || fail "CNV --create_pon -: $(tail -c 300 dash.err)"
"$D" -t 8 -r "$REF" -i "$IN" --algo CNV --target ../in/targets.bed --create_coverage - >dash.out 2>dash.err </dev/null
rc=$?
[ $rc = 0 ] && grep -q '^contig' dash.out || fail "CNV --create_coverage -: status $rc, $(wc -c <dash.out) bytes out"
# The read-writing algorithms, on a small BAM (the realigner takes no
# --interval).
samtools view -b -o small.bam "$IN" chr3 && samtools index small.bam
for a in ReadWriter Realigner RNASplitReadsAtJunction; do
  "$D" -t 8 -r "$REF" -i small.bam --algo $a - >rw.out 2>rw.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "$a -: status $rc, not 1"
  grep -A1 -xF "$a: Don't support using \"-\" as output file name" rw.err | tail -1 | grep -qxF "write /dev/stdout to stream the output" ||
    fail "$a -: $(tail -c 300 rw.err)"
  grep -q '^sw version' rw.err && fail "$a -: work began before the refusal"
  [ -e - ] && fail "$a wrote a file named -" && rm -f -- -
done
[ "$(ls -A | tr '\n' ' ')" = "dash.err dash.out gt.err gt.out rw.err rw.out small.bam small.bam.bai " ] || fail "\"-\" as output: files made: $(ls -A)"
cd "$WORK" || exit 1

# 14. A file-size limit with SIGXFSZ at its default action: the write fails
# with EFBIG, reported with the output's name; run A's outputs stay.
for t in $(case_threads 14 1 8); do
  for o in o.bam o.vcf.gz; do
    ctx="ulimit -f, $o -t $t"
    fresh
    case $o in o.bam) algo=(ReadWriter) ;; *) algo=(Genotyper --emit_mode all) ;; esac
    before=$(cd out && sha1sum * | sort)
    # (the shell's own report of a run killed by the limit is not wanted)
    { (ulimit -f 8 && exec "$D" -t $t "${B[@]}" --algo "${algo[@]}" out/$o) >xfsz.out 2>xfsz.err </dev/null; } 2>/dev/null
    rc=$?
    [ $rc = 255 ] || fail "$ctx: status $rc, not 255"
    grep -F "out/$o" xfsz.err | grep -qF "File too large" || fail "$ctx: $(tail -c 300 xfsz.err)"
    [ "$(cd out && sha1sum * | sort)" = "$before" ] || fail "$ctx: run A's outputs changed"
    [ -z "$(leftovers out)" ] || fail "$ctx: left $(leftovers out)"
  done
done

# 15. A full --temp_dir (a small tmpfs) is reported as such: the message
# names the temporary folder, not the output, and both stay empty.
if [ -n "$ROOT" ]; then
  for t in $(case_threads 15 1 8); do
    ctx="full --temp_dir -t $t"
    rm -rf out tfull tfull.* && mkdir out tfull
    FULLRUN="$D -t $t -r $REF -i $IN --temp_dir tfull --algo ReadWriter out/o.bam" in_ns '
      mount -t tmpfs -o size=64k none tfull || exit 9
      timeout 120 $FULLRUN >tfull.out 2>tfull.err </dev/null
      echo $? >tfull.rc
      ls -A tfull >tfull.left' || fail "$ctx: no tmpfs here"
    rc=$(cat tfull.rc)
    [ "$rc" != 0 ] || fail "$ctx: status 0"
    grep -F tfull tfull.err | grep -qF "No space left on device" || fail "$ctx: the message does not name the temporary folder: $(grep -m2 -i error tfull.err)"
    grep -qF "out/o.bam: No space left on device" tfull.err && fail "$ctx: the output is blamed: $(grep -m1 -F "out/o.bam: No space" tfull.err)"
    [ -z "$(ls -A out)$(cat tfull.left)" ] || fail "$ctx: files left: $(ls -A out) $(cat tfull.left)"
  done
else
  skip "the full --temp_dir"
fi
# 16. The copy into an existing file where renaming is refused (a file
# bind-mounted over the output, lying on a small tmpfs). Without room for the
# new file the copy never starts: 255, "Not replaced", the earlier file byte
# for byte with its index put back. A copy failing part way (stop_at.c's
# copyfail) is "Damaged", its earlier index removed and named.
if [ -n "$ROOT" ]; then
  # Twice as long as run A's VCF: it needs more room than the one it replaces.
  LONGER="-r $REF -i $IN --interval chr2:1-60000 --algo Genotyper --emit_mode all out/o.vcf.gz"
  n=15
  for how in none copyfail; do
    n=$((n + 1))
    for t in $(case_threads $n 1 8); do
      ctx="copy into a bound file ($how) -t $t"
      fresh
      rm -rf host copy.* && mkdir host
      COPYRUN="${STOP_ENV[*]} QV_STOP=$how $D -t $t $LONGER" HOW=$how PY=$PY CHECK=$CHECK in_ns '
        mount -t tmpfs -o size=512k none host || exit 9
        cp out/o.vcf.gz host/
        # none: 16 kB left, far less than the new file needs beyond the old one
        [ $HOW = copyfail ] || head -c $(($(df -B1 --output=avail host | tail -1) - 16384)) /dev/zero >host/fill
        mount --bind host/o.vcf.gz out/o.vcf.gz || exit 9
        timeout 120 $COPYRUN >copy.out 2>copy.err </dev/null
        echo $? >copy.rc
        sha1sum <host/o.vcf.gz >copy.sum
        $PY $CHECK out >copy.check 2>&1
        echo $? >>copy.check' || { fail "$ctx: no tmpfs or bind mount here"; continue; }
      [ "$(cat copy.rc)" = 255 ] || fail "$ctx: status $(cat copy.rc), not 255: $(tail -c 400 copy.err)"
      if [ $how = none ]; then
        grep -m1 '^Error: ' copy.err | grep -qF "out/o.vcf.gz: No space left on device" || fail "$ctx: $(grep -m1 '^Error' copy.err)"
        [ "$(cat copy.sum)" = "$(sha1sum <A8/out/o.vcf.gz)" ] || fail "$ctx: the earlier file changed"
        cmp -s out/o.vcf.gz.tbi A8/out/o.vcf.gz.tbi || fail "$ctx: the earlier index is gone"
        kept=$(sed -n 's/^Not replaced: out\/o\.vcf\.gz (finished file kept as \(.*\))$/\1/p' copy.err)
      else
        grep -qxF "Removed: out/o.vcf.gz.tbi (an index of the earlier out/o.vcf.gz)" copy.err ||
          fail "$ctx: the removed index is not named: $(tail -c 400 copy.err)"
        [ -e out/o.vcf.gz.tbi ] && fail "$ctx: an index stayed beside the damaged file"
        kept=$(sed -n 's/^Damaged: out\/o\.vcf\.gz (partly overwritten; the finished file is kept as \(.*\))$/\1/p' copy.err)
      fi
      [ -n "$kept" ] && bcftools view -H "$kept" >/dev/null 2>&1 ||
        fail "$ctx: the finished file is not named, or not whole: $(tail -c 400 copy.err)"
      [ "$(tail -1 copy.check)" = 0 ] || fail "$ctx: $(head -3 copy.check)"
      rm -f "$kept"
    done
  done
else
  skip "the copy into a bound file"
fi

# 17. The output folder made read-only while the run is stopped before its
# first rename: nothing can be moved aside, so every earlier file stays,
# indexes included, and each output is named as not replaced.
if [ -n "$ROOT" ]; then
  export -f wait_stopped
  for t in $(one_count 17); do
    ctx="read-only folder at the commit -t $t"
    fresh
    rm -f rofs.*
    ROFSRUN="${STOP_ENV[*]} QV_STOP=rename $D -t $t ${B[*]} ${SET[*]}" PY=$PY CHECK=$CHECK in_ns '
      mount --bind out out || exit 9
      $ROFSRUN >rofs.out 2>rofs.err </dev/null &
      pid=$!
      if wait_stopped $pid; then
        mount -o remount,ro,bind out && echo ro >rofs.done
        kill -CONT $pid
      fi
      wait $pid
      echo $? >rofs.rc
      $PY $CHECK out >rofs.check 2>&1
      echo $? >>rofs.check' || { fail "$ctx: no bind mount here"; continue; }
    [ -e rofs.done ] || fail "$ctx: the run was not stopped before its first rename (status $(cat rofs.rc))"
    [ "$(cat rofs.rc)" = 255 ] || fail "$ctx: status $(cat rofs.rc), not 255: $(tail -c 400 rofs.err)"
    for o in o.bam o.vcf.gz a.txt; do
      grep -q "^Not replaced: out/$o " rofs.err || fail "$ctx: out/$o is not named as not replaced: $(tail -c 400 rofs.err)"
    done
    for f in o.bam o.bam.bai o.vcf.gz o.vcf.gz.tbi a.txt; do
      cmp -s out/$f A8/out/$f || fail "$ctx: out/$f changed or is gone"
    done
    [ "$(tail -1 rofs.check)" = 0 ] || fail "$ctx: $(head -3 rofs.check)"
  done
else
  skip "the read-only folder at the commit"
fi

# 18. A shared sticky folder: the earlier output is the second user's, and a
# stale index beside it is root's (a .csi, which readers prefer to the .tbi).
# The second user's run could not remove it: refused at set-up, naming it.
if [ -n "$ROOT" ]; then
  for t in $(one_count 18); do
    ctx="another user's stale index -t $t"
    rm -rf sticky2 && mkdir -m 1777 sticky2
    cp A8/out/o.vcf.gz A8/out/o.vcf.gz.tbi sticky2/
    bcftools index -c sticky2/o.vcf.gz
    chown 65534:65534 sticky2/o.vcf.gz sticky2/o.vcf.gz.tbi
    before=$(cd sticky2 && sha1sum * | sort)
    "${NOBODY[@]}" "$ND" -t $t "${NB[@]}" --algo Genotyper --emit_mode all sticky2/o.vcf.gz >st2.out 2>st2.err </dev/null
    rc=$?
    [ $rc = 1 ] || fail "$ctx: status $rc, not 1"
    grep -F "sticky2/o.vcf.gz.csi" st2.err | grep -qF "Operation not permitted" ||
      fail "$ctx: the refusal does not name the index: $(tail -c 400 st2.err)"
    grep -q '^sw version' st2.err && fail "$ctx: work began before the refusal"
    [ "$(cd sticky2 && sha1sum * | sort)" = "$before" ] || fail "$ctx: the files changed"
  done
else
  skip "another user's stale index"
fi

# 19. Commit locks. A user's own lock on the output folder around the run
# (flock, a common wrapper that serialises jobs) is not the run's lock.
for t in $(one_count 19); do
  for how in "flock out" "flock -o out" "flock out sh -c"; do
    ctx="$how driver -t $t"
    fresh
    if [ "$how" = "flock out sh -c" ]; then
      timeout -k 2 20 flock out sh -c '"$0" "$@"' "$D" -t $t "${B[@]}" "${SET[@]}" >fl.out 2>fl.err </dev/null
    else
      timeout -k 2 20 $how "$D" -t $t "${B[@]}" "${SET[@]}" >fl.out 2>fl.err </dev/null
    fi
    rc=$?
    [ $rc = 0 ] || fail "$ctx: status $rc: $(tail -c 300 fl.err)"
    [ "$(whose out/o.bam)" = B ] || fail "$ctx: out/o.bam is not the new file"
  done
done
# A run waiting for another's commit says so, and a stop signal ends it at
# once (130, its temporaries removed) while the run it waits for stays
# stopped; a run writing another name into the folder does not wait.
for t in $(case_threads 19 1 8); do
  ctx="a waiting run stopped -t $t"
  rm -rf out && mkdir out
  launch lockB_$t renamed -t $t "${A[@]}" --algo ReadWriter out/o.bam
  if ! wait_stopped $PID; then
    reap $PID
    fail "$ctx: run B ended ($RC) before its first rename"
    continue
  fi
  bpid=$PID
  before=$(ls -A out)
  launch lockC_$t none -t $t "${B[@]}" --algo ReadWriter out/o.bam
  cpid=$PID
  waiting_or_done $cpid "$WORK/lockC_$t.err" || fail "$ctx: run C neither ended nor said it waits"
  kill -INT $cpid
  for _ in $(seq 1 500); do ended $cpid && break; sleep 0.01; done
  ended $cpid || fail "$ctx: run C did not end on SIGINT"
  [ "$(ls -A out)" = "$before" ] || fail "$ctx: run C left $(ls -A out | grep -vxF "$before")"
  timeout -k 2 20 "$D" -t $t "${B[@]}" --algo AlignmentStat out/other.txt >lockD.out 2>lockD.err </dev/null ||
    fail "$ctx: a run writing another name into the folder waited or failed"
  kill -CONT $bpid
  reap $cpid
  [ $RC = 130 ] || fail "$ctx: run C status $RC, not 130"
  reap $bpid
  [ $RC = 0 ] || fail "$ctx: run B status $RC: $(tail -c 300 "$WORK/lockB_$t.err")"
  [ "$(whose out/o.bam)" = A ] || fail "$ctx: out/o.bam is not run B's"
  indexes_ok "$ctx" out
  [ -z "$(leftovers out)$(lock_files out)" ] || fail "$ctx: left $(leftovers out) $(lock_files out)"
done
# A file system without lock support (stop_at.c's nolock): one warning, and
# the commit goes on.
for t in $(one_count 19); do
  ctx="no lock support -t $t"
  fresh
  launch nolock_$t nolock -t $t "${B[@]}" --algo ReadWriter out/o.bam
  reap $PID
  [ $RC = 0 ] || fail "$ctx: status $RC: $(tail -c 300 "$WORK/nolock_$t.err")"
  [ "$(grep -c '^Warning: cannot lock out/o.bam against other runs committing it (.*: No locks available); committing without the lock$' "$WORK/nolock_$t.err")" = 1 ] ||
    fail "$ctx: not one warning: $(grep -i lock "$WORK/nolock_$t.err")"
  [ "$(whose out/o.bam)" = B ] || fail "$ctx: out/o.bam is not the new file"
  [ -z "$(lock_files out)" ] || fail "$ctx: lock files left: $(lock_files out)"
  indexes_ok "$ctx" out
done
# Something other than a lock file at the lock's name (a FIFO, whose open
# would wait for a writer for ever; a folder): one warning saying so, and
# the commit goes on.
for t in $(one_count 19); do
  for kind in fifo folder; do
    ctx="a $kind at the lock's name -t $t"
    fresh
    odd=/tmp/.qvtmp-lock-$(stat -c %D out)-$(printf %x "$(stat -c %i out)")-o.bam
    rm -rf "$odd"
    if [ $kind = fifo ]; then mkfifo "$odd"; else mkdir "$odd"; fi
    timeout 120 "$D" -t $t "${B[@]}" --algo ReadWriter out/o.bam >/dev/null 2>"$WORK/odd_$t.err" </dev/null
    rc=$?
    rm -rf "$odd"
    [ $rc = 0 ] || fail "$ctx: status $rc: $(tail -c 300 "$WORK/odd_$t.err")"
    want="Warning: cannot lock out/o.bam against other runs committing it ($odd: is not a regular file); committing without the lock"
    [ "$(grep -cxF "$want" "$WORK/odd_$t.err")" = 1 ] || fail "$ctx: not one warning: $(grep -i lock "$WORK/odd_$t.err")"
    [ "$(whose out/o.bam)" = B ] || fail "$ctx: out/o.bam is not the new file"
    indexes_ok "$ctx" out
  done
done

# 20. A regular file under /dev/shm (a private tmpfs there) is staged and
# indexed like any other; a run that fails leaves what was there.
if [ -n "$ROOT" ]; then
  for t in $(case_threads 20 1 8); do
    ctx="/dev/shm -t $t"
    rm -rf shm && mkdir shm
    SHMRUN="$D -t $t ${B[*]} --algo Genotyper --emit_mode all /dev/shm/calls.vcf.gz --algo ReadWriter /dev/shm/out.bam" \
      PY=$PY CHECK=$CHECK in_ns '
      mount -t tmpfs none /dev/shm || exit 9
      timeout 120 $SHMRUN >shm/run.out 2>shm/run.err </dev/null
      echo $? >shm/rc
      $PY $CHECK /dev/shm >shm/check 2>&1
      echo $? >>shm/check
      ls -A /dev/shm >shm/ls
      sha1sum /dev/shm/* >shm/before
      (ulimit -f 8 && exec $SHMRUN) >shm/xfsz.out 2>shm/xfsz.err </dev/null
      echo $? >shm/xrc
      sha1sum /dev/shm/* >shm/after
      ls -A /dev/shm >shm/ls2' 2>/dev/null || { fail "$ctx: no tmpfs here"; continue; }
    [ "$(cat shm/rc)" = 0 ] || fail "$ctx: status $(cat shm/rc): $(tail -c 300 shm/run.err)"
    [ "$(tr '\n' ' ' <shm/ls)" = "calls.vcf.gz calls.vcf.gz.tbi out.bam out.bam.bai " ] || fail "$ctx: /dev/shm holds $(cat shm/ls)"
    [ "$(tail -1 shm/check)" = 0 ] || fail "$ctx: $(head -3 shm/check)"
    [ "$(cat shm/xrc)" = 255 ] || fail "$ctx: a run over the file-size limit: status $(cat shm/xrc)"
    cmp -s shm/before shm/after && cmp -s shm/ls shm/ls2 || fail "$ctx: a failed run changed /dev/shm: $(cat shm/ls2)"
  done
else
  skip "regular files under /dev/shm"
fi

# 21. A stream's part files go to the system's temporary folder when the
# run has none: one that cannot take them is refused at set-up, naming it and
# --temp_dir; given --temp_dir, every record comes through.
mkdir -p td
for t in $(case_threads 21 1 8); do
  ctx="TMPDIR missing, /dev/stdout -t $t"
  TMPDIR=$WORK/missing "$D" -t $t "${B[@]}" --algo Genotyper --emit_mode all /dev/stdout >st.out 2>st.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "$ctx: status $rc, not 1"
  grep -F "$WORK/missing" st.err | grep -qF -- "--temp_dir" || fail "$ctx: $(tail -c 300 st.err)"
  grep -q '^sw version' st.err && fail "$ctx: work began before the refusal"
  TMPDIR=$WORK/missing "$D" -t $t "${B[@]}" --temp_dir td --algo Genotyper --emit_mode all /dev/stdout >st.out 2>st.err </dev/null ||
    fail "$ctx, --temp_dir: $(tail -c 300 st.err)"
  [ "$(bcftools view -H st.out | wc -l)" = "$(bcftools view -H gt_ref.vcf.gz | wc -l)" ] ||
    fail "$ctx, --temp_dir: not every record came through"
done

# 22. Names that can never exist are refused at set-up: one longer than the
# file-name limit, a symbolic link loop (the links stay links).
for t in $(one_count 22); do
  rm -rf out && mkdir out
  ln -s l2.vcf.gz out/l1.vcf.gz && ln -s l1.vcf.gz out/l2.vcf.gz
  for row in "out/${long}xxxxxxxxx|File name too long" "out/l1.vcf.gz|Too many levels of symbolic links"; do
    IFS='|' read -r name reason <<<"$row"
    ctx="${name:0:24}... -t $t"
    "$D" -t $t "${B[@]}" --algo Genotyper --emit_mode all "$name" >nm.out 2>nm.err </dev/null
    rc=$?
    [ $rc = 1 ] || fail "$ctx: status $rc, not 1"
    grep -F "$name" nm.err | grep -qF "$reason" || fail "$ctx: $(tail -c 300 nm.err)"
    grep -q '^sw version' nm.err && fail "$ctx: work began before the refusal"
  done
  [ "$(ls -A out | tr '\n' ' ')" = "l1.vcf.gz l2.vcf.gz " ] && [ -L out/l1.vcf.gz ] && [ -L out/l2.vcf.gz ] ||
    fail "impossible names -t $t: out/ now holds $(ls -lA out)"
done

# 24. What a Python script opens under one of its arguments: a file written
# ("w", read back and appended to after), appended to or updated alone, and
# written through io.open, pathlib and an os.PathLike. When the script then
# fails the earlier file stays; when it succeeds the file is the whole result.
cat >stage.py <<'PYEOF'
import io
import os
import pathlib


class Named:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class Algo:
    def __init__(self, ctx, out, how, end):
        self.out, self.how, self.end = out, how, end

    def open(self):
        pass

    def run(self):
        if self.how == "write":
            with open(self.out, "w") as f:
                f.write("new\n")
            with open(self.out) as f:
                seen = f.read()
            if seen != "new\n":
                raise ValueError("read back %r" % seen)
            with open(self.out, "a") as f:
                f.write("more\n")
        elif self.how == "append":
            with open(self.out, "a") as f:
                f.write("added\n")
        elif self.how == "update":
            with open(self.out, "r+") as f:
                f.seek(0, os.SEEK_END)
                f.write("updated\n")
        elif self.how == "io":
            with io.open(self.out, "w") as f:
                f.write("new\n")
        elif self.how == "pathlib":
            pathlib.Path(self.out).write_text("new\n")
        elif self.how == "pathlike":
            with open(Named(self.out), "w") as f:
                f.write("new\n")
        if self.end == "fail":
            raise ValueError("the step fails")

    def close(self):
        pass
PYEOF
# (The interpreter's own allocator keeps blocks the sanitizer's leak check
# cannot see referenced; python_algo.sh runs it the same way.)
export PYTHONMALLOC=malloc
# how | the file after a run that succeeds
PYROWS=(
  'write|new\nmore\n'
  'append|earlier\nadded\n'
  'update|earlier\nupdated\n'
  'io|new\n'
  'pathlib|new\n'
  'pathlike|new\n'
)
for row in "${PYROWS[@]}"; do
  IFS='|' read -r how want <<<"$row"
  for end in fail ok; do
    rm -rf out && mkdir out
    printf 'earlier\n' >out/r.txt
    run py_$how -t 8 --algo Python stage.py Algo ./out/r.txt $how $end
    if [ $end = fail ]; then
      [ $RC = 255 ] || fail "Python $how, failing: status $RC"
      [ "$(cat out/r.txt)" = earlier ] || fail "Python $how, failing: out/r.txt is now '$(head -c 100 out/r.txt)'"
    else
      [ $RC = 0 ] || fail "Python $how: status $RC: $(tail -c 300 "$WORK/py_$how.err")"
      [ "$(cat out/r.txt)" = "$(printf "$want")" ] || fail "Python $how: out/r.txt is '$(head -c 100 out/r.txt)'"
    fi
    [ -z "$(leftovers out)" ] || fail "Python $how $end: left $(leftovers out)"
  done
done
# The script is an input of the run: named as its own output, directly or
# through a link, it is refused and stays as it was.
cp stage.py self.py && ln -sf self.py link.py
for arg in ./self.py link.py; do
  run py_self -t 8 --algo Python self.py Algo $arg write ok
  [ $RC != 0 ] || fail "Python script as its own output $arg: status 0"
  grep -qF "is the same file as" "$WORK/py_self.err" || fail "Python script as its own output $arg: $(tail -c 300 "$WORK/py_self.err")"
  cmp -s self.py stage.py || fail "Python script as its own output $arg: the script was overwritten"
done

# 25. Stale indexes beside every link of a chain (a.bam -> b.bam ->
# ../real/c.bam) go with the data they described; the new index goes beside
# the name given.
for t in $(one_count 25); do
  ctx="a chain of links -t $t"
  rm -rf out real && mkdir out real
  cp A8/out/o.bam real/c.bam && cp A8/out/o.bam.bai real/c.bam.bai && cp A8/out/o.bam.bai out/b.bam.bai
  ln -s b.bam out/a.bam && ln -s ../real/c.bam out/b.bam
  run chain_$t -t $t "${B[@]}" --algo ReadWriter out/a.bam
  [ $RC = 0 ] || fail "$ctx: status $RC: $(tail -c 300 "$WORK/chain_$t.err")"
  [ "$(whose real/c.bam)" = B ] || fail "$ctx: the chain's end was not written"
  [ -L out/a.bam ] && [ -L out/b.bam ] || fail "$ctx: a link was replaced"
  [ -e out/b.bam.bai ] || [ -e real/c.bam.bai ] && fail "$ctx: a stale index stayed: $(ls out real)"
  [ -e out/a.bam.bai ] || fail "$ctx: no index beside the name given"
  indexes_ok "$ctx" out real
done
# 26. An index of the run that cannot be moved aside (bind-mounted from a
# tmpfs) is copied over after its data, so it must be able to follow: with no
# room for it neither file of the group is replaced (255, "Not replaced" for
# both, the earlier pair byte for byte). A data copy failing part way beside
# such an index empties it and names it, as it can no longer be removed.
if [ -n "$ROOT" ]; then
  n=25
  for how in full copyfail; do
    n=$((n + 1))
    for t in $(one_count $n); do
      ctx="an index that cannot follow its data ($how) -t $t"
      fresh
      rm -rf host pair.* && mkdir host
      PAIRRUN="${STOP_ENV[*]} QV_STOP=$how $D -t $t ${WIDE[*]} --algo ReadWriter out/o.bam" HOW=$how PY=$PY CHECK=$CHECK in_ns '
        mount -t tmpfs -o size=16m none host || exit 9
        cp out/o.bam.bai host/
        if [ $HOW = full ]; then
          head -c 64m /dev/zero >host/fill 2>/dev/null
        else
          cp out/o.bam host/ && mount --bind host/o.bam out/o.bam || exit 9
        fi
        mount --bind host/o.bam.bai out/o.bam.bai || exit 9
        timeout 120 $PAIRRUN >pair.out 2>pair.err </dev/null
        echo $? >pair.rc
        cp host/o.bam.bai pair.bai
        $PY $CHECK out >pair.check 2>&1
        echo $? >>pair.check' || { fail "$ctx: no tmpfs or bind mount here"; continue; }
      [ "$(cat pair.rc)" = 255 ] || fail "$ctx: status $(cat pair.rc), not 255: $(tail -c 400 pair.err)"
      if [ $how = full ]; then
        grep -m1 '^Error: ' pair.err | grep -qF "out/o.bam.bai: No space left on device" || fail "$ctx: $(grep -m1 '^Error' pair.err)"
        for o in o.bam o.bam.bai; do
          grep -q "^Not replaced: out/$o (finished file kept as " pair.err || fail "$ctx: out/$o is not named as not replaced: $(tail -c 400 pair.err)"
        done
        cmp -s out/o.bam A8/out/o.bam || fail "$ctx: the earlier data changed"
        cmp -s pair.bai A8/out/o.bam.bai || fail "$ctx: the earlier index changed"
        [ "$(tail -1 pair.check)" = 0 ] || fail "$ctx: $(head -3 pair.check)"
      else
        grep -q '^Damaged: out/o.bam ' pair.err || fail "$ctx: the data is not named as damaged: $(tail -c 400 pair.err)"
        grep -qxF "Emptied: out/o.bam.bai (an index of the earlier out/o.bam; it cannot be removed)" pair.err ||
          fail "$ctx: the index left beside the damaged data is not named: $(tail -c 400 pair.err)"
        [ -e pair.bai ] && [ ! -s pair.bai ] || fail "$ctx: the earlier index stayed beside the damaged data"
      fi
      rm -f $(sed -n 's/^[A-Za-z ]*: out\/[^ ]* (.* kept as \(.*\))$/\1/p' pair.err)
    done
  done
else
  skip "the index that cannot follow its data"
fi

# 27. Free space where nothing can be reserved. On a 1-kB-block ext2 (no
# fallocate) the new file needs an indirect block per 256 kB besides its
# data: with the data's need and a few kB more free the copy into a bound
# file is refused before it starts, the earlier file intact; with enough it
# is replaced whole. Never "Damaged". On ramfs, which counts no blocks at all,
# the copy simply runs.
# The new file each run over the whole sample writes, made once per thread
# count by the same command line (its header carries it): its length is what
# a copy needs. The copies run at 8 threads alone, so it is made once: the
# copy is the commit's, the same at any count.
wide() {
  [ -s wide$1/out/o.bam ] && return
  mkdir -p wide$1/out
  (cd wide$1 && "$D" -t $1 "${WIDE[@]}" --algo ReadWriter out/o.bam) >wide.err 2>&1 || fail "the wide run -t $1: $(tail -3 wide.err)"
}
if [ -n "$ROOT" ] && losetup -f >/dev/null 2>&1 && command -v mkfs.ext2 >/dev/null; then
  for extra in 1 6 64; do
    for t in 8; do
      ctx="ext2 with the need + $extra kB free -t $t"
      wide $t
      len=$(stat -c %s wide$t/out/o.bam)
      [ "$len" -ge 8000000 ] || fail "$ctx: the wide run wrote only $len bytes"
      fresh
      rm -rf host ext2.* && mkdir host
      truncate -s $(((len / 1048576 + 5) * 1048576)) ext2.img && mkfs.ext2 -q -F -b 1024 -m 0 ext2.img || { fail "$ctx: mkfs"; continue; }
      EXTRUN="$D -t $t ${WIDE[*]} --algo ReadWriter out/o.bam" LEN=$len EXTRA=$extra PY=$PY FILL=$HERE/fill_free.py in_ns '
        loop=$(losetup -f --show ext2.img) || exit 9
        trap "umount -l out/o.bam host 2>/dev/null; losetup -d $loop" EXIT
        mount -t ext2 $loop host || exit 9
        cp out/o.bam host/
        held=$(( $(stat -c %b host/o.bam) * $(stat -c %B host/o.bam) ))
        $PY $FILL host $((LEN - held + EXTRA * 1024)) >ext2.free || exit 8
        mount --bind host/o.bam out/o.bam || exit 9
        timeout 120 $EXTRUN >ext2.out 2>ext2.err </dev/null
        echo $? >ext2.rc
        sha1sum <host/o.bam >ext2.sum'
      case $? in
        0) ;;
        8) fail "$ctx: the file system could not be filled to the amount ($(cat ext2.free))"; continue ;;
        *) fail "$ctx: no loop device or bind mount here"; continue ;;
      esac
      grep -q '^Damaged: ' ext2.err && fail "$ctx: a copy that could not finish was started: $(tail -c 400 ext2.err)"
      if [ "$(cat ext2.rc)" = 0 ]; then
        [ "$(cat ext2.sum)" = "$(sha1sum <wide$t/out/o.bam)" ] || fail "$ctx: replaced, but not by the whole new file"
      else
        [ "$(cat ext2.rc)" = 255 ] || fail "$ctx: status $(cat ext2.rc): $(tail -c 400 ext2.err)"
        grep -m1 '^Error: ' ext2.err | grep -qF "out/o.bam: No space left on device" || fail "$ctx: $(grep -m1 '^Error' ext2.err)"
        [ "$(cat ext2.sum)" = "$(sha1sum <A8/out/o.bam)" ] || fail "$ctx: refused, but the earlier file changed"
        rm -f $(sed -n 's/^Not replaced: .* (finished file kept as \(.*\))$/\1/p' ext2.err)
      fi
      # Enough room is replaced whole.
      [ $extra -lt 64 ] || [ "$(cat ext2.rc)" = 0 ] || fail "$ctx: refused with room enough: $(tail -c 400 ext2.err)"
    done
  done
  rm -f ext2.img
  for t in 8; do
    ctx="a copy onto ramfs -t $t"
    wide $t
    fresh
    rm -rf host ramfs.* && mkdir host
    RAMRUN="$D -t $t ${WIDE[*]} --algo ReadWriter out/o.bam" in_ns '
      mount -t ramfs none host || exit 9
      cp out/o.bam host/
      mount --bind host/o.bam out/o.bam || exit 9
      timeout 120 $RAMRUN >ramfs.out 2>ramfs.err </dev/null
      echo $? >ramfs.rc
      cp host/o.bam ramfs.bam' || { fail "$ctx: no ramfs or bind mount here"; continue; }
    [ "$(cat ramfs.rc)" = 0 ] || fail "$ctx: status $(cat ramfs.rc): $(tail -c 400 ramfs.err)"
    cmp -s ramfs.bam wide$t/out/o.bam || fail "$ctx: the bound file does not hold the new data"
  done
else
  [ -n "$ROOT" ] && echo "note: the copy onto ext2 and ramfs skipped: no loop device or mkfs.ext2 here" >&2
  [ -n "$ROOT" ] || skip "the copy onto ext2 and ramfs"
fi

# 28. Another process truncating the bound file while the copy into it is
# under way (the run held at its first write): the file is neither the
# earlier one nor the new one, so it is "Damaged", never "Replaced".
if [ -n "$ROOT" ]; then
  export -f wait_stopped
  for t in $(one_count 31); do
    ctx="a file truncated during the copy -t $t"
    fresh
    rm -rf host trunc.* && mkdir host
    # A longer earlier file than the new one: a truncation shows in its length.
    cp "$IN" host/o.bam
    TRUNCRUN="${STOP_ENV[*]} QV_STOP=copy $D -t $t ${B[*]} --algo ReadWriter out/o.bam" in_ns '
      mount --bind host/o.bam out/o.bam || exit 9
      $TRUNCRUN >trunc.out 2>trunc.err </dev/null &
      pid=$!
      if wait_stopped $pid; then
        truncate -s 0 host/o.bam && echo truncated >trunc.done
        kill -CONT $pid
      fi
      wait $pid
      echo $? >trunc.rc' || { fail "$ctx: no bind mount here"; continue; }
    [ -e trunc.done ] || fail "$ctx: the run was not held at its copy (status $(cat trunc.rc))"
    [ "$(cat trunc.rc)" = 255 ] || fail "$ctx: status $(cat trunc.rc), not 255: $(tail -c 400 trunc.err)"
    grep -m1 '^Error: ' trunc.err | grep -qF "out/o.bam: another process changed its length during the copy" ||
      fail "$ctx: $(grep -m1 '^Error' trunc.err)"
    kept=$(sed -n 's/^Damaged: out\/o\.bam (partly overwritten; the finished file is kept as \(.*\))$/\1/p' trunc.err)
    [ -n "$kept" ] && [ "$(whose "$kept")" = B ] || fail "$ctx: not reported as damaged with the finished file: $(tail -c 400 trunc.err)"
    grep -q '^Replaced: out/o.bam$' trunc.err && fail "$ctx: reported as replaced"
    indexes_ok "$ctx" out
    rm -f "$kept"
  done
else
  skip "the file truncated during the copy"
fi

# 29. A second stop signal during the commit is held, not obeyed: the first
# says at once what the run waits for, the second (Ctrl-C pressed again)
# ends nothing part way, and the run ends by the first once every output is
# in place. The gate holds the run at its point while it takes the first
# signal, so the second comes after it (two signals sent to a stopped run
# would merge into one).
# alive PID: true while PID runs or is stopped (not yet ended).
alive() { case $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) in "" | Z | X) return 1 ;; esac; }
# twice CTX ERR LINE: the run $PID stopped at its point, its gate closed:
# SIGINT; LINE expected on ERR while the point is held; SIGINT again, which
# must stay pending; then the gate opens and the run is reaped (RC).
twice() {
  local ctx=$1 err=$2 line=$3 seen="" pend end=$((SECONDS + 30))
  kill -INT $PID
  kill -CONT $PID
  # The line comes at once; without it the run is held at the gate for good,
  # so the look gives up after a while.
  while [ $SECONDS -lt $end ]; do
    grep -qxF "$line" "$err" && seen=1 && break
    alive $PID || break
    sleep 0.01
  done
  [ -n "$seen" ] || fail "$ctx: no \"$line\" once the first signal came: $(tail -c 300 "$err")"
  kill -INT $PID 2>/dev/null
  pend=$(awk '/^ShdPnd:/ {print $2}' "/proc/$PID/status" 2>/dev/null)
  [ -n "$pend" ] && (((16#$pend & 2) != 0)) || fail "$ctx: the second SIGINT was not held"
  touch gate
  reap $PID
  [ $RC = 130 ] || fail "$ctx: status $RC, not 130 (the first signal's): $(tail -c 300 "$err")"
  [ -z "$(leftovers out)" ] || fail "$ctx: left $(leftovers out)"
  lock_files out | xargs -r rm -f
}
# signalled SIG: sends SIG to the run $PID held at its point and lets it go
# on to its gate, then waits (30 s at most) for the stop line on $err.
signalled() {
  local end=$((SECONDS + 30))
  kill -s "$1" $PID
  kill -CONT $PID
  while [ $SECONDS -lt $end ] && alive $PID && ! grep -qxF "Stopping once the outputs are in place" "$err"; do sleep 0.01; done
}
# held NAME POINT WHAT DRIVER-ARGS...: launches the run behind a closed gate
# (its stderr in $err) and waits for it to stop at POINT; a run that ends
# before it fails "$ctx" (it never reached WHAT) and gives 1.
held() {
  local name=$1 point=$2 what=$3
  shift 3
  rm -f gate
  GATE=$WORK/gate launch "$name" "$point" "$@"
  err=$WORK/$name.err
  wait_stopped $PID && return 0
  touch gate
  reap $PID
  fail "$ctx: the run ended ($RC) before $what: $(tail -c 300 "$err")"
  return 1
}
# The copy into a bound o.bam held at its first write.
if [ -n "$ROOT" ]; then
  for t in $(case_threads 33 1 8); do
    ctx="two signals during the copy into a bound file -t $t"
    fresh
    rm -rf host && mkdir host
    cp out/o.bam host/
    BIND=host/o.bam:out/o.bam held held_copy_$t copy "its copy" -t $t "${B[@]}" \
      --algo ReadWriter out/o.bam --algo AlignmentStat out/a.txt || continue
    twice "$ctx" "$err" "Stopping once the outputs are in place (copying out/o.bam)"
    [ -z "$(leftovers host)" ] || fail "$ctx: left $(leftovers host)"
    samtools quickcheck host/o.bam && [ "$(whose host/o.bam)" = B ] || fail "$ctx: the bound o.bam is not the new file"
    [ "$(whose out/a.txt)" = B ] || fail "$ctx: out/a.txt is not the new file"
    line=$(grep '^Outputs already in place: ' "$err")
    for o in o.bam o.bam.bai a.txt; do
      [[ "$line, " == *" out/$o, "* ]] || fail "$ctx: the message does not name out/$o: $(tail -c 300 "$err")"
    done
    # What the run saw at out/o.bam (the mount is gone with it), beside the
    # index it put there.
    [ -e out/o.bam.bai ] || fail "$ctx: o.bam has no index"
    cp host/o.bam out/o.bam
    indexes_ok "$ctx" out
  done
else
  skip "two signals during the copy into a bound file"
fi
# The renames held after the first, over run A's outputs and their indexes.
for t in $(case_threads 34 1 8); do
  ctx="two signals after the first rename -t $t"
  fresh
  held held_ren_$t renamed "its first rename" -t $t "${B[@]}" "${SET[@]}" || continue
  twice "$ctx" "$err" "Stopping once the outputs are in place"
  line=$(grep '^Outputs already in place: ' "$err")
  for o in o.bam o.bam.bai o.vcf.gz o.vcf.gz.tbi a.txt; do
    [[ "$line, " == *" out/$o, "* ]] || fail "$ctx: the message does not name out/$o: $(tail -c 300 "$err")"
  done
  for o in o.bam o.vcf.gz a.txt; do
    [ "$(whose out/$o)" = B ] || fail "$ctx: out/$o is not the new file"
  done
  [ -e out/o.bam.bai ] && [ -e out/o.vcf.gz.tbi ] || fail "$ctx: an index is missing: $(ls out)"
  indexes_ok "$ctx" out
done
# A commit that fails after the signal came still says what it replaced and
# where the finished file is kept (the stop path must not end the run before
# the report is out), and ends by the signal.
for t in $(case_threads 35 1 8); do
  ctx="a commit failing after a stop signal -t $t"
  fresh
  held held_fail_$t renamed "its first rename" -t $t "${B[@]}" "${SET[@]}" || continue
  # A later output's name now holds a folder: its rename fails.
  rm -f out/a.txt && mkdir -p out/a.txt/x
  signalled INT
  touch gate
  reap $PID
  [ $RC = 130 ] || fail "$ctx: status $RC, not 130: $(tail -c 300 "$err")"
  grep -q "Failed to write output file out/a.txt: " "$err" || fail "$ctx: no report of the failure: $(tail -c 400 "$err")"
  grep -qx "Replaced: out/o.bam" "$err" || fail "$ctx: out/o.bam is not named as replaced: $(tail -c 400 "$err")"
  kept=$(sed -n 's/^Not replaced: out\/a\.txt (finished file kept as \(.*\))$/\1/p' "$err")
  [ -n "$kept" ] && [ -s "$kept" ] || fail "$ctx: the finished out/a.txt is not named as kept: $(tail -c 400 "$err")"
  rm -rf out/a.txt "$kept"
  indexes_ok "$ctx" out
done
# The same with the signal taken at the first rename, before anything is in
# place (the first output's name then holds a folder): the run ends by each
# signal, with the report once and the stop line once.
n=35
for sig in INT TERM; do
  n=$((n + 1))
  for t in $(case_threads $n 1 8); do
    ctx="SIG$sig at the first rename, then a commit failure -t $t"
    fresh
    held held_first_$t rename "its first rename" -t $t "${B[@]}" "${SET[@]}" || continue
    mv out/o.bam moved_o.bam && mkdir -p out/o.bam/x
    signalled $sig
    touch gate
    reap $PID
    [ $RC = $((128 + $(kill -l $sig))) ] || fail "$ctx: status $RC: $(tail -c 300 "$err")"
    [ "$(grep -c "Failed to write output file out/o.bam: " "$err")" = 1 ] &&
      [ "$(grep -cxF "Stopping once the outputs are in place" "$err")" = 1 ] ||
      fail "$ctx: the report or the stop line not once: $(tail -c 400 "$err")"
    for o in o.bam o.vcf.gz a.txt; do
      grep -q "^Not replaced: out/$o (finished file kept as " "$err" || fail "$ctx: out/$o is not named as not replaced"
    done
    rm -rf out/o.bam && mv moved_o.bam out/o.bam
    rm -f $(sed -n 's/^Not replaced: .* (finished file kept as \(.*\))$/\1/p' "$err")
    for f in o.bam o.bam.bai o.vcf.gz o.vcf.gz.tbi a.txt; do cmp -s out/$f A8/out/$f || fail "$ctx: out/$f changed"; done
    lock_files out | xargs -r rm -f
  done
done

# 30. An index whose new file cannot be put in place once its data is (a
# folder now at its name): its earlier file went with the earlier data, so
# it is named as removed, with where the new one is kept, never as "not
# replaced" (which says the name still holds what it held).
for t in $(one_count 38); do
  ctx="an index failing after its data -t $t"
  fresh
  launch idx_$t renamed -t $t "${B[@]}" --algo ReadWriter out/o.bam
  if ! wait_stopped $PID; then
    reap $PID
    fail "$ctx: the run ended ($RC) before its first rename"
    continue
  fi
  [ -e out/o.bam.bai ] && fail "$ctx: the earlier index is still at its name after the data went in"
  mkdir -p out/o.bam.bai/x
  kill -CONT $PID
  reap $PID
  err=$WORK/idx_$t.err
  [ $RC = 255 ] || fail "$ctx: status $RC, not 255: $(tail -c 300 "$err")"
  grep -qxF "Replaced: out/o.bam" "$err" && grep -qxF "Removed: out/o.bam.bai (an index of the earlier out/o.bam)" "$err" ||
    fail "$ctx: the data or the removed index not named: $(tail -c 400 "$err")"
  grep -q "^Not replaced: out/o.bam.bai" "$err" && fail "$ctx: the removed index is said to be not replaced"
  kept=$(sed -n 's/^Not put in place: out\/o\.bam\.bai (finished file kept as \(.*\))$/\1/p' "$err")
  [ -n "$kept" ] && [ -s "$kept" ] || fail "$ctx: where the new index is kept is not said: $(tail -c 400 "$err")"
  rm -rf out/o.bam.bai && mv "$kept" out/o.bam.bai
  indexes_ok "$ctx" out
done

# 31. Another process changing the bound file where no look at its length
# can see it: truncated while the run is held between two writes of the copy
# (the next write gives it the length the copy expects) or after the last
# one (the final ftruncate does). Below the earlier length (an earlier file
# longer than what was copied so far), below the bytes written, after the
# last write: "Damaged", never 0; the finished file kept whole. A copy left
# alone replaces the file, and leaves its index no older than it (the index
# made an hour older here, as an index written long before the commit is):
# readers would warn.
if [ -n "$ROOT" ]; then
  t=8
  wide $t
  for row in "below the earlier length|long|copy|2" "below the bytes written|short|copy|2" \
    "after the last write|short|copyend|0" "left alone|short|copy|2"; do
    IFS='|' read -r what earlier point writes <<<"$row"
    ctx="a copy changed by another process, $what"
    fresh
    rm -rf host && mkdir host
    if [ $earlier = long ]; then head -c 3000000 "$IN" >host/o.bam; else cp out/o.bam host/; fi
    QV_STOP_WRITES=$writes BIND=host/o.bam:out/o.bam launch seen_$t $point -t $t "${WIDE[@]}" --algo ReadWriter out/o.bam
    if ! wait_stopped $PID; then
      reap $PID
      fail "$ctx: the run ended ($RC) before it was held: $(tail -c 300 "$WORK/seen_$t.err")"
      continue
    fi
    if [ "$what" = "left alone" ]; then
      idx=$(find out -name '.qvtmp-*o.bam.bai' ! -name '.qvtmp-old-*')
      [ -n "$idx" ] && touch -d '-1 hour' "$idx" || fail "$ctx: no index written before the commit: $(ls -A out)"
    else
      truncate -s 100000 host/o.bam
    fi
    kill -CONT $PID
    reap $PID
    err=$WORK/seen_$t.err
    if [ "$what" = "left alone" ]; then
      [ -z "$(leftovers out host)" ] || fail "$ctx: left $(leftovers out host)"
      [ $RC = 0 ] || fail "$ctx: status $RC: $(tail -c 400 "$err")"
      cmp -s host/o.bam wide$t/out/o.bam || fail "$ctx: the bound file does not hold the new data"
      # What the run saw at out/o.bam, with its times.
      cp -p host/o.bam out/o.bam
      samtools view out/o.bam chr3 2>&1 >/dev/null | grep -F "older than" && fail "$ctx: the index is older than its data"
      indexes_ok "$ctx" out
      continue
    fi
    [ $RC = 255 ] || fail "$ctx: status $RC, not 255: $(tail -c 400 "$err")"
    grep -m1 '^Error: ' "$err" | grep -qF "out/o.bam: another process changed it during the copy" ||
      fail "$ctx: $(grep -m1 '^Error' "$err")"
    kept=$(sed -n 's/^Damaged: out\/o\.bam (partly overwritten; the finished file is kept as \(.*\))$/\1/p' "$err")
    [ -n "$kept" ] && cmp -s "$kept" wide$t/out/o.bam || fail "$ctx: not reported as damaged with the finished file: $(tail -c 400 "$err")"
    grep -q '^Replaced: out/o.bam$' "$err" && fail "$ctx: reported as replaced"
    [ -e out/o.bam.bai ] && fail "$ctx: an index stayed beside the damaged file"
    rm -f $(sed -n 's/^[A-Za-z ]*: out\/[^ ]* (.* kept as \(.*\))$/\1/p' "$err")
    [ -z "$(leftovers out host)" ] || fail "$ctx: left $(leftovers out host)"
  done
else
  skip "the copy changed by another process"
fi


# 32. Outputs are compared as the files they will be: a dangling link makes
# the name it points to, so an output through it (or through a chain of two
# links ending there) and an output at that name are one file, refused at
# set-up with both named, whichever comes first.
for pair in "x.txt l.txt" "x.txt m.txt" "m.txt x.txt" "l.txt m.txt"; do
  read -r first second <<<"$pair"
  rm -rf out && mkdir out
  ln -s x.txt out/l.txt && ln -s l.txt out/m.txt
  ctx="outputs out/$first and out/$second"
  "$D" -t 8 "${B[@]}" --algo AlignmentStat out/$first --algo QualDistribution out/$second >dl.out 2>dl.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "$ctx: status $rc, not 1"
  grep -qxF "Error: QualDistribution: output file out/$second is the same file as out/$first" dl.err ||
    fail "$ctx: $(tail -c 300 dl.err)"
  grep -q '^sw version' dl.err && fail "$ctx: work began before the refusal"
  [ "$(ls -A out | tr '\n' ' ')" = "l.txt m.txt " ] || fail "$ctx: out/ now holds $(ls -A out)"
done

# 33. A full disk while a run writes its outputs' temporaries (shard parts, a
# sorter's chunks, sorted chunks and group files, intermediates named from
# the output and theirs): 255, and every message names the output the user
# asked for, with the algorithm and the reason, never a temporary; nothing
# is left. The output lies on a small tmpfs, at sizes that fill it in
# different phases of the run.
if [ -n "$ROOT" ]; then
  $PY "$HERE/dedup_fixture.py" in/pairs.bam in/pairs.truth 11 >/dev/null || fail "the paired reads fixture"
  for row in "LocusCollector|-i in/pairs.bam --algo LocusCollector --fun score_info|loci.txt.gz|16 48 64 80" \
    "Pelwick|-i $IN --algo Pelwick --tumor_sample sample1|pw.vcf.gz|16 64 96 128"; do
    IFS='|' read -r algo words out sizes <<<"$row"
    for kb in $sizes; do
      ctx="$algo on a full disk of $kb kB"
      rm -rf full fulldisk.* && mkdir full
      FULLRUN="$D -t 8 -r $REF $words full/$out" KB=$kb in_ns '
        mount -t tmpfs -o size=${KB}k none full || exit 9
        timeout 120 $FULLRUN >fulldisk.out 2>fulldisk.err </dev/null
        echo $? >fulldisk.rc
        ls -A full >fulldisk.left' || { fail "$ctx: no tmpfs here"; continue; }
      [ "$(cat fulldisk.rc)" = 255 ] || fail "$ctx: status $(cat fulldisk.rc), not 255: $(tail -c 300 fulldisk.err)"
      grep -m1 '^Error: ' fulldisk.err | grep "$algo" | grep -qF "full/$out" || fail "$ctx: $(grep -m1 '^Error' fulldisk.err)"
      grep -F "full/$out" fulldisk.err | grep -qF "No space left on device" || fail "$ctx: no reason: $(tail -c 300 fulldisk.err)"
      grep -F qvtmp fulldisk.err && fail "$ctx: a message names a temporary"
      [ -s fulldisk.left ] && fail "$ctx: left $(cat fulldisk.left)"
    done
  done
else
  skip "the full disk under a run's temporaries"
fi

# 34. A direct output whose writes fail: standard output a pipe whose read
# end was closed before the run started, with SIGPIPE at its default action
# and ignored (the run must not depend on what it inherits), and /dev/full.
# The run ends with 255 and one line naming the write failure; it removes
# every part file it made in $TMPDIR (a sharded stream's parts go there) and
# puts no output in place: the run's other output, over an earlier file,
# keeps that file as it was.
closed_stdout() {
  "$PY" -c '
import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_IGN if sys.argv[1] == "ignored" else signal.SIG_DFL)
r, w = os.pipe()
os.close(r)
os.dup2(w, 1)
os.close(w)
os.execv(sys.argv[2], sys.argv[2:])' "$@"
}
for t in 1 8; do
  for row in "closed|default|--algo Genotyper --emit_mode all -|Genotyper: Failed to write to file -, Broken pipe" \
    "closed|ignored|--algo Genotyper --emit_mode all -|Genotyper: Failed to write to file -, Broken pipe" \
    "closed|default|--algo ReadWriter /dev/stdout|Failed to write to file /dev/stdout, Broken pipe" \
    "closed|ignored|--algo ReadWriter /dev/stdout|Failed to write to file /dev/stdout, Broken pipe" \
    "full|-|--algo ReadWriter /dev/full|Failed to write to file /dev/full, No space left on device"; do
    IFS='|' read -r how pipe words line <<<"$row"
    ctx="$words -t $t"
    [ "$how" = closed ] && ctx+=", standard output closed, SIGPIPE $pipe"
    fresh
    before=$(sha1sum out/a.txt)
    rm -rf stream_tmp && mkdir stream_tmp
    if [ "$how" = closed ]; then
      TMPDIR=$WORK/stream_tmp closed_stdout "$pipe" "$D" -t $t "${B[@]}" $words --algo AlignmentStat out/a.txt \
        2>stream.err </dev/null
    else
      TMPDIR=$WORK/stream_tmp "$D" -t $t "${B[@]}" $words --algo AlignmentStat out/a.txt >stream.out 2>stream.err </dev/null
    fi
    rc=$?
    [ $rc = 255 ] || fail "$ctx: status $rc, not 255: $(tail -c 300 stream.err)"
    [ "$(grep '^Error: ' stream.err)" = "Error: $line" ] || fail "$ctx: $(grep -A1 '^Error: ' stream.err | head -c 300)"
    [ -z "$(ls -A stream_tmp)" ] || fail "$ctx: left in \$TMPDIR: $(ls -A stream_tmp | head -5 | tr '\n' ' ')"
    [ "$(sha1sum out/a.txt)" = "$before" ] || fail "$ctx: the other output was put in place"
    [ -z "$(leftovers out)" ] || fail "$ctx: left $(leftovers out)"
  done
done
# A sharded table on "-" (each shard's rows kept in a part file in $TMPDIR,
# then appended to the stream): the failure names "-", never that part file;
# the run's VCF is not put in place. A region whose rows outgrow the stream's
# buffer, so that the write of a part fails, not only the last flush.
for row in "DAzideduvedu|--area_info" "RAvov|--call_stats_out"; do
  IFS='|' read -r algo opt <<<"$row"
  ctx="$algo $opt - into a closed pipe"
  rm -rf stream_tmp out/t.vcf.gz* && mkdir stream_tmp
  TMPDIR=$WORK/stream_tmp closed_stdout default "$D" -t 8 -r "$REF" -i "$IN" --interval chr1:1-300000 \
    --algo "$algo" --tumor_sample sample1 "$opt" - out/t.vcf.gz 2>stream.err </dev/null
  rc=$?
  [ $rc = 255 ] || fail "$ctx: status $rc, not 255: $(tail -c 300 stream.err)"
  [ "$(grep '^Error: ' stream.err)" = "Error: $algo: Failed to write to file -: Broken pipe" ] ||
    fail "$ctx: $(grep -A1 '^Error: ' stream.err | head -c 300)"
  [ -z "$(ls -A stream_tmp)" ] || fail "$ctx: left in \$TMPDIR: $(ls -A stream_tmp | head -5 | tr '\n' ' ')"
  [ -e out/t.vcf.gz ] && fail "$ctx: the VCF was put in place"
  [ -z "$(leftovers out)" ] || fail "$ctx: left $(leftovers out)"
done
finish
