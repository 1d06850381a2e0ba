#!/usr/bin/env bash
# The copy-number kernels beside their peers, in one run:
#   bench/cnv.sh
# Prints our median/percentile against std::nth_element, ns per draw, and
# our SVD + pseudo-inverse of a 20000 x 40 matrix against numpy's on the
# same matrix.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
cmake --build "$BUILD" --target bench_cnv >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvcnv.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$BUILD/bench/bench_cnv" --benchmark_format=console
"$BUILD/bench/bench_cnv" --write-matrix="$WORK/panel.f64"
/usr/bin/python3 "$ROOT/bench/cnv_peer.py" "$WORK/panel.f64"
