#!/usr/bin/env bash
# The driver's command line: usage, version, option errors, run modes and
# help mode, checked through the real `driver` and the test executable.
set -u
. "$(dirname "$0")/driver_lib.sh"
D=${QV_DRIVER:?}
T=${QV_DRIVER_TEST:?}

run "$D"
expect_rc 0 "no arguments"
expect_err "Usage: $D [options] --algo <algo_name> [algo_options]" "usage line"
expect_err "  -r, --reference       Reference file (FASTA)" "option listing"
expect_no_err "--passthru" "hidden option"
expect_err "    $D --help --algo <algo_name>" "help hint"
# The usage ends with the listing of real algorithms; `driver` lists no test algorithm.
expect_err $'\nAvailable algos:\n  ReadWriter\n' "driver lists algorithms"
if grep -q '^  Test' "$WORK/err"; then fail "driver lists a test algorithm"; fi

run "$T"
expect_err $'\n  TestFail\n  TestNoOp\n' "test listing"
expect_no_err "TestInternal" "internal algorithm unlisted"

run "$D" --version
expect_rc 0 version
[ "$OUT" = "quorvane-genomics-201711.01" ] || fail "version text"
# Options act in order: version exits before the later bad one is read.
run "$D" --version -t 0
expect_rc 0 "version first"

for bad in 0 -3 abc 2x ""; do
  run "$D" -t "$bad" --algo TestNoOp
  expect_rc 1 "thread count '$bad'"
  expect_err "Invalid thread count $bad" "thread count '$bad'"
done

run "$D" --bogus
expect_rc 1 "unknown option"
expect_err "Unknown option" "unknown option"
expect_err "Usage: " "usage after unknown option"
run "$D" --temp_dir
expect_rc 1 "missing argument"
expect_err "Unknown option" "missing argument"

run "$D" -t 2
expect_rc 1 "no algo"
expect_err "Please specify at least one algo." "no algo"

run "$D" --algo Nope
expect_rc 1 "unknown algo"
expect_err "Unknown algo Nope" "unknown algo"
expect_err "cmdline: $D --algo Nope" "cmdline before the algorithms"

run "$D" stray --algo TestNoOp
expect_rc 1 "extra argument"
expect_err 'driver: extra argument "stray"' "extra argument"

for opt in interval_padding scheduler_capacity traverse_group_chr_num; do
  run "$D" --$opt -1 --algo TestNoOp
  expect_rc 1 "negative $opt"
  expect_err "Invalid $opt -1" "negative $opt"
  run "$D" --$opt 1x --algo TestNoOp
  expect_rc 1 "non-numeric $opt"
done
run "$D" --scheduler_memory_capacity 2x --algo TestNoOp
expect_rc 1 "memory capacity suffix"
expect_err "Invalid scheduler_memory_capacity 2x" "memory capacity suffix"
run "$D" --traverse_param 0 --algo TestNoOp
expect_rc 1 "zero shard size"
run "$D" --intra_traverse_group_steal_policy middle --algo TestNoOp
expect_rc 1 "intra policy"
expect_err "Invalid --intra_traverse_group_steal_policy middle, first/last/random expected" "intra policy"
run "$D" --inter_traverse_group_steal_policy first --algo TestNoOp
expect_rc 1 "inter policy"
expect_err "Invalid --inter_traverse_group_steal_policy first, least/most/random expected" "inter policy"

# No input and no reference: non-traversal, but not with --shard.
run "$T" --shard chr1:1-100 --algo TestNoOp
expect_rc 1 "shard without inputs"
expect_err "Non-sharded mode with --shard options" "shard without inputs"

run "$D" --query_error_format
expect_rc 0 "query_error_format"
expect_err "Invalid read filter string" "catalogue lists the driver's formats"

run "$D" --list_read_filter
expect_rc 0 "list_read_filter"
[ "$OUT" = "$(printf 'Available read filters:\n  MapQualFilter\n  OverclippingFilter\n  QualCalFilter')" ] || fail "read filter listing"
run "$D" --read_filter Nope,x=1 --algo TestNoOp
expect_rc 1 "unknown read filter"
expect_err "Unknown ReadFilter name Nope" "unknown read filter"

# Help mode: each segment's builder prints its usage; unknown names and a
# bare "--algo" are reported, every segment is served, and an unknown name
# makes the run fail.
run "$T" --help --algo TestNoOp --algo Nope --algo
expect_rc 1 "help mode"
run "$T" --help --algo TestNoOp --algo
expect_rc 0 "help mode with a bare --algo"
expect_err $'Usage: --algo TestNoOp\n\nUnknown algo Nope\n\nMissing algo name' "help segments"
run "$T" -h
expect_rc 0 "help without segments"
expect_err "Available algos:" "help without segments"
# "-h" and "passthru": the later decides.
run "$T" -h --passthru --algo TestNoOp
expect_rc 0 "passthru after help"
expect_err "algo: TestNoOp" "passthru after help runs"
# Only an exact "--algo" opens a segment.
run "$T" --algo TestNoOp --algox
expect_rc 0 "--algox belongs to the segment"
expect_err "algo: TestNoOp"$'\n' "one segment"

finish
