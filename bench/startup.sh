#!/usr/bin/env bash
# Start-up cost of `driver`: the median wall time of "driver --version" and
# of a no-op run over N runs (default 50). Target: well under 50 ms, so that
# no heavy work hides in static initialisers.
#
#   BUILD_DIR=build bash bench/startup.sh [N]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
D="$ROOT/$BUILD/driver"
N=${1:-50}
[ -x "$D" ] || { echo "no driver at $D (build first)" >&2; exit 1; }

median_ms() {
  local i t0 t1
  for ((i = 0; i < N; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)] / 1000}'
}

printf "driver --version        median %s ms over %d runs\n" "$(median_ms "$D" --version)" "$N"
printf "driver (usage)          median %s ms over %d runs\n" "$(median_ms "$D")" "$N"
printf "/bin/true (floor)       median %s ms over %d runs\n" "$(median_ms /bin/true)" "$N"
