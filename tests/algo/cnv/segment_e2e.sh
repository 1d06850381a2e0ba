#!/usr/bin/env bash
# Segmentation through driver_test: the segment file is the same in two
# processes and twice in one, finds the planted breakpoints, keeps a short
# contig whole, prints the debug lines, and refuses a bad signal file.
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init cnvseg "${QV_DRIVER_TEST:?}"
here=$(dirname "$0")
/usr/bin/python3 "$here/planted_signal.py" "$WORK/p" 1500 17 || fail "fixture"
# A 3-target contig after the others.
printf 'chr4\t100\t200\t0.1\nchr4\t300\t400\t2.5\nchr4\t500\t600\t-0.3\n' >>"$WORK/p.txt"

run a --algo TestCnvSegment --signal "$WORK/p.txt" --output "$WORK/a.seg" --sample S1 --repeat
[ "$RC" -eq 0 ] || fail "run a: status $RC: $(tail -3 "$WORK/a.err")"
run b --algo TestCnvSegment --signal "$WORK/p.txt" --output "$WORK/b.seg" --sample S1 --debug 1
[ "$RC" -eq 0 ] || fail "run b: status $RC: $(tail -3 "$WORK/b.err")"
cmp -s "$WORK/a.seg" "$WORK/b.seg" || fail "two processes differ"
[ "$(head -1 "$WORK/a.seg")" = "$(printf 'Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call')" ] ||
  fail "header: $(head -1 "$WORK/a.seg")"
for line in "Perform segmentation on contig chr1." "Contig chr4: number of segments: 1." "Total number of segments: "; do
  grep -qF "$line" "$WORK/b.err" || fail "debug line missing: $line"
done
grep -q "Perform segmentation" "$WORK/a.err" && fail "debug lines at level 0"

/usr/bin/python3 - "$WORK/p.txt" "$WORK/p.events" "$WORK/a.seg" <<'PY' || fail "breakpoints"
import sys
targets = [l.split("\t") for l in open(sys.argv[1])]
index = {(t[0], int(t[1]) + 1): i for i, t in enumerate(targets)}
first = {}
for i, t in enumerate(targets): first.setdefault(t[0], i)
planted = []
for l in open(sys.argv[2]):
    c, a, b, lvl = l.split()
    planted += [first[c] + int(a), first[c] + int(b)]
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[3])][1:]
ours = [index[(r[1], int(r[2]))] for r in rows if index[(r[1], int(r[2]))] != first[r[1]]]
bad = [p for p in planted if not any(abs(p - o) <= 1 for o in ours)]
assert not bad, "missed %s" % bad
assert rows[-1][1:5] == ["chr4", "101", "600", "3"], rows[-1]
assert sum(int(r[4]) for r in rows) == len(targets)
PY

printf 'chr1\t10\t5\t0.1\n' >"$WORK/bad.txt"
run bad --algo TestCnvSegment --signal "$WORK/bad.txt" --output "$WORK/bad.seg"
[ "$RC" -ne 0 ] && grep -q "bad.txt line 1" "$WORK/bad.err" || fail "bad signal accepted"
[ -e "$WORK/bad.seg" ] && fail "output left for a bad signal"
run unwritable --algo TestCnvSegment --signal "$WORK/p.txt" --output "$WORK/no/dir/x.seg"
[ "$RC" -ne 0 ] && grep -q "Error: CNV: Failed to open file $WORK/no/dir/x.seg: No such file or directory" \
  "$WORK/unwritable.err" || fail "unwritable output: $(tail -2 "$WORK/unwritable.err")"
finish
