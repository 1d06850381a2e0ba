#!/usr/bin/env bash
# bench/calling.sh --quick runs end to end and its figures show that the
# peers call the quick set well inside the callable mask.
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init bench_calling
bash "$QV_SRC/bench/calling.sh" --quick > "$WORK/out" 2> "$WORK/err" || fail "calling.sh --quick failed: $(tail -20 "$WORK/err")"
# Rows: | tool | sample | SNP TP FP FN P R F1 GT | indel TP FP FN P R F1 GT | by length |
for tool in bcftools freebayes; do
  row=$(grep "^| $tool | s1 |" "$WORK/out")
  [ -n "$row" ] || { fail "no accuracy row for $tool"; continue; }
  awk -F' *\\| *' -v t="$tool" '{ if (!($9 >= 0.98 && $16 >= 0.9)) { print t ": SNP F1 " $9 ", indel F1 " $16 > "/dev/stderr"; exit 1 } }' <<< "$row" ||
    fail "$tool scores too low on the quick set"
done
# The pileup genotyper's regression floor on the quick set.
row=$(grep "^| genotyper | s1 |" "$WORK/out")
if [ -z "$row" ]; then
  fail "no accuracy row for genotyper"
else
  awk -F' *\\| *' '{ if (!($9 >= 0.99 && $16 >= 0.9)) { print "genotyper: SNP F1 " $9 ", indel F1 " $16 > "/dev/stderr"; exit 1 } }' <<< "$row" ||
    fail "genotyper scores below its floor on the quick set"
fi
grep -q "^## Speed" "$WORK/out" && fail "quick mode printed timings"
finish
