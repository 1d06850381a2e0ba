#!/usr/bin/env bash
# The pairwise aligner through `driver_test --algo TestAlign`: field for field
# against the independent implementation (PAIRS per combination), score for
# score against parasail (PEER_PAIRS pairs).
#   sw_checks.sh PAIRS PEER_PAIRS
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_init swchecks "$QV_DRIVER_TEST"
HERE=$(dirname "$0")
mkdir -p "$WORK/ref" "$WORK/peer"
/usr/bin/python3 "$HERE/sw_reference.py" "$QV_DRIVER_TEST" "$WORK/ref" --pairs "${1:-30}" >"$WORK/ref.txt" 2>&1 ||
  fail "independent reference: $(grep -v ' differences 0$' "$WORK/ref.txt" | head -5)"
/usr/bin/python3 "$HERE/sw_parasail.py" "$QV_DRIVER_TEST" "$WORK/peer" --pairs "${2:-2000}" >"$WORK/peer.txt" 2>&1 ||
  fail "parasail: $(head -8 "$WORK/peer.txt")"
printf 'A\tC\n\tACGT\n' >"$WORK/two.tsv"
run err -t 2 --algo TestAlign --pairs "$WORK/two.tsv" "$WORK/two.out"
printf '1I 0 0 0 1\nstrlen(reference) == 0\n' | cmp -s - "$WORK/two.out" || fail "per-pair errors: $(cat "$WORK/two.out")"
printf 'ACGT\n' >"$WORK/bad.tsv"
run bad -t 2 --algo TestAlign --pairs "$WORK/bad.tsv" "$WORK/bad.out"
[ $RC -ne 0 ] && grep -q "bad.tsv line 1" "$WORK/bad.err" || fail "malformed pairs file: rc=$RC $(tail -1 "$WORK/bad.err")"
finish
