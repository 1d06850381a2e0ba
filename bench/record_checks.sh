#!/usr/bin/env bash
# What the reader's per-record checks cost of BAM decoding: times decoding
# every record of a file and, separately, the checks alone over the same
# records in memory (all of them, and the CIGAR pass with the contig bounds),
# and prints their shares. Target for the CIGAR and bound checks: under 2%.
#
#   bench/record_checks.sh [BAM]   (default: 8 copies of the test reads)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
cmake --build "$ROOT/$BUILD" --target bench_bam >/dev/null
EXE=$(find "$ROOT/$BUILD" -name bench_bam -type f -perm -u+x | head -1)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvchecks.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
BAM=${1:-}
if [ -z "$BAM" ]; then
  TD=${QV_TESTDATA:-$ROOT/$BUILD/testdata}
  bash "$ROOT/scripts/gen-testdata.sh" "$TD" >/dev/null 2>&1
  samtools cat -o "$WORK/in.bam" $(for i in 1 2 3 4 5 6 7 8; do echo "$TD/reads.bam"; done)
  BAM=$WORK/in.bam
fi
# Three runs each; the best of each is compared. The check benchmarks make
# 16 passes with each record in cache (as in the reader): one pass is 1/16.
QV_BENCH_BAM=$BAM "$EXE" --benchmark_repetitions=3 --benchmark_format=csv 2>/dev/null |
  awk -F, '/_mean|_median|_stddev|_cv/ { next }
    /BM_BamDecodeAll/ { t = $4 + 0; if (!d || t < d) d = t }
    /BM_BamRecordChecks/ { t = $4 / 16; if (!c || t < c) c = t }
    /BM_BamCigarAndBoundChecks/ { t = $4 / 16; if (!g || t < g) g = t }
    END { printf "decode %.1f ms; all record checks %.2f ms (%.2f%% of decoding); CIGAR pass and contig bounds %.2f ms (%.2f%%)\n", d, c, 100 * c / d, g, 100 * g / d }'
