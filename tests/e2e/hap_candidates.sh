#!/usr/bin/env bash
# The candidate loop through `driver_test --algo TestAlign --candidates`: 64
# haplotypes of about 400 bases with 1-3 events each, through the sorted batch
# path and one by one; both accept every candidate with a CIGAR spanning the
# window, and agree on the non-repetitive window. The prefix aligner's flags
# come out on the pair lines.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_init hapcand "$QV_DRIVER_TEST"
/usr/bin/python3 - "$WORK/cand.txt" <<'PY'
import random, sys
rng = random.Random(17)
ref = "".join(rng.choice("ACGT") for _ in range(400))
haps = set()
while len(haps) < 64:
    h = list(ref)
    for _ in range(rng.randint(1, 3)):
        at = rng.randint(20, len(h) - 20)
        kind = rng.randint(0, 2)
        if kind == 0: h[at] = rng.choice([c for c in "ACGT" if c != h[at]])
        elif kind == 1: h[at:at] = [rng.choice("ACGT") for _ in range(rng.randint(1, 6))]
        else: del h[at:at + rng.randint(1, 6)]
    haps.add("".join(h))
with open(sys.argv[1], "w") as f:
    f.write(ref + "\n" + "\n".join(sorted(haps, key=lambda s: rng.random())) + "\n")
PY
run batch -t 1 --algo TestAlign --candidates "$WORK/cand.txt" "$WORK/batch.out"
[ $RC -eq 0 ] || fail "batch path: rc=$RC $(tail -2 "$WORK/batch.err")"
run single -t 1 --algo TestAlign --candidates "$WORK/cand.txt" --batch_threshold 64 "$WORK/single.out"
[ $RC -eq 0 ] || fail "one-by-one path: rc=$RC $(tail -2 "$WORK/single.err")"
[ "$(wc -l <"$WORK/batch.out")" -eq 64 ] || fail "batch path accepted $(wc -l <"$WORK/batch.out") of 64"
# The batch path adds in sorted order, the one-by-one path in list order.
cmp -s <(sort "$WORK/batch.out") <(sort "$WORK/single.out") || fail "paths differ: $(diff <(sort "$WORK/batch.out") <(sort "$WORK/single.out") | cut -c1-30,400- | head -4)"
/usr/bin/python3 - "$WORK/batch.out" <<'PY' || fail "a CIGAR does not span the window or cover its haplotype"
import re, sys
for line in open(sys.argv[1]):
    bases, cigar = line.split()
    ops = re.findall(r"(\d+)([MIDNS])", cigar)
    assert sum(int(n) for n, o in ops if o in "MD") == 400, line
    assert sum(int(n) for n, o in ops if o in "MI") == len(bases), line
PY
printf 'NNNNNNNNNNGCATNNNNNNNNNN\tNNNNNNNNNNGCTCATNNNNNNNNNN\n' >"$WORK/pair.tsv"
run prefix -t 1 --algo TestAlign --pairs "$WORK/pair.tsv" --aligner prefix --alter_path "$WORK/pair.out"
[ "$(cat "$WORK/pair.out")" = "11M2I13M 0 0 -1 -1 0 0 1" ] || fail "prefix aligner line: $(cat "$WORK/pair.out")"
run nocand -t 1 --algo TestAlign --candidates "$WORK/missing.txt" "$WORK/none.out"
[ $RC -ne 0 ] && grep -q "missing.txt" "$WORK/nocand.err" || fail "missing candidates file: rc=$RC"
finish
