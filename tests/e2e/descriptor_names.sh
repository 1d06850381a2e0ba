#!/usr/bin/env bash
# The descriptor names ("-", /dev/stdout, /dev/stderr, /dev/fd/N,
# /proc/self/fd/N) in every spelling the system reads as one of them:
#   1. an output that names several files (a prefix) is refused at set-up
#      with any of them, naming the name given, or with a device or anything
#      else in /dev itself or /proc, naming that folder, once: nothing is
#      made here or in /dev;
#   2. an output given as another spelling of /dev/stdout is written through
#      the driver's own descriptor: `>>` keeps the log's earlier line;
#   3. /dev/fd/N whose N was not open when the run started is refused at
#      set-up (by then N is one of the driver's own files); one the shell
#      opened for the run is written.
# As root every row runs in a private mount namespace over a copy of /dev,
# so a fault that makes files in /dev changes nothing of the machine's; a
# plain user cannot make files there.
set -u
. "$(dirname "$0")/e2e_lib.sh"
if ! private_mounts "$@" && [ "$(id -u)" = 0 ]; then
  echo "note: no private mount namespace here: the rows that could make files in /dev are skipped" >&2
  NO_DEV_ROWS=1
fi
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
e2e_init descnames "$D"
REF=$DATA/ref.fa IN=$DATA/reads.bam C3=$DATA/calls3.vcf.gz
for f in "$REF" "$IN" "$C3"; do [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }; done
export TMPDIR=$WORK/tmp
mkdir -p "$TMPDIR"
cd "$WORK" || exit 1
if [ -n "$PRIVATE_NS" ]; then
  # The copy is what this namespace sees as /dev; the machine's stays as it is.
  mkdir devcopy && mount -t tmpfs -o mode=755 qvdev devcopy && cp -a /dev/. devcopy/ &&
    mount --bind devcopy /dev || { echo "cannot make a private /dev" >&2; exit 1; }
  # The namespace holds the mounts until it ends: let go of them first.
  trap 'umount /dev; umount "$WORK/devcopy"; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
fi

# 1. Prefix outputs. TNsv names its evidence files after the prefix unless
# both are given; CNV's calling and TNcnv their tables.
mkdir -p in prefix
printf 'chr3\t1000\t2000\tt1\nchr3\t5000\t6000\tt2\n' >in/targets.bed
printf 'contig\tstart\tstop\tname\tT\tN\nchr3\t1001\t2000\tt1\t0.5\t-0.5\n' >in/tn.tsv
if [ -z "${NO_DEV_ROWS:-}" ]; then
  cd prefix || exit 1
  ls -A /dev >../dev.before
  # Every prefix algorithm with a name of each kind (a descriptor name, a
  # device, another spelling); the other spellings with one of them.
  every=("--algo CoverageMetrics" "--algo CollectVCMetrics -d $C3 -v $C3"
    "--algo TNsv --tumor_sample sample1" "--algo TNsv --tumor_sample sample1 --data_tmp_output d.vcf.gz"
    "--algo TNsv --tumor_sample sample1 --mate_tmp_output m.vcf.gz"
    "--algo CNV --target $WORK/in/targets.bed --pon $WORK/none.h5"
    "--algo TNcnv --tumor_sample T --normal_sample N --tan_normal ../in/tn.tsv --cnv ../in/tn.tsv")
  for name in - /dev/null /dev//stdout /dev/stdout /proc/self/fd/1 /dev/./stdout /dev/stdout/ \
    /proc/thread-self/fd/1 /dev/fd/../stdout /dev/full; do
    case $name in
      - | /dev/null | /dev//stdout) algos=("${every[@]}") ;;
      *) algos=("--algo CoverageMetrics") ;;
    esac
    for words in "${algos[@]}"; do
      ctx="$words $name"
      # shellcheck disable=SC2086
      "$D" -t 8 -r "$REF" -i "$IN" --interval chr3 $words $name >p.out 2>p.err </dev/null
      rc=$?
      [ $rc = 1 ] || fail "$ctx: status $rc, not 1"
      # A descriptor name is one file; a name in /dev itself or in /proc is
      # refused naming that folder.
      case $name in
        /dev/null | /dev/full) want="no file of the run is made in /dev (give a prefix in a folder of your own)" ;;
        /dev/fd/../stdout) want="no file of the run is made under /proc (give a prefix in a folder of your own)" ;;
        *) want="needs a file name prefix, not \"$name\"" ;;
      esac
      grep -qF "$want" p.err || fail "$ctx: $(tail -c 300 p.err)"
      [ "$(grep -cF "$want" p.err)" = 1 ] || fail "$ctx: the refusal is printed more than once: $(tail -c 300 p.err)"
      grep -q '^sw version' p.err && fail "$ctx: work began before the refusal"
      [ "$(ls -A | tr '\n' ' ')" = "p.err p.out " ] || fail "$ctx: files made: $(ls -A)"
      made=$(ls -A /dev | comm -13 ../dev.before -)
      if [ -n "$made" ]; then
        fail "$ctx: made in /dev: $(echo $made)"
        for f in $made; do [ -f "/dev/$f" ] && rm -f "/dev/$f"; done
      fi
    done
  done
  # A folder of files under /dev (/dev/shm here) is a folder like any other.
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    shm=$(mktemp -d /dev/shm/qv_descnames_XXXXXX)
    "$D" -t 2 -r "$REF" -i "$IN" --interval chr3:1-20000 --algo CoverageMetrics "$shm/cov" >p.out 2>p.err </dev/null ||
      fail "prefix in /dev/shm: $(tail -c 300 p.err)"
    [ -s "$shm/cov.sample_summary" ] || fail "prefix in /dev/shm: no summary: $(ls "$shm")"
    rm -rf "$shm"
  fi
  cd "$WORK" || exit 1
