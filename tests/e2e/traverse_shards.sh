#!/usr/bin/env bash
# Sharded traversal through the shard-recorder test algorithm: shard cuts,
# order independent of threads, stealing and delays, back-pressure limits,
# intervals and shard pieces, progress lines and failure paths.
set -u
T=${QV_DRIVER_TEST:?}
REF=${QV_TESTDATA:?}/ref.fa
. "$(dirname "$0")/e2e_lib.sh"
e2e_init traverse "$T"
unset QUORVANE_TMPDIR
RUN_TIMEOUT=60

# run NAME args...: runs the test driver (60 s limit: a hang is a failure)
# with stdout and stderr in $WORK/NAME.out / NAME.err, status in RC.
run() {
  e2e_run "$@"
  [ $RC -ne 124 ] || fail "$1: timed out (deadlock?)"
}
cols() { cut -f1-4 "$1"; }

# 1. Default cuts of 1,000,000 bases in contig order.
run base -r "$REF" -t 4 --algo TestShardRecorder "$WORK/base.txt"
[ $RC -eq 0 ] || fail "base run rc=$RC: $(tail -3 "$WORK/base.err")"
printf '%s\n' "chr1	0	1000000	0" "chr1	1000000	2000000	1" "chr1	2000000	2500000	2" \
  "chr2	0	300000	3" "chr3	0	16500	4" >"$WORK/expect.txt"
cols "$WORK/base.txt" | cmp -s - "$WORK/expect.txt" || fail "default shards: $(cols "$WORK/base.txt")"
grep -qx 'contig: 3 intervals 2816500 bases' "$WORK/base.err" || fail "contig line"
[ ! -s "$WORK/base.out" ] || fail "standard output not empty"
# Every 1000-base window of a shard reached the engine.
[ "$(cut -f5 "$WORK/base.txt" | tr '\n' ' ')" = "1000 1000 500 300 17 " ] || fail "window counts"

# 2. Small shards, random stealing, random delays: identical output for any
# thread count.
SMALL=(--traverse_param 70000/900 --traverse_group_ref_len 200000
  --inter_traverse_group_steal_policy random --intra_traverse_group_steal_policy random)
for t in 1 2 8; do
  run "t$t" -r "$REF" -t $t "${SMALL[@]}" --algo TestShardRecorder "$WORK/t$t.txt" --delay_ms 15
  [ $RC -eq 0 ] || fail "-t $t rc=$RC"
done
[ "$(wc -l <"$WORK/t1.txt")" -eq 42 ] || fail "small shard count $(wc -l <"$WORK/t1.txt")"
cmp -s "$WORK/t1.txt" "$WORK/t2.txt" || fail "-t 1 and -t 2 differ"
cmp -s "$WORK/t1.txt" "$WORK/t8.txt" || fail "-t 1 and -t 8 differ"
for p in "least first" "most last"; do
  set -- $p
  run pol -r "$REF" -t 8 --traverse_param 70000 --inter_traverse_group_steal_policy $1 \
    --intra_traverse_group_steal_policy $2 --algo TestShardRecorder "$WORK/pol.txt" --delay_ms 5
  cut -f1-4 "$WORK/pol.txt" | cmp -s - <(cut -f1-4 "$WORK/t1.txt") || fail "policies $p differ"
done

# 3. Back-pressure limits finish with the same output.
run cap -r "$REF" -t 8 "${SMALL[@]}" --scheduler_capacity 1 --algo TestShardRecorder "$WORK/cap.txt" --delay_ms 10
[ $RC -eq 0 ] || fail "scheduler_capacity 1 rc=$RC"
cmp -s "$WORK/t1.txt" "$WORK/cap.txt" || fail "scheduler_capacity 1 output differs"
run mem -r "$REF" -t 8 "${SMALL[@]}" --scheduler_memory_capacity 1K --algo TestShardRecorder "$WORK/mem.txt" \
  --delay_ms 10 --result_bytes 4096
[ $RC -eq 0 ] || fail "scheduler_memory_capacity 1K rc=$RC"
cmp -s "$WORK/t1.txt" "$WORK/mem.txt" || fail "scheduler_memory_capacity 1K output differs"

# 4. Intervals and shard pieces.
run iv -r "$REF" -t 2 --interval chr1:1-1500000 --algo TestShardRecorder "$WORK/iv.txt"
printf '%s\n' "chr1	0	1000000	0" "chr1	1000000	1500000	1" | cmp -s - <(cols "$WORK/iv.txt") ||
  fail "interval shards: $(cols "$WORK/iv.txt")"
