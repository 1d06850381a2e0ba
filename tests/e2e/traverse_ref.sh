#!/usr/bin/env bash
# The reference and interval inputs of a traversal run: index errors end the
# run with status 1 and a message naming the file; BED, Picard and
# interval-string files restrict the traversal.
set -u
T=${QV_DRIVER_TEST:?}
DATA=${QV_TESTDATA:?}
. "$(dirname "$0")/e2e_lib.sh"
e2e_init traverse_ref "$T"
RUN_TIMEOUT=60
cols() { cut -f1-4 "$1"; }

# A reference without any index: status 1 (not a crash), file named.
cp "$DATA/ref.fa" "$WORK/noidx.fa"
run noidx -r "$WORK/noidx.fa" --algo TestShardRecorder "$WORK/x.txt"
[ $RC -eq 1 ] || fail "missing index rc=$RC"
grep -qx "Error: Failed to find FASTA index file for $WORK/noidx.fa" "$WORK/noidx.err" || fail "missing index message"
# Only "noidx.fai" (the stem with .fai) is used.
cp "$DATA/ref.fa.fai" "$WORK/noidx.fai"
run stem -r "$WORK/noidx.fa" --algo TestShardRecorder "$WORK/stem.txt"
[ $RC -eq 0 ] && [ "$(wc -l <"$WORK/stem.txt")" -eq 5 ] || fail "stem index rc=$RC"

# BED file with names and a comment; the last column is ignored.
printf '# targets\nchr2\t100\t200\tA\nchr1\t5\t15\tB\nchr2\t150\t400\tC\n' >"$WORK/t.bed"
run bed -r "$DATA/ref.fa" --interval "$WORK/t.bed" --algo TestShardRecorder "$WORK/bed.txt"
printf '%s\n' "chr1	5	15	0" "chr2	100	400	1" | cmp -s - <(cols "$WORK/bed.txt") || fail "BED intervals: $(cols "$WORK/bed.txt")"
grep -qx 'contig: 2 intervals 310 bases' "$WORK/bed.err" || fail "BED contig line"

# A malformed BED line: every line read, the bad one named, status 1.
printf 'chr1\t5\t15\nchr1\t20\nchr2\t1\t5\n' >"$WORK/bad.bed"
run badbed -r "$DATA/ref.fa" --interval "$WORK/bad.bed" --algo TestShardRecorder "$WORK/bb.txt"
[ $RC -eq 1 ] || fail "bad BED rc=$RC"
grep -qx $'Error: BED: Invalid line "chr1\t20" at line 2' "$WORK/badbed.err" || fail "bad BED message"
grep -qx "Failed to load BED file $WORK/bad.bed" "$WORK/badbed.err" || fail "bad BED file message"

# Picard list with the header of samtools dict (1-based inclusive bounds).
{ cat "$DATA/ref.dict"; printf 'chr3\t1\t100\t+\tt1\nchr1\t1000001\t1000100\t-\tt2\n'; } >"$WORK/t.interval_list"
run picard -r "$DATA/ref.fa" --interval "$WORK/t.interval_list" --algo TestShardRecorder "$WORK/pic.txt"
printf '%s\n' "chr1	1000000	1000100	0" "chr3	0	100	1" | cmp -s - <(cols "$WORK/pic.txt") ||
  fail "Picard intervals: $(cols "$WORK/pic.txt")"

# A file of interval strings, padded.
printf 'chr1:100-200\nchr3\n' >"$WORK/t.list"
run list -r "$DATA/ref.fa" --interval "$WORK/t.list" --interval_padding 100 --algo TestShardRecorder "$WORK/list.txt"
printf '%s\n' "chr1	0	300	0" "chr3	0	16500	1" | cmp -s - <(cols "$WORK/list.txt") || fail "string list: $(cols "$WORK/list.txt")"

# Interval string errors.
run bad0 -r "$DATA/ref.fa" --interval chr1:0-10 --algo TestShardRecorder "$WORK/b0.txt"
[ $RC -eq 1 ] && grep -qx 'Failed to parse interval string chr1:0-10' "$WORK/bad0.err" || fail "chr1:0-10 rc=$RC"

[ $FAILS -eq 0 ] || exit 1
echo "traverse_ref: all checks passed"
