# Shared helpers of the remote-input e2e scripts (sourced). Stand-in servers
# listen on 127.0.0.1 only, are started here and killed on exit.
set -euo pipefail
set -f
TOOL=${1:?bam_tool path}
NET=$QV_SRC/tests/e2e/net
PY=/usr/bin/python3
BAM=$QV_TESTDATA/reads.bam
W=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Nothing here may go through a proxy of the environment.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY
mkdir -p "$W/srv"
cp "$BAM" "$W/srv/reads.bam"
cp "$BAM.bai" "$W/srv/reads.bam.bai"
REGIONS="chr1 chr2 chr3 chr1:100000-250000 chr2:1-300000 chr3:8000-9000"

# start NAME SCRIPT ARGS...: runs a stand-in, waits for its port, sets PORT.
start() {
  local name=$1 script=$2
  shift 2
  "$PY" "$NET/$script" "$@" --port-file "$W/$name.port" --log "$W/$name.log" --lifetime 600 \
    2> "$W/$name.err" &
  PIDS+=($!)
  for _ in $(seq 300); do
    [ -s "$W/$name.port" ] && break
    sleep 0.1
  done
  [ -s "$W/$name.port" ] || fail "$name did not start: $(cat "$W/$name.err")"
  PORT=$(cat "$W/$name.port")
}

"$TOOL" count "$BAM" $REGIONS > "$W/local.txt"
"$TOOL" idxcount "$BAM" >> "$W/local.txt"
# counts URL [env...]: region and index counts of a URL, checked against the local file.
counts() {
  local url=$1
  "$TOOL" count "$url" $REGIONS > "$W/remote.txt" 2> "$W/remote.err" || fail "count $url: $(cat "$W/remote.err")"
  "$TOOL" idxcount "$url" >> "$W/remote.txt" 2>> "$W/remote.err" || fail "idxcount $url"
  cmp -s "$W/local.txt" "$W/remote.txt" || fail "counts of $url differ: $(diff "$W/local.txt" "$W/remote.txt")"
}
# refused URL TEXT: bam_tool fails with status 1 and TEXT in its error stream.
refused() {
  local url=$1 text=$2 rc=0
  "$TOOL" count "$url" chr1 > "$W/out.txt" 2> "$W/err.txt" || rc=$?
  [ "$rc" = 1 ] || fail "$url: status $rc, expected 1 ($(cat "$W/err.txt"))"
  grep -qF -- "$text" "$W/err.txt" || fail "$url: no '$text' in: $(cat "$W/err.txt")"
}