grep -qx 'contig: 1 intervals 1500000 bases' "$WORK/iv.err" || fail "interval contig line"
run pad -r "$REF" --interval chr2:100-200 --interval_padding 100 --algo TestShardRecorder "$WORK/pad.txt"
[ "$(cols "$WORK/pad.txt")" = "chr2	0	300	0" ] || fail "padded interval: $(cols "$WORK/pad.txt")"
run unk -r "$REF" --interval chr9:1-100,chr3:1-10 --algo TestShardRecorder "$WORK/unk.txt"
grep -qx 'Unknown contig chr9, ignored' "$WORK/unk.err" || fail "unknown contig message"
[ $RC -eq 0 ] && [ "$(cols "$WORK/unk.txt")" = "chr3	0	10	0" ] || fail "known interval after unknown one"
run empty -r "$REF" --interval chr9 --algo TestShardRecorder "$WORK/empty.txt"
[ $RC -eq 1 ] || fail "empty intervals rc=$RC"
grep -qx 'Empty input intervals' "$WORK/empty.err" || fail "empty intervals message"
: >"$WORK/none.list"
run none -r "$REF" --interval "$WORK/none.list" --algo TestShardRecorder "$WORK/none.txt"
[ $RC -eq 1 ] && grep -qx 'Empty input intervals' "$WORK/none.err" || fail "empty interval file rc=$RC"
run shard -r "$REF" -t 4 --shard chr1:1000001-2000000 --algo TestShardRecorder "$WORK/shard.txt"
[ $RC -eq 0 ] && [ "$(cols "$WORK/shard.txt")" = "chr1	1000000	2000000	0" ] ||
  fail "--shard piece: rc=$RC $(cols "$WORK/shard.txt")"
run shard2 -r "$REF" --interval chr1:1-1500000,chr2 --shard chr1:1200001-3000000,chr2:1-10 \
  --algo TestShardRecorder "$WORK/shard2.txt"
printf '%s\n' "chr1	1200000	1500000	0" "chr2	0	10	1" | cmp -s - <(cols "$WORK/shard2.txt") ||
  fail "shard pieces clipped to intervals: $(cols "$WORK/shard2.txt")"
run nosh -r "$REF" --shard chr1:1-10 --algo TestShardRecorder "$WORK/nosh.txt" --traversal_only
[ $RC -ne 0 ] && grep -q 'Algo TestShardRecorder does not support sharded traversal mode' "$WORK/nosh.err" ||
  fail "sharded mode refused: rc=$RC $(tail -1 "$WORK/nosh.err")"

# The reads without coordinates: produced first (number 0), merged last.
run nc -r "$REF" -t 3 --algo TestShardRecorder "$WORK/nc.txt" --no_coor
[ "$(tail -1 "$WORK/nc.txt" | cut -f1-4)" = "NO_COOR	0	0	0" ] || fail "NO_COOR shard last: $(tail -1 "$WORK/nc.txt")"
[ "$(head -1 "$WORK/nc.txt" | cut -f1-4)" = "chr1	0	1000000	1" ] || fail "regular shards from 1"
grep -qx 'contig: 4 intervals 2816500 bases' "$WORK/nc.err" || fail "contig line with NO_COOR"

# 5. Progress: level 2 adds per-shard lines; everything on stderr; level 0
# prints neither.
run prog -r "$REF" -t 2 --progress 2 --algo TestShardRecorder "$WORK/prog.txt"
[ "$(grep -cE '^[0-9]+: chr[123]:[0-9]+-[0-9]+ finished in [0-9]+\.[0-9]{3} s, 0 reads, mem = [0-9]+M$' "$WORK/prog.err")" -eq 5 ] ||
  fail "finished lines"
grep -qE '^progress 100% @chr[0-9]:[0-9]+, elapsed [0-9.]+s, est remaining [0-9.]+s, peak mem [0-9]+MB, user [0-9.]+s, sys [0-9.]+s, output queue size [0-9]+$' \
  "$WORK/prog.err" || fail "progress line"
[ ! -s "$WORK/prog.out" ] || fail "progress on stdout"
run prog1 -r "$REF" --algo TestShardRecorder "$WORK/prog1.txt"
grep -q 'finished in' "$WORK/prog1.err" && fail "finished lines at level 1"
grep -q '^progress ' "$WORK/prog1.err" || fail "progress lines at level 1"
run prog0 -r "$REF" --progress 0 --algo TestShardRecorder "$WORK/prog0.txt"
grep -qE '^progress |finished in' "$WORK/prog0.err" && fail "progress at level 0"

# 6. A failure in a walker or in a merge: status 255, message, no temporary
# files left behind.
for what in "--fail_shard 7" "--fail_merge 5"; do
  mkdir -p "$WORK/tmp"
  run failing -r "$REF" -t 4 --traverse_param 100000 --temp_dir "$WORK/tmp" \
    --algo TestShardRecorder "$WORK/fail.txt" $what --delay_ms 5
  [ $RC -eq 255 ] || fail "$what: rc=$RC"
  grep -q 'TestShardRecorder: .*failure in shard' "$WORK/failing.err" || fail "$what: message"
  [ -z "$(find "$WORK/tmp" -type f)" ] || fail "$what: temporary files left: $(find "$WORK/tmp" -type f | head -3)"
  rm -rf "$WORK/tmp"
done

[ $FAILS -eq 0 ] || exit 1
echo "traverse_shards: all checks passed"
