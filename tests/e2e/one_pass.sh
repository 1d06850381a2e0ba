#!/usr/bin/env bash
# Every algorithm that reads the reads gives in one pass with others what it
# gives alone, over the genome and over a target list, at -t 1 and -t 8
# (tests/e2e/one_pass.py holds the table).
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init onepass "${QV_DRIVER:?}"
/usr/bin/python3 "$QV_SRC/tests/e2e/one_pass.py" "$QV_DRIVER" "$WORK" "$@" ||
  fail "an algorithm's outputs in a shared pass differ from its outputs alone (above)"
finish
