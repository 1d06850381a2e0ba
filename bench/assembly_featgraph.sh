#!/usr/bin/env bash
# Per-region time of the local assemblers through the assembly probe:
# median and 99th-percentile milliseconds per region and regions per second,
# at several thread counts, on the 50x set and on the 2000x contig.
#   bench/assembly_featgraph.sh [--assembler NAME]... [--threads "1 2 8"] [--data DIR]
# NAME is any probe assembler (fg, ...); default fg. DIR holds the asm set of
# scripts/gen-testdata.sh (default $BUILD_DIR/testdata/asm).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
THREADS="1 2 8"
DATA=
ASSEMBLERS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --assembler) ASSEMBLERS+=("$2"); shift ;;
    --threads) THREADS=$2; shift ;;
    --data) DATA=$2; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ ${#ASSEMBLERS[@]} -gt 0 ] || ASSEMBLERS=(fg)
[ -n "$DATA" ] || DATA="$ROOT/$BUILD/testdata/asm"
[ -s "$DATA/reads50.bam" ] || bash "$ROOT/scripts/gen-testdata.sh" "$(dirname "$DATA")" asm >/dev/null
cmake --build "$ROOT/$BUILD" --target driver_test >/dev/null
P=$(find "$ROOT/$BUILD" -name driver_test -type f -perm -u+x | head -1)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvasm.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# med_ms and p99_ms: the probe's whole region (reads, clips, assembly,
# trimming); asm_ms: the assembler's own profile counter, mean per call.
printf '%-10s %-14s %3s %8s %8s %9s %9s %8s\n' assembler input t regions med_ms p99_ms regions/s asm_ms
for a in "${ASSEMBLERS[@]}"; do
  for input in "reads50.bam:" "deep2000.bam:--interval asm3"; do
    bam=${input%%:*}
    extra=${input#*:}
    for t in $THREADS; do
      start=$(date +%s.%N)
      # shellcheck disable=SC2086
      "$P" -t "$t" -r "$DATA/ref.fa" -i "$DATA/$bam" $extra --algo TestAssemble --assembler "$a" --clip_flags 0 \
        --timing "$WORK/timing.txt" "$WORK/out.txt" 2>"$WORK/err.txt" || { tail -3 "$WORK/err.txt" >&2; exit 1; }
      end=$(date +%s.%N)
      own=$(awk '/^"[a-z_]*assemble[a-z_]*": / {printf "%.2f", $8 * 1000 / $2; exit}' "$WORK/err.txt")
      cut -f2 "$WORK/timing.txt" | sort -n | awk -v a="$a" -v b="$bam" -v t="$t" -v s="$start" -v e="$end" -v own="${own:--}" '
        {v[NR] = $1}
        END {
          m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          k = int(NR * 0.99 + 0.999); if (k < 1) k = 1
          printf "%-10s %-14s %3d %8d %8.2f %9.2f %9.1f %8s\n", a, b, t, NR, m / 1000, v[k] / 1000, NR / (e - s), own
        }'
    done
  done
done
