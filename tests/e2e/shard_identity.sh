#!/usr/bin/env bash
# Every algorithm with output gives the same files at -t 1, at -t 8 with
# 50 kb shards, and from --shard runs at borders between grid points merged
# by the algorithm's merge mode (tests/e2e/shard_identity.py holds the table
# of algorithms, their outputs, merge modes and minimum record counts, which
# must cover every algorithm the driver registers), on the realistic quick sets
# wherever an algorithm's inputs fit them. Indexes are queried through
# samtools/tabix and through our own reader. The quick form runs the
# read-based steps on the first stretch of each contig with four borders per
# contig; bench/shard_identity.sh runs the full form.
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init identity "${QV_DRIVER:?}"
QV_DRIVER_TEST=${QV_DRIVER_TEST:?} /usr/bin/python3 "$QV_SRC/tests/e2e/shard_identity.py" "$QV_DRIVER" "$WORK" "$@" ||
  fail "outputs differ between thread counts, shard sizes or merged shards (above)"
finish
