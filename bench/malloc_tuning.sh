#!/usr/bin/env bash
# Memory cost of the driver's allocator settings (src/base/malloc_tuning.cpp):
# Dedup, QualCal and Zizudavovu on bench/gen-data.sh's full set, each with
# the settings and with the C library's own (QUORVANE_MALLOC_TUNING=0), at
# several thread counts. Prints wall time, peak RSS (/usr/bin/time) and the
# RSS still held when the process exits (read from /proc/self/status by a
# preloaded library's destructor, after the run has freed its data), and
# checks that both settings write the same outputs.
#   bench/malloc_tuning.sh DATA_DIR [THREADS...]      (default threads: 8 32 64)
# QV_BENCH_CALL_INTERVAL limits Zizudavovu to an interval (default: the whole
# set); Dedup and QualCal always read everything.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
DATA=${1:?usage: malloc_tuning.sh DATA_DIR [THREADS...]}
shift
THREADS=("$@")
[ ${#THREADS[@]} -gt 0 ] || THREADS=(8 32 64)
[ -f "$DATA/.complete" ] || { echo "$DATA is not complete (no .complete)" >&2; exit 1; }
D="$ROOT/$BUILD/driver"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvmalloc.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cat > "$WORK/rss_at_exit.c" <<'EOF'
#include <stdio.h>
#include <string.h>
__attribute__((destructor)) static void report(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  if (!f) return;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) fprintf(stderr, "rss_at_exit %s", line + 6);
  fclose(f);
}
EOF
cc -O2 -shared -fPIC -o "$WORK/rss_at_exit.so" "$WORK/rss_at_exit.c"
REF=$DATA/ref.fa
IN=$DATA/reads.bam
"$D" -r "$REF" -i "$IN" -t 8 --algo LocusCollector --fun score_info "$WORK/score.txt.gz" >/dev/null 2>&1
interval=()
[ -z "${QV_BENCH_CALL_INTERVAL:-}" ] || interval=(--interval "$QV_BENCH_CALL_INTERVAL")
body() {  # FILE: its records, whatever the header says about the run
  case "$1" in
    *.bam) samtools view "$1" | md5sum ;;
    *.vcf.gz) bgzip -dc "$1" | grep -v '^##' | md5sum ;;
    *) grep -v '^#' "$1" | md5sum ;;
  esac
}
# measure NAME SETTING THREADS OUT args...: one run, one table line.
measure() {
  local name=$1 setting=$2 t=$3 out=$4
  shift 4
  local env=()
  [ "$setting" = tuned ] || env=(QUORVANE_MALLOC_TUNING=0)
  # Only the driver loads the reporter (not the timer around it); a child
  # process it starts would report too, hence the largest value.
  env "${env[@]}" /usr/bin/time -f '%e %M' -o "$WORK/time.txt" env LD_PRELOAD="$WORK/rss_at_exit.so" \
    "$D" -r "$REF" -t "$t" "$@" "$out" >/dev/null 2>"$WORK/run.err" || { tail -3 "$WORK/run.err" >&2; return 1; }
  local kept
  kept=$(awk '/^rss_at_exit/ && $2 > m { m = $2 } END { print m + 0 }' "$WORK/run.err")
  read -r wall peak < "$WORK/time.txt"
  printf '%-11s -t %-3s %-8s %8.1f s %8.0f MB peak %8.0f MB at exit   load %s\n' "$name" "$t" "$setting" "$wall" \
    "$(echo "$peak / 1024" | bc -l)" "$(echo "${kept:-0} / 1024" | bc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  body "$out" > "$out.sum"
}
echo "data: $DATA; $(nproc) processors; $(uptime)"
for t in "${THREADS[@]}"; do
  for setting in tuned default; do
    measure Dedup $setting "$t" "$WORK/dedup.$setting.bam" -i "$IN" --algo Dedup --score_info "$WORK/score.txt.gz"
    measure QualCal $setting "$t" "$WORK/qcal.$setting.table" -i "$IN" --algo QualCal -k "$DATA/truth.vcf.gz"
    measure Zizudavovu $setting "$t" "$WORK/calls.$setting.vcf.gz" -i "$IN" "${interval[@]}" --algo Zizudavovu
  done
  for f in dedup.%s.bam qcal.%s.table calls.%s.vcf.gz; do
    # shellcheck disable=SC2059
    cmp -s "$WORK/$(printf "$f" tuned).sum" "$WORK/$(printf "$f" default).sum" ||
      echo "outputs differ between the settings: $(printf "$f" '*') at -t $t" >&2
  done
done
