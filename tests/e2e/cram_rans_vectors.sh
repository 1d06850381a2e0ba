#!/usr/bin/env bash
# rANS 4x8 against the public codec vectors: each vector decodes to its
# source text (first field of each line, joined), and the text re-encoded
# with either order decodes back to it in at most 1.05 times the vector's size.
# Usage: cram_rans_vectors.sh CRAM_TOOL   (env: QV_SHARED, else QV_SRC/../shared)
set -euo pipefail
TOOL=${1:?cram_tool path}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

n=0
for dir in "${QV_SHARED:-$QV_SRC/../shared}/formats/conformance/cram/codecs"; do
  [ -d "$dir/rans4x8" ] || continue
  for vec in "$dir"/rans4x8/*.[01]; do
    name=$(basename "$vec")
    src=$dir/gzip/${name%.*}.gz
    [ -f "$src" ] || continue
    gzip -cd "$src" | awk '{printf "%s", $1}' >"$W/text"
    "$TOOL" rans -d "$vec" >"$W/dec" || fail "$vec does not decode"
    [ "$(md5sum <"$W/dec")" = "$(md5sum <"$W/text")" ] || fail "$vec decodes to other bytes"
    order=${name##*.}
    "$TOOL" rans "-$order" "$W/text" >"$W/enc" || fail "$name: encoding failed"
    "$TOOL" rans -d "$W/enc" >"$W/back" || fail "$name: re-encoded stream does not decode"
    cmp -s "$W/back" "$W/text" || fail "$name: round trip differs"
    ours=$(stat -c %s "$W/enc")
    theirs=$(stat -c %s "$vec")
    [ "$((ours * 100))" -le "$((theirs * 105))" ] || fail "$name: $ours bytes against the vector's $theirs"
    n=$((n + 1))
  done
done
if [ "$n" -eq 0 ]; then
  echo "SKIP: the shared conformance set is not beside the checkout"
  exit 0
fi
[ "$n" -eq 8 ] || fail "only $n of the 8 vectors found"
echo "OK ($n vectors)"
