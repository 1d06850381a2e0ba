#!/usr/bin/env bash
# Read offsets at every position of every read of chr3, and of a stretch of
# chr1 that holds deletions, against pysam.
set -euo pipefail
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$QV_DRIVER_TEST" -t 2 -r "$QV_TESTDATA/ref.fa" -i "$QV_TESTDATA/reads.bam" \
  --algo TestSiteOffsets "$WORK/chr3.txt" chr3 2>/dev/null
/usr/bin/python3 "$QV_SRC/tests/algo/annotator/site_offsets.py" "$WORK/chr3.txt" "$QV_TESTDATA/reads.bam" chr3
"$QV_DRIVER_TEST" -t 2 -r "$QV_TESTDATA/ref.fa" -i "$QV_TESTDATA/reads.bam" --interval chr1:1-400000 \
  --algo TestSiteOffsets "$WORK/chr1.txt" chr1 2>/dev/null
/usr/bin/python3 "$QV_SRC/tests/algo/annotator/site_offsets.py" "$WORK/chr1.txt" "$QV_TESTDATA/reads.bam" \
  chr1:1-400000 1
