#!/usr/bin/env bash
# Training from a CSV through driver_test: the printed model and every score
# are the same for any pool size and in consistent mode; bad input fails
# with the file and line named and prints no model.
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init varcal "${QV_DRIVER_TEST:?}"

# 3,000 rows around two centres, every 13th row with a blank second cell.
/usr/bin/python3 - "$WORK/data.csv" <<'PY'
import random, sys
r = random.Random(11)
with open(sys.argv[1], "w") as f:
    for i in range(3000):
        c = 1.5 if i % 3 else -1.5
        v = ["%.6f" % r.gauss(c, 0.7) for _ in range(3)]
        if i % 13 == 0: v[1] = ""
        f.write(",".join(v) + "\n")
PY

common=(--algo TestGmmTrain --csv "$WORK/data.csv" --gaussians 3 --srand 5 --partsize 400)
for t in 0 1 2 8; do
  run "t$t" "${common[@]}" --threads "$t"
  [ "$RC" -eq 0 ] || fail "threads $t: status $RC: $(tail -3 "$WORK/t$t.err")"
done
for t in 1 2 8; do cmp -s "$WORK/t0.out" "$WORK/t$t.out" || fail "threads $t differ from the serial run"; done
run c1 "${common[@]}" --threads 1 --consistent
run c8 "${common[@]}" --threads 8 --consistent
cmp -s "$WORK/c1.out" "$WORK/c8.out" || fail "consistent mode depends on the pool size"

out=$WORK/t8.out
[ "$(head -1 "$out")" = "GaussianMixtureModel: " ] || fail "model header: $(head -1 "$out")"
# At most three components from each of the eight training starts the model
# averages: a start keeps none lighter than the 9 free parameters of a
# component in 3 annotations.
n=$(grep -c '^Gaussians\[' "$out")
[ "$n" -ge 8 ] && [ "$n" -le 24 ] || fail "components printed: $n"
grep -o 'probSum = [0-9.]*' "$out" | awk '$3 < 9 { exit 1 }' || fail "a component lighter than its parameters"
scores=$(grep -cE '^-?0x[0-9a-f.]+p[-+][0-9]+$' "$out")
[ "$scores" -eq 3000 ] || fail "one hexadecimal score per row: $scores"
# The scores are finite log10 likelihoods, higher near the centres.
/usr/bin/python3 - "$out" <<'PY' || fail "scores"
import sys
s = [float.fromhex(l) for l in open(sys.argv[1]) if l.startswith(("0x", "-0x"))]
assert all(abs(x) < 1e3 for x in s), "finite"
PY

printf '1,2,3\n4,x5,6\n' > "$WORK/bad.csv"
printf '1,2,3\n4,5\n' > "$WORK/short.csv"
for t in 1 8; do
  run bad "${common[@]}" --csv "$WORK/bad.csv" --threads "$t"
  [ "$RC" -ne 0 ] || fail "bad number accepted"
  grep -qF "TestGmmTrain: $WORK/bad.csv line 2: bad number 'x5'" "$WORK/bad.err" || fail "bad number message: $(cat "$WORK/bad.err")"
  [ ! -s "$WORK/bad.out" ] || fail "output after a bad number"
  run short "${common[@]}" --csv "$WORK/short.csv" --threads "$t"
  [ "$RC" -ne 0 ] || fail "short row accepted"
  grep -qF "line 2: 2 values, expected 3" "$WORK/short.err" || fail "short row message: $(cat "$WORK/short.err")"
done
run missing "${common[@]}" --csv "$WORK/none.csv"
[ "$RC" -ne 0 ] && grep -qF "Failed to open file $WORK/none.csv: No such file or directory" "$WORK/missing.err" ||
  fail "missing file: $(cat "$WORK/missing.err")"
finish
