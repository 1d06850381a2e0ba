#!/usr/bin/env bash
# The pairwise aligner at scale through `driver_test --algo TestAlign`:
# 10^5 seeded pairs of 150-base reads against 400-base haplotypes (0-3 events
# between them), default scoring, SOFTCLIP with traceback, at -t 1/2/8:
# pairs/s and peak RSS (file I/O included). Target: >= 5x at 8 threads on
# an idle machine. Then the full-size correctness runs: the independent
# reference with 300 pairs per combination and parasail with 10^4 pairs.
# (parasail_aligner aligns every query against every database sequence, not
# a list of pairs, so it has no run here; the kernels meet parasail's in
# bench_smith_waterman.)
# usage: bench/smith_waterman.sh DRIVER_TEST
set -eu
DT=${1:?driver_test}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/qv_sw_bench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$HERE/lib.sh"
/usr/bin/python3 - "$WORK/pairs.tsv" <<'PY'
import random, sys
rng = random.Random(2021)
with open(sys.argv[1], "w") as f:
    for _ in range(100000):
        hap = "".join(rng.choice("ACGT") for _ in range(400))
        src = list(hap[rng.randrange(250):][:150])
        for _ in range(rng.randrange(4)):
            at = 10 + rng.randrange(len(src) - 20)
            k = rng.randrange(3)
            if k == 0:
                src[at] = "C" if src[at] == "A" else "A"
            elif k == 1:
                src[at:at] = [rng.choice("ACGT") for _ in range(rng.randint(1, 6))]
            else:
                del src[at:at + rng.randint(1, 6)]
        f.write("%s\t%s\n" % (hap, "".join(src[:150])))
PY
base=
for t in 1 2 8; do
  read -r wall cpu rss < <(measure "$DT -t $t --algo TestAlign --pairs $WORK/pairs.tsv $WORK/out$t.tsv")
  [ -z "$base" ] && base=$wall
  awk -v t=$t -v w="$wall" -v c="$cpu" -v r="$rss" -v b="$base" \
    'BEGIN {printf "TestAlign -t %d: %.2f s wall, %.2f s cpu, %.0f pairs/s, peak RSS %.1f MB, scaling %.2fx\n", t, w, c, 100000 / w, r / 1024, b / w}'
done
cmp -s "$WORK/out1.tsv" "$WORK/out8.tsv" || { echo "outputs differ between -t 1 and -t 8" >&2; exit 1; }
mkdir -p "$WORK/ref" "$WORK/peer"
/usr/bin/python3 "$HERE/../tests/e2e/sw_reference.py" "$DT" "$WORK/ref" --pairs 300 | awk '{d += $NF; n += $(NF-2)} END {print "independent reference:", n, "pairs,", d, "differences"}'
/usr/bin/python3 "$HERE/../tests/e2e/sw_parasail.py" "$DT" "$WORK/peer" --pairs 10000
