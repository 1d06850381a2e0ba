#!/usr/bin/env bash
# rANS 4x8 against the public codec vectors: each vector decodes to its
# source text (first field of each line, joined), and the text re-encoded
# with either order decodes back to it in at most 1.05 times the vector's size.
# Usage: cram_rans_vectors.sh CRAM_TOOL   (env: QV_SRC)
set -euo pipefail
TOOL=${1:?cram_tool path}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dir=${QV_SRC:?}/tests/data/conformance/cram/codecs
n=0
for name in q4 q8 q40+dir qvar; do
  src=$dir/gzip/$name.gz
  [ -f "$src" ] || fail "test data file missing: $src"
  gzip -cd "$src" | awk '{printf "%s", $1}' >"$W/text"
  for order in 0 1; do
    vec=$dir/rans4x8/$name.$order
    [ -f "$vec" ] || fail "test data file missing: $vec"
    "$TOOL" rans -d "$vec" >"$W/dec" || fail "$vec does not decode"
    [ "$(md5sum <"$W/dec")" = "$(md5sum <"$W/text")" ] || fail "$vec decodes to other bytes"
    "$TOOL" rans "-$order" "$W/text" >"$W/enc" || fail "$name.$order: encoding failed"
    "$TOOL" rans -d "$W/enc" >"$W/back" || fail "$name.$order: re-encoded stream does not decode"
    cmp -s "$W/back" "$W/text" || fail "$name.$order: round trip differs"
    ours=$(stat -c %s "$W/enc")
    theirs=$(stat -c %s "$vec")
    [ "$((ours * 100))" -le "$((theirs * 105))" ] || fail "$name.$order: $ours bytes against the vector's $theirs"
    n=$((n + 1))
  done
done
echo "OK ($n vectors)"
