#!/usr/bin/env bash
# Accuracy of QualCal on the simulated recalibration set: every check of the
# ctest script plus the counts of the table against an independent pysam
# count (observations and errors per read group, error rates per cycle
# decile, empirical qualities). Prints the count comparison.
# Usage: bench/qcal-accuracy.sh [BUILD_DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
B=$(cd "${1:-$HERE/../build}" && pwd)
export QV_DRIVER=$B/driver QV_TESTDATA=${QV_TESTDATA:-$B/testdata}
bash "$HERE/../scripts/gen-testdata.sh" "$QV_TESTDATA" qcal
QCAL_COUNT_CHECK=1 exec bash "$HERE/../tests/e2e/qcal_table.sh"
