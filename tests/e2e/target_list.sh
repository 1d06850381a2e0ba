#!/usr/bin/env bash
# A long target list (100,000 lines of 10 bp) costs what its bases cost: the
# run keeps a few temporaries per thread whatever the list's length, its
# memory stays near the whole genome's, and a stop signal once its first
# part file exists ends it promptly with nothing left behind.
set -u
. "$(dirname "$0")/e2e_lib.sh"
e2e_init target_list
. "$(dirname "$0")/signals_lib.sh"
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
ulimit -c 0
awk 'BEGIN {OFS = "\t"; for (b = 0; n < 100000; b += 25) {print "chr1", b, b + 10; n++}}' >"$WORK/list.bed"
RUN=(-r "$DATA/ref.fa" -i "$DATA/reads.bam" -i "$DATA/reads2.bam" --interval "$WORK/list.bed" --algo ReadWriter out.bam)

# count NAME T BOUND ARGS...: the whole run, looked at while stopped every
# 10 ms of its progress; the largest number of files in the output folder
# and the job directory at once, outputs and their indexes aside (out.*),
# must stay within BOUND.
count() {
  local name=$1 t=$2 bound=$3
  shift 3
  CASE=$WORK/$name
  mkdir -p "$CASE/out" "$CASE/tmp"
  (
    cd "$CASE/out" || exit 1
    QUORVANE_TMPDIR=$CASE/tmp signal_start "$D" -t "$t" "$@"
    most=0
    while kill -STOP "$PID" 2>/dev/null; do
      n=$(cd "$CASE" && find out tmp -mindepth 1 -type f ! -name 'out.*' | wc -l)
      [ "$n" -gt "$most" ] && most=$n
      # Past the bound the run has failed already: no need to wait for it.
      [ "$most" -gt "$bound" ] && kill -KILL "$PID" 2>/dev/null
      kill -CONT "$PID" 2>/dev/null
      sleep 0.01
    done
    { wait "$PID"; } 2>/dev/null
    echo $? >"$CASE/rc"
    echo "$most" >"$CASE/most"
  )
  most=$(cat "$CASE/most")
  [ "$most" -le "$bound" ] || { fail "$name: $most temporaries at once (at most $bound)"; return 1; }
  [ "$(cat "$CASE/rc")" = 0 ] || { fail "$name: status $(cat "$CASE/rc"): $(tail -c 600 "$CASE/run.err")"; return 1; }
}

# ReadWriter carries a shard across its items: one part per shard.
for t in 1 8; do
  count "rw_t$t" "$t" $((3 * t + 4)) "${RUN[@]}" || continue
  samtools quickcheck "$CASE/out/out.bam" || fail "rw -t $t: out.bam damaged"
  want=$(samtools view -c -L "$WORK/list.bed" -M "$DATA/reads.bam")
  want2=$(samtools view -c -L "$WORK/list.bed" -M "$DATA/reads2.bam")
  [ "$(samtools view -c "$CASE/out/out.bam")" = $((want + want2)) ] ||
    fail "rw -t $t: $(samtools view -c "$CASE/out/out.bam") reads written, the list holds $((want + want2))"
done
# What an interval leaves behind is summarised or released as it completes,
# so the list peaks near the whole genome: within 1.5 x the whole genome's
# peak plus 0.5 KB per interval, for the algorithms that carry a shard across
# intervals with state of their own (interval summaries, byte ranges).
if full_form; then
  MEM=(-r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo ReadWriter o.bam --algo Genotyper g.vcf.gz
    --algo CoverageMetrics cov --algo Zizudavovu --emit_mode gvcf z.g.vcf.gz)
  # peak DIR ARGS...: the peak RSS (KB) of one run in DIR.
  peak() {
    local dir=$WORK/$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && /usr/bin/time -f %M -o rss "$D" -t 8 "$@" >log.out 2>log.err </dev/null) ||
      { fail "memory run in $dir: $(tail -n 3 "$dir/log.err")"; return 1; }
    tail -n 1 "$dir/rss"
  }
  if whole=$(peak mem_whole "${MEM[@]}") && list=$(peak mem_list --interval "$WORK/list.bed" "${MEM[@]}"); then
    bound=$((whole * 3 / 2 + 100000 / 2))
    [ "$list" -le "$bound" ] ||
      fail "100,000 targets: peak RSS $list KB, over 1.5 x the whole genome's ($whole KB) + 0.5 KB per interval"
  fi
