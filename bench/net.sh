#!/usr/bin/env bash
# Loopback HTTP read throughput: our remote handle (1 MiB ranged GETs) against
# `curl -s -o /dev/null` fetching the same file from the same stand-in server.
#   bench/net.sh [SIZE_MB]   (default 256)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
MB=${1:-256}
BIN=$ROOT/$BUILD/bench/bench_net
[ -x "$BIN" ] || cmake --build "$ROOT/$BUILD" --target bench_net >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/qvnet.XXXXXX")
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$W"' EXIT
head -c $((MB * 1048576)) /dev/urandom > "$W/big.bin"
/usr/bin/python3 "$ROOT/tests/e2e/net/http_stand_in.py" files "$W" --port-file "$W/port" --lifetime 900 &
PID=$!
for _ in $(seq 100); do [ -s "$W/port" ] && break; sleep 0.1; done
URL=http://127.0.0.1:$(cat "$W/port")/big.bin
unset http_proxy HTTP_PROXY
ours=$(QV_BENCH_URL=$URL "$BIN" --benchmark_format=csv 2>/dev/null | awk -F, '/BM_Remote/ {printf "%.1f", $6 / 1e6}')
t0=$(date +%s.%N)
for _ in 1 2 3; do curl -s -o /dev/null "$URL"; done
t1=$(date +%s.%N)
peer=$(echo "$t0 $t1 $MB" | awk '{printf "%.1f", 3 * $3 * 1048576 / ($2 - $1) / 1e6}')
echo "file ${MB} MiB on loopback: ours ${ours} MB/s (1 MiB ranges), curl ${peer} MB/s (one GET)"
