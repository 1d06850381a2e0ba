#!/usr/bin/env bash
# Remote BAM inputs over plain HTTP against a loopback stand-in: 1 MiB ranged
# reads give the local counts; missing, forbidden and failing URLs; redirects
# with 429 back-off; chunked answers; servers that ignore Range or omit the
# size are refused.  Usage: net_http.sh BAM_TOOL
source "$QV_SRC/tests/e2e/net/common.sh"

start http http_stand_in.py files "$W/srv"
URL=http://127.0.0.1:$PORT

# 1. Same counts as the local file; every GET is one 1 MiB range (the last shorter).
counts "$URL/reads.bam"
size=$(stat -c %s "$BAM")
awk -v size="$size" '$1 == "GET" && $2 == "/reads.bam" {
    split($3, r, /[=-]/); a = r[3]; b = r[4]; n++
    if (b - a + 1 > 1048576) { print "range too long: " $3; bad = 1 }
    if (b - a + 1 < 1048576 && b != size - 1) { print "short range: " $3; bad = 1 }
  } END { if (!n) { print "no GET"; bad = 1 } exit bad }' "$W/http.log" || fail "ranges"
grep -q "^HEAD /reads.bam.bai" "$W/http.log" || fail "no HEAD for the index"

# 2. Open failures with the reader's message and status 1.
refused "$URL/missing/reads.bam" "Failed to open $URL/missing/reads.bam: No such file or directory"
refused "$URL/forbidden/reads.bam" "Failed to open $URL/forbidden/reads.bam: Permission denied"
refused "$URL/fail/reads.bam" "Failed to open $URL/fail/reads.bam: Input/output error"
# A 302 to another place, where every request is first answered 429.
: > "$W/http.log"
counts "$URL/redir/reads.bam"
grep -q "^GET /throttle/reads.bam" "$W/http.log" || fail "redirect not followed"
if grep -q "^GET /redir/reads.bam " "$W/http.log"; then fail "GETs did not stay at the redirect target"; fi
# Five 429 answers in a row fail.
refused "$URL/always429/reads.bam" "Input/output error"

# 3. Chunked bodies read the same.
counts "$URL/chunked/reads.bam"

# 4. A server that ignores Range: refused, never read as the wrong bytes.
refused "$URL/norange/reads.bam" "Ranged read bytes="
# A HEAD without content-length is an error, not an empty file.
refused "$URL/nolen/reads.bam" "no valid content-length"
echo "net_http: ok"
