#!/usr/bin/env bash
# callable_bed.sh OUT.bed MINS BAM...: the runs of positions (BED) where the
# i-th BAM has at least the i-th of the comma-separated MINS reads of mapping
# quality 20 or more (one MIN applies to every BAM). samtools depth leaves out
# duplicates, secondary and QC-failed reads.
set -euo pipefail
OUT=${1:?usage: callable_bed.sh OUT.bed MINS BAM...}
MINS=${2:?usage: callable_bed.sh OUT.bed MINS BAM...}
shift 2
samtools depth -a -Q 20 "$@" | awk -v OFS='\t' -v mins="$MINS" '
  BEGIN { n = split(mins, m, ",") }
  { for (i = 3; i <= NF; i++) if ($i < m[n == 1 ? 1 : i - 2]) next }
  {
    if ($1 == c && $2 == e + 1) { e = $2; next }
    if (c != "") print c, b - 1, e
    c = $1; b = $2; e = $2
  }
  END { if (c != "") print c, b - 1, e }' > "$OUT"