fi

# 150-bp targets every 600 bp, for the damaged runs below.
awk 'BEGIN {OFS = "\t"} {for (b = 0; b + 150 <= $2; b += 600) print $1, b, b + 150}' "$DATA/ref.fa.fai" >"$WORK/list600.bed"

# The haplotype caller carries a shard across its items too: one GVCF part
# per shard, each item's records a byte range of it, so a few temporaries per
# thread. Its records are those of a run whose shards (600 bp) hold one
# target each, where every part holds a single range.
HC=(-r "$DATA/ref.fa" -i "$DATA/reads.bam" --interval "$WORK/list600.bed" --algo Zizudavovu --emit_mode gvcf)
mkdir -p "$WORK/hc_single"
"$D" -t 8 --traverse_param 600 "${HC[@]}" "$WORK/hc_single/out.g.vcf.gz" >"$WORK/hc_single/log" 2>&1 ||
  fail "hc with 600-bp shards: $(tail -n 3 "$WORK/hc_single/log")"
for t in 1 8; do
  count "hc_t$t" "$t" $((3 * t + 4)) "${HC[@]}" out.g.vcf.gz || continue
  cmp -s <(bcftools view -H "$CASE/out/out.g.vcf.gz") <(bcftools view -H "$WORK/hc_single/out.g.vcf.gz") ||
    fail "hc -t $t: records differ from the run with one target per shard"
  [ "$(tabix "$CASE/out/out.g.vcf.gz" chr1:200000-260000 | wc -l)" = \
    "$(tabix "$WORK/hc_single/out.g.vcf.gz" chr1:200000-260000 | wc -l)" ] || fail "hc -t $t: index queries differ"
done

# Sparse targets (600 bp every 40 kb): while one target's assembly tasks run
# on the pool, the caller goes on to the next target without loading the
# reads of the gap between them, so 8 threads load about what 1 does.
awk 'BEGIN {OFS = "\t"} {for (b = 30000; b + 600 <= $2; b += 40000) print $1, b, b + 600}' "$DATA/ref.fa.fai" \
  >"$WORK/sparse.bed"
for t in 1 8; do
  "$D" -t $t --progress 2 -r "$DATA/ref.fa" -i "$DATA/reads.bam" --interval "$WORK/sparse.bed" --algo Zizudavovu \
    --emit_mode gvcf "$WORK/sparse_$t.g.vcf.gz" >/dev/null 2>"$WORK/sparse_$t.log" ||
    fail "sparse -t $t: $(tail -n 3 "$WORK/sparse_$t.log")"
  # The reads each shard loaded ("finished in S s, N reads"), summed.
  loaded[t]=$(grep -oE 'finished in [0-9.]+ s, [0-9]+ reads' "$WORK/sparse_$t.log" | awk '{n += $5} END {print n + 0}')
done
[ "${loaded[1]}" -gt 0 ] && [ "${loaded[8]}" -le $((loaded[1] * 3 / 2)) ] ||
  fail "sparse targets: -t 8 loaded ${loaded[8]} reads, -t 1 ${loaded[1]}"
cmp -s <(bcftools view -H "$WORK/sparse_1.g.vcf.gz") <(bcftools view -H "$WORK/sparse_8.g.vcf.gz") ||
  fail "sparse targets: records differ between -t 1 and -t 8"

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
cp "$WORK/list600.bed" list600.bed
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
