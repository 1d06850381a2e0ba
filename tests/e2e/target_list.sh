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
      [ "$most" -gt $((3 * t + 4)) ] && kill -KILL "$PID" 2>/dev/null
      kill -CONT "$PID" 2>/dev/null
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

# Damaged inputs under a target list (items sharing shards, engines that
# carry a shard across items and engines that take each item alone): every
# run fails with 255 (1: refused at set-up), names the file and leaves nothing but its log, alike at
# 1 and 8 threads.
DMG="/usr/bin/python3 $(dirname "$0")/bam_damage.py"
mkdir -p "$WORK/dmg/in"
cd "$WORK/dmg" || exit 1
$DMG base "$DATA/reads.bam" base.bam && samtools index base.bam || exit 1
awk 'BEGIN {OFS = "\t"} {for (b = 0; b + 150 <= $2; b += 600) print $1, b, b + 150}' "$DATA/ref.fa.fai" >list600.bed
$DMG damage base.bam in flip_byte pos_backwards cut_mapped drop_block >damaged.txt || exit 1
while read -r kind _; do
  cp base.bam.bai "in/$kind.bam.bai"
  for t in 1 8; do
    dir=out_${kind}_$t
    mkdir "$dir"
    timeout 120 "$D" -t "$t" -r "$DATA/ref.fa" -i "in/$kind.bam" --interval list600.bed --algo ReadWriter "$dir/o.bam" \
      --algo Genotyper "$dir/g.vcf.gz" --algo CoverageMetrics "$dir/cov" --algo Zizudavovu "$dir/z.vcf.gz" \
      >"$dir/log.out" 2>"$dir/log.err" </dev/null
    st=$?
    [ "$st" = 255 ] || [ "$st" = 1 ] || { fail "$kind -t $t: status $st: $(tail -n 3 "$dir/log.err")"; continue; }
    grep -q "in/$kind.bam" "$dir/log.err" || fail "$kind -t $t: file not named: $(tail -n 3 "$dir/log.err")"
    left=$(cd "$dir" && ls -A | grep -v '^log\.\(out\|err\)$')
    [ -z "$left" ] || fail "$kind -t $t: left behind: $left"
  done
done <damaged.txt
finish
