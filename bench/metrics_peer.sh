#!/usr/bin/env bash
# Accuracy of the read QC metrics against picard-tools on the whole of
# reads.bam and reads2.bam (about a minute: the peer starts a JVM per table).
# Usage: bench/metrics_peer.sh [BUILD_DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
B=${1:-$HERE/../build}
export QV_DRIVER=$B/driver QV_TESTDATA=${QV_TESTDATA:-$B/testdata}
bash "$HERE/../scripts/gen-testdata.sh" "$QV_TESTDATA"
exec bash "$HERE/../tests/e2e/metrics_peer.sh" "$QV_TESTDATA/reads.bam" "$QV_TESTDATA/reads2.bam"
