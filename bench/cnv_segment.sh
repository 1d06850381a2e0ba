#!/usr/bin/env bash
# Segmentation beside cnvkit's CBS (`cnvkit segment -m cbs -t 0.01`) on the
# same planted signals, in one run:
#   bench/cnv_segment.sh [ROUNDS]
# 1. Breakpoints: three 1500-target signals with steps of +-0.5 and +-1.0;
#    both must find every planted breakpoint (within one target) and each of
#    ours must lie within 2 targets of one of cnvkit's.
# 2. Speed: 20 000 and 200 000 targets with 10 planted events, ours
#    single-threaded (defaults: hybrid, nperm 10000) against cnvkit, median
#    wall time over ROUNDS (default 3) alternating runs; the ratio should be
#    at most 1.0 on both.
# 3. Profile (when perf is installed): shares of the short-arc statistic, the
#    permutation loop, the tail probability and the boundary build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ROUNDS=${1:-3}
cmake --build "$BUILD" --target driver_test >/dev/null
DT=$BUILD/tests/driver_test
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvcnvseg.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
GEN=$ROOT/tests/algo/cnv/planted_signal.py
command -v cnvkit >/dev/null || { echo "cnvkit missing (scripts/install-deps.sh)" >&2; exit 1; }

echo "== breakpoints against cnvkit"
for seed in 17 23 41; do
  p=$WORK/p$seed
  /usr/bin/python3 "$GEN" "$p" 1500 "$seed"
  "$DT" --algo TestCnvSegment --signal "$p.txt" --output "$p.seg" 2>/dev/null
  cnvkit segment -m cbs -t 0.01 "$p.cnr" -o "$p.cns" >/dev/null 2>&1
  /usr/bin/python3 - "$p" <<'PY'
import sys
p = sys.argv[1]
targets = [l.split("\t") for l in open(p + ".txt")]
index = {(t[0], int(t[1])): i for i, t in enumerate(targets)}
first = {}
for i, t in enumerate(targets): first.setdefault(t[0], i)
planted = []
for l in open(p + ".events"):
    c, a, b, lvl = l.split()
    planted += [first[c] + int(a), first[c] + int(b)]
def breaks(starts):
    return [i for i in starts if i not in first.values()]
ours = breaks([index[(r[1], int(r[2]) - 1)] for r in (l.split("\t") for l in list(open(p + ".seg"))[1:])])
peer = breaks([index[(r[0], int(r[1]))] for r in (l.split("\t") for l in list(open(p + ".cns"))[1:])])
ok = True
for name, found in (("ours", ours), ("cnvkit", peer)):
    missed = [b for b in planted if not any(abs(b - f) <= 1 for f in found)]
    if missed: print("  %s missed %s" % (name, missed)); ok = False
far = [o for o in ours if not any(abs(o - q) <= 2 for q in peer)]
if far: print("  ours not within 2 of cnvkit: %s" % far); ok = False
print("%s: %d planted breakpoints, ours %d, cnvkit %d, same positions %d: %s" % (
    p.rsplit("/", 1)[1], len(planted), len(ours), len(peer), len(set(ours) & set(peer)), "PASS" if ok else "FAIL"))
PY
done

echo "== speed (median wall s, cpu s, peak RSS kB)"
for n in 20000 200000; do
  p=$WORK/s$n
  /usr/bin/python3 "$GEN" "$p" "$n" 5 10
  echo "-- $n targets: ours, then cnvkit"
  round_robin "$ROUNDS" "$DT -t 1 --algo TestCnvSegment --signal $p.txt --output $p.seg" \
    "cnvkit segment -m cbs -t 0.01 $p.cnr -o $p.cns"
done

if command -v perf >/dev/null; then
  echo "== profile of ours on 200000 targets (self time)"
  perf record -q -o "$WORK/perf.data" "$DT" -t 1 --algo TestCnvSegment --signal "$WORK/s200000.txt" \
    --output "$WORK/prof.seg" >/dev/null 2>&1 || true
  perf report -i "$WORK/perf.data" --no-children --stdio 2>/dev/null | grep -E "^ +[0-9]" | head -12 || true
fi