fi

# 2. Other spellings of standard output as a plain output: written through
# the driver's descriptor, so `>>` appends (a new open of the name would
# replace the log). /proc/<pid>/fd/1 is the driver's own pid: exec keeps it.
for name in /dev//stdout /dev/./stdout /proc/thread-self/fd/1 PID; do
  echo earlier >log.txt
  if [ "$name" = PID ]; then
    bash -c 'exec "$0" -t 2 -r "$1" -i "$2" --interval chr3:1-20000 --algo AlignmentStat /proc/$$/fd/1' \
      "$D" "$REF" "$IN" >>log.txt 2>s.err </dev/null
  else
    "$D" -t 2 -r "$REF" -i "$IN" --interval chr3:1-20000 --algo AlignmentStat "$name" >>log.txt 2>s.err </dev/null
  fi
  rc=$?
  [ $rc = 0 ] || fail "AlignmentStat $name >> log: status $rc: $(tail -c 300 s.err)"
  [ "$(head -1 log.txt)" = earlier ] || fail "AlignmentStat $name >> log: the earlier line is gone"
  [ "$(wc -l <log.txt)" -gt 2 ] || fail "AlignmentStat $name >> log: no metrics appended"
  [ -z "$(find . "$TMPDIR" -name '.qvtmp-*')" ] || fail "AlignmentStat $name: left $(find . "$TMPDIR" -name '.qvtmp-*')"
done

# 3. A descriptor not open when the run started: refused at set-up, before
# any work, nothing written; one the shell opened for the run is written.
mkdir -p fd && cd fd || exit 1
for n in 5 9; do
  for name in /dev/fd/$n /proc/self/fd/$n; do
    ctx="ReadWriter $name, $n closed"
    eval "\"\$D\" -t 4 -r \"\$REF\" -i \"\$IN\" --interval chr3 --algo ReadWriter a.bam --algo ReadWriter $name \
      >f.out 2>f.err </dev/null $n>&-"
    rc=$?
    [ $rc = 1 ] || fail "$ctx: status $rc, not 1"
    grep -qF "cannot write output $name: descriptor $n was not open when the run started" f.err ||
      fail "$ctx: $(tail -c 300 f.err)"
    grep -q '^sw version' f.err && fail "$ctx: work began before the refusal"
    [ "$(ls -A | tr '\n' ' ')" = "f.err f.out " ] || fail "$ctx: files made: $(ls -A)"
  done
done
"$D" -t 4 -r "$REF" -i "$IN" --interval chr3 --algo ReadWriter a.bam --algo ReadWriter /dev/fd/3 \
  >f.out 2>f.err </dev/null 3>b.bam
rc=$?
[ $rc = 0 ] || fail "ReadWriter /dev/fd/3 3>b.bam: status $rc: $(tail -c 300 f.err)"
samtools quickcheck a.bam b.bam || fail "ReadWriter /dev/fd/3 3>b.bam: a damaged BAM"
[ "$(samtools view -c a.bam)" = "$(samtools view -c b.bam)" ] || fail "ReadWriter /dev/fd/3 3>b.bam: other reads"
# Standard output closed at the start is refused as well.
"$D" -t 2 -r "$REF" -i "$IN" --interval chr3:1-20000 --algo AlignmentStat - 2>f.err </dev/null >&-
rc=$?
[ $rc = 1 ] || fail "AlignmentStat - with standard output closed: status $rc, not 1"
grep -qF "descriptor 1 was not open when the run started" f.err || fail "AlignmentStat - closed: $(tail -c 300 f.err)"
# Standard input closed at the start and named as the input: said so, not
# read as the empty file the run puts in its place.
for t in 1 8; do
  for name in - /dev/stdin /dev/fd/0; do
    "$D" -t $t -r "$REF" -i $name --algo ReadWriter c.bam >f.out 2>f.err <&-
    rc=$?
    [ $rc = 1 ] || fail "-i $name under <&-, -t $t: status $rc, not 1"
    grep -qF "Failed to open file $name: standard input was closed when the run started" f.err ||
      fail "-i $name under <&-, -t $t: $(tail -c 300 f.err)"
    [ -e c.bam ] && fail "-i $name under <&-, -t $t: c.bam made"
  done
done
cd "$WORK" || exit 1

finish
