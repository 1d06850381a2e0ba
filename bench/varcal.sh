#!/usr/bin/env bash
# The mixture-model benchmark beside its peer, in one run:
#   bench/varcal.sh [ITERATIONS]   (peer iterations, default 10)
# Prints ms per E+M iteration at 1, 2 and 8 threads for both partsizes, the
# speed-up, the kernels' profile shares, and the peer's ms per iteration.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ITERS=${1:-10}
cmake --build "$BUILD" --target bench_varcal >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvarcal.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$BUILD/bench/bench_varcal" --benchmark_format=console | tee "$WORK/ours.txt"
awk '/BM_VariationalIteration/ {
       split($1, a, "[:/]"); t = a[3]; p = a[5]; ms[t, p] = $2; ps[p] = 1 }
     END { for (p in ps) if (ms[1, p] > 0)
             printf "partsize %s: speed-up %.2fx at 2 threads, %.2fx at 8 threads\n",
                    p, ms[1, p] / ms[2, p], ms[1, p] / ms[8, p] }' "$WORK/ours.txt"
"$BUILD/bench/bench_varcal" --write-matrix="$WORK/matrix.f64"
/usr/bin/python3 "$ROOT/bench/varcal_peer.py" "$WORK/matrix.f64" "$ITERS"
