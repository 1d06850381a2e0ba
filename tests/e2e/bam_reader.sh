#!/usr/bin/env bash
# BAM reader against samtools: record text, region counts, reads without
# coordinates, index read counts and the reader statistics line.
# Usage: bam_reader.sh BAM_TOOL   (env: QV_TESTDATA)
set -euo pipefail
set -f  # regions such as "*" are words, not patterns
TOOL=${1:?bam_tool path}
BAM=$QV_TESTDATA/reads.bam
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Records as SAM columns 1-11.
"$TOOL" dump "$BAM" > "$W/ours.txt"
samtools view "$BAM" | cut -f1-11 > "$W/theirs.txt"
cmp -s "$W/ours.txt" "$W/theirs.txt" || fail "dump differs from samtools view"
# With aux fields (this data set has no float fields, whose text differs).
"$TOOL" dump "$BAM" 2 > "$W/ours2.txt"
samtools view "$BAM" > "$W/theirs2.txt"
cmp -s "$W/ours2.txt" "$W/theirs2.txt" || fail "full dump differs from samtools view"

# SAM text through the SAM reader, and two SAM files concatenated on stdin.
samtools view -h "$BAM" > "$W/reads.sam"
"$TOOL" samdump "$W/reads.sam" 2 > "$W/sam.txt"
cmp -s "$W/sam.txt" "$W/theirs2.txt" || fail "SAM reader differs from samtools view"
# SAM read and written back as BAM gives the same records.
"$TOOL" sam2bam "$W/reads.sam" "$W/from_sam.bam" || fail "sam2bam"
samtools quickcheck "$W/from_sam.bam" || fail "BAM written from SAM is not valid"
samtools view "$W/from_sam.bam" | cmp -s - "$W/theirs2.txt" || fail "SAM to BAM round trip differs"
n=$(cat "$W/reads.sam" "$W/reads.sam" | "$TOOL" samdump - | wc -l)
[ "$n" = $((2 * $(wc -l < "$W/theirs2.txt"))) ] || fail "concatenated SAM gave $n records"

# 2. A BAM with placed and unplaced unmapped reads beside the mapped ones.
{
  samtools view -H "$BAM"
  samtools view "$BAM"
  samtools view "$BAM" | awk 'NR % 97 == 0' | awk 'BEGIN{OFS="\t"} {print $1"_u",4,"*",0,0,"*","*",0,0,$10,$11}'
  samtools view "$BAM" chr2:1000-60000 | awk 'NR % 13 == 0' |
    awk 'BEGIN{OFS="\t"} {print $1"_p",4,$3,$4,0,"*","=",$4,0,$10,$11}'
} | samtools sort -o "$W/mixed.bam" - 2>/dev/null
samtools index "$W/mixed.bam"
REGIONS="chr1 chr2 chr3 chr1:1-1 chr1:1000-2000 chr1:16384-16385 chr1:100000-250000
chr1:2499000-2500000 chr2:1-300000 chr2:150000-150001 chr3:1-100 chr3:16000-16500
chr1:500000-500000 chr1:1234567-1300000 chr2:65536-131072 chr1:2000000-2100000 chr3:8000-9000
chr1:999999-1000001 chr2:299000-300000 chr2:1000-5000 *"
for B in "$BAM" "$W/mixed.bam"; do
  # shellcheck disable=SC2086
  "$TOOL" count "$B" $REGIONS > "$W/c1.txt"
  for r in $REGIONS; do printf '%s\t%s\n' "$r" "$(samtools view -c "$B" "$r")"; done > "$W/c2.txt"
  diff "$W/c1.txt" "$W/c2.txt" >&2 || fail "region counts differ for $B"
  want=$(samtools idxstats "$B" | awk '{s += $3 + $4} END {print s}')
  got=$("$TOOL" idxcount "$B")
  [ "$got" = "$want" ] || fail "index read count $got, idxstats $want for $B"
done
nu=$(samtools view -c "$W/mixed.bam" '*')
[ "$nu" -gt 0 ] || fail "test BAM has no unplaced reads"
# An index without the metadata pseudo-bins: the unplaced reads are found by
# scanning from the last chunk end.
cp "$W/mixed.bam" "$W/nometa.bam"
/usr/bin/python3 - "$W/mixed.bam.bai" "$W/nometa.bam.bai" <<'PY'
import struct, sys
b = open(sys.argv[1], 'rb').read()
out = bytearray(b[:8]); p = 8
(n_ref,) = struct.unpack_from('<i', b, 4)
for _ in range(n_ref):
    (n_bin,) = struct.unpack_from('<i', b, p); p += 4
    bins = []
    for _ in range(n_bin):
        bin_, n_chunk = struct.unpack_from('<Ii', b, p)
        raw = b[p:p + 8 + 16 * n_chunk]; p += 8 + 16 * n_chunk
        if bin_ != 37450: bins.append(raw)
    out += struct.pack('<i', len(bins)) + b''.join(bins)
    (n_intv,) = struct.unpack_from('<i', b, p)
    out += b[p:p + 4 + 8 * n_intv]; p += 4 + 8 * n_intv
out += b[p:]
open(sys.argv[2], 'wb').write(out)
PY
[ "$("$TOOL" count "$W/nometa.bam" '*' chr2:1000-5000 | cut -f2 | tr '\n' ' ')" = \
  "$nu $(samtools view -c "$W/mixed.bam" chr2:1000-5000) " ] || fail "unplaced reads without pseudo-bins"

# 3. Window by window: one statistics line, one index query, no seeks after
# the first window.
out=$(BAMCACHE_DUMPSTAT=1 "$TOOL" windows "$BAM" chr1 100000 2> "$W/err.txt")
[ "$out" = "$(samtools view -c "$BAM" chr1)" ] || fail "window total $out"
[ "$(grep -c '^stat: total ' "$W/err.txt")" = 1 ] || fail "expected one stat line: $(cat "$W/err.txt")"
grep -Eq '^stat: total 25/[01]/[01] fills/seeks/fseeks [0-9]+/0/[0-9]+/0 records/skipped/dropped/fetched .*reads\.bam$' \
  "$W/err.txt" || fail "stat line: $(cat "$W/err.txt")"
"$TOOL" windows "$BAM" chr1 100000 2> "$W/err2.txt" > /dev/null
[ ! -s "$W/err2.txt" ] || fail "statistics printed without BAMCACHE_DUMPSTAT"
echo "bam_reader: ok"
