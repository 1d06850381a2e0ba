#!/usr/bin/env bash
# CRAM decoding against samtools and the public conformance files: every
# variant of the fixture set decodes to what samtools prints, ranges without
# an index, damaged inputs fail naming the file, header-only files written
# here read back in samtools, and the closing statistics add up.
# Usage: cram_read.sh CRAM_TOOL   (env: QV_TESTDATA, QV_SRC)
set -euo pipefail
TOOL=$(realpath "${1:?cram_tool path}")
D=$QV_TESTDATA/cram
REF=$QV_TESTDATA/ref.fa
CONF=$QV_SRC/tests/data/conformance/cram
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
same() {  # label file1 file2
  cmp -s "$2" "$3" || { diff "$2" "$3" | head -6 | cut -c 1-300 >&2 || true; fail "$1"; }
}
sort_tags() { perl -F'\t' -lane 'print join("\t", @F[0..10], sort @F[11..$#F])'; }

variants="v21 v30 v30bzlz l1 l9 noref embed multi small v20 v21rans"
# Our decodings of all files from one start of the tool each (cram_tool
# views: one output file per input), then samtools' of each.
mkdir "$W/v" "$W/vmd0"
files=() edges=()
for b in sub edge; do
  for v in $variants; do files+=("$D/$b.$v.cram"); done
done
for v in $variants; do edges+=("$D/edge.$v.cram"); done
"$TOOL" views "$REF" "$W/v" "${files[@]}" 2>"$W/err" || { cat "$W/err" >&2; fail "fixture variants do not decode"; }
"$TOOL" views "$REF" "$W/vmd0" "${edges[@]}" decode_md=0 2>"$W/err" ||
  { cat "$W/err" >&2; fail "edge variants do not decode with decode_md=0"; }
for b in sub edge; do
  for v in $variants; do
    f=$D/$b.$v.cram
    samtools view -T "$REF" "$f" >"$W/peer"
    same "$b.$v differs from samtools" "$W/v/$b.$v.cram.sam" "$W/peer"
    if [ "$b" = edge ]; then
      samtools view -T "$REF" --input-fmt-option decode_md=0 "$f" >"$W/peer"
      same "$b.$v with decode_md=0 differs from samtools" "$W/vmd0/$b.$v.cram.sam" "$W/peer"
    fi
  done
done
# Against the BAM the CRAM was made from, optional fields in any order.
"$TOOL" view "$REF" "$D/sub.v30.cram" | sort_tags >"$W/ours"
samtools view "$D/sub.bam" | sort_tags >"$W/peer"
same "sub.v30 differs from sub.bam" "$W/ours" "$W/peer"
# Edge records equal the BAM apart from MD/NM, which the decoder makes for
# records that had none; the deliberately wrong stored ones come back as
# they were, with MD generation on or off.
no_mdnm() { perl -F'\t' -lane 'print join("\t", @F[0..10], sort grep { !/^(MD|NM):/ } @F[11..$#F])'; }
"$TOOL" view "$REF" "$D/edge.v30.cram" | no_mdnm >"$W/ours"
samtools view "$D/edge.bam" | no_mdnm >"$W/peer"
same "edge.v30 differs from edge.bam" "$W/ours" "$W/peer"
for md in 0 1; do
  k=$("$TOOL" view "$REF" "$D/edge.v30.cram" decode_md=$md | grep -c 'MD:Z:99A0.*NM:i:7' || true)
  [ "$k" = 6 ] || fail "stored MD/NM with decode_md=$md: $k of 6"
done
[ "$("$TOOL" view "$REF" "$D/edge.v30.cram" | awk '$10=="*"' | wc -l)" -ge 6 ] || fail "SEQ * records lost"

# Ranges served by skipping containers and slices.
regions="chr2:5000-6000 chr1:1-1 chr1:1-200000 chr1:150000-150100 chr1:199990-250000 chr2 chr3 chr3:16400-16500
chr2:1-1 chr2:299900-300000 chr1:100000-100000 chr2:100-20000 chr2:123456-123600 chr3:1-5000 chr3:8000-8200
chr1:50000-60000 chr2:250000-260000 chr1:199000-199500 chr2:1-300000 chr3:16500-16500 chr1:2000000-2100000"
# Under the sanitizers the variant with several references per slice stands
# for all four (its seeks differ most; the many small containers of "small"
# are crossed below).
range_variants="v21 v30 multi small"
[ -n "${QV_SANITIZED:-}" ] && range_variants="multi"
# Both tools print the regions one after the other (each from a fresh open
# of the file, a region's records in file order): one run of each per
# variant, compared region by region.
for v in $range_variants; do
  # shellcheck disable=SC2086
  "$TOOL" view "$REF" "$D/sub.$v.cram" $regions >"$W/ours" 2>"$W/err" || { cat "$W/err" >&2; fail "sub.$v regions failed"; }
  # shellcheck disable=SC2086
  samtools view -T "$REF" "$D/sub.$v.cram" $regions >"$W/peer"
  same "sub.$v regions differ from samtools" "$W/ours" "$W/peer"
done
# One region across a container boundary of the small-slice variant.
read -r ref1 start1 span1 _ < <(zcat "$D/sub.small.cram.crai" | awk '$1==1' | sed -n 4p)
r="chr2:$((start1 - 50))-$((start1 + 50))"
"$TOOL" view "$REF" "$D/sub.small.cram" "$r" >"$W/ours"
samtools view -T "$REF" "$D/sub.small.cram" "$r" >"$W/peer"
same "sub.small $r differs" "$W/ours" "$W/peer"

# Conformance files with their expected records, all decoded by one start
# of the tool (from their directory: their references are named relative to
# it) and compared in one pass.
names=()
for f in "$CONF"/3.0/passed/*.cram; do
  [ -f "${f%.cram}.sam" ] && names+=("${f##*/}")
done
[ "${#names[@]}" -ge 60 ] || fail "only ${#names[@]} conformance files"
mkdir "$W/conf"
(cd "$CONF/3.0/passed" && "$TOOL" views ../../ce.head.fa "$W/conf" "${names[@]}" decode_md=0) 2>"$W/err" ||
  { cat "$W/err" >&2; fail "conformance files do not all decode"; }
/usr/bin/python3 - "$CONF/3.0/passed" "$W/conf" "${names[@]}" <<'PY' || fail "conformance files differ from their .sam"
import sys
src, ours, bad = sys.argv[1], sys.argv[2], 0
for name in sys.argv[3:]:
    want = [l for l in open("%s/%s.sam" % (src, name[:-5])) if not l.startswith("@")]
    got = open("%s/%s.sam" % (ours, name)).readlines()
    if got != want:
        bad += 1
        diff = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
        print("%s differs from its .sam at record %d (%d records, %d expected)" % (name, diff + 1, len(got), len(want)),
              file=sys.stderr)
sys.exit(1 if bad else 0)
PY
for t in 0707_tag 0708_tag; do
  (cd "$CONF/3.0/passed" && "$TOOL" view ../../ce.head.fa $t.cram) >"$W/ours"
  grep -v '^@' "$CONF/3.0/passed/$t.sam" >"$W/peer"
  same "$t: stored MD/NM not kept" "$W/ours" "$W/peer"
done
# Another writer's file with 3,000 records per container, read without a
# reference: the records samtools reads, the first 400 those of the BAM it
# was made from.
f=$CONF/3.0/passed/level-1.head.cram
[ -f "$f" ] || fail "test data file missing: $f"
"$TOOL" view - "$f" >"$W/ours" || fail "level-1.head.cram does not decode"
samtools view "$f" >"$W/peer"
[ "$(wc -l <"$W/peer")" = 3000 ] || fail "level-1.head.cram: samtools reads $(wc -l <"$W/peer") records"
same "level-1.head.cram differs from samtools" "$W/ours" "$W/peer"
samtools view "$CONF/../bam/level-1.head.bam" >"$W/peer"
head -400 "$W/ours" >"$W/ours400"
same "level-1.head.cram differs from level-1.head.bam" "$W/ours400" "$W/peer"
f=$CONF/3.1/passed/level-1.head.cram
[ -f "$f" ] || fail "test data file missing: $f"
if "$TOOL" view - "$f" >/dev/null 2>"$W/err"; then fail "a 3.1 file decoded"; fi
grep -q "rANS Nx16" "$W/err" || { cat "$W/err" >&2; fail "3.1 failure does not name the method"; }

# Damaged inputs: each a failure naming the file.
bad() {  # label file [expected stderr text] [tool args...]
  local label=$1 file=$2 text=${3:-}
  shift 3 || shift $#
  if "$TOOL" view "$REF" "$file" "$@" >"$W/out" 2>"$W/err"; then fail "$label: accepted"; fi
  grep -qF "$file" "$W/err" || { cat "$W/err" >&2; fail "$label: message does not name the file"; }
  [ -z "$text" ] || grep -qF "$text" "$W/err" || { cat "$W/err" >&2; fail "$label: no '$text'"; }
}
src=$D/sub.v30.cram
head -c -38 "$src" >"$W/noeof.cram"
bad "no end-of-file container" "$W/noeof.cram" "corrupted or truncated file"
[ -s "$W/out" ] || fail "records before the missing end-of-file container were not delivered"
size=$(stat -c %s "$src")
head -c $((size / 2)) "$src" >"$W/cut.cram"
bad "file cut inside a container" "$W/cut.cram" "corrupted or truncated file"
cp "$CONF/3.0/failed/0000_empty_noeof.cram" "$W/"
bad "0000_empty_noeof" "$W/0000_empty_noeof.cram" "corrupted or truncated file"
(cd "$CONF/3.0/passed" && "$TOOL" view ../../ce.head.fa 0001_empty_eof.cram >"$W/out") || fail "0001_empty_eof failed"
[ ! -s "$W/out" ] || fail "0001_empty_eof gave records"
# Byte offsets: the first data container follows the header container.
hdr_end=$(/usr/bin/python3 - "$src" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
p = 26
n = struct.unpack('<i', d[p:p + 4])[0]
q = p + 4
def itf8(q):
    b = d[q]
    k = 1 if b < 0x80 else 2 if b < 0xc0 else 3 if b < 0xe0 else 4 if b < 0xf0 else 5
    return q + k
def ltf8(q):
    b, k = d[q], 1
    while k < 9 and (b << (k - 1)) & 0x80:
        k += 1
    return q + k
for f in 'iiii':
    q = itf8(q)
q = ltf8(ltf8(q))
q = itf8(q)
nl = d[q]
q = itf8(q)
for _ in range(nl):
    q = itf8(q)
q += 4
print(q + n)
PY
)
/usr/bin/python3 - "$src" "$W/crc.cram" "$((hdr_end + 5))" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read()); d[int(sys.argv[3])] ^= 0x01; open(sys.argv[2], 'wb').write(d)
PY
bad "container header byte changed" "$W/crc.cram" "Container header CRC32 failure"
"$TOOL" view "$REF" "$W/crc.cram" ignore_crc32=1 >"$W/out" 2>"$W/err" || { cat "$W/err" >&2; fail "ignore_crc32=1 still fails"; }
[ "$(wc -l <"$W/out")" = "$(samtools view -c -T "$REF" "$src")" ] || fail "ignore_crc32=1 lost records"
/usr/bin/python3 - "$src" "$W/blk.cram" "$((hdr_end + 200))" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read()); d[int(sys.argv[3])] ^= 0x40; open(sys.argv[2], 'wb').write(d)
PY
bad "data block byte changed" "$W/blk.cram" "Block CRC32 failure"
/usr/bin/python3 - "$src" "$W/v4.cram" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read()); d[4] = 4; d[5] = 0; open(sys.argv[2], 'wb').write(d)
PY
if "$TOOL" view "$REF" "$W/v4.cram" >/dev/null 2>"$W/err"; then fail "major version 4 accepted"; fi
grep -qF "Expected 1.x, 2.x or 3.x, got 4.0" "$W/err" || { cat "$W/err" >&2; fail "no version message"; }
# A reference with one base changed inside the first slice of chr1.
/usr/bin/python3 - "$REF" "$W/bad.fa" <<'PY'
import sys
lines = open(sys.argv[1]).read().split('\n')
i = 1 + 100  # a base of chr1 well inside its first slice
s = lines[i]
lines[i] = ('C' if s[10] != 'C' else 'G').join([s[:10], s[11:]])
open(sys.argv[2], 'w').write('\n'.join(lines))
PY
samtools faidx "$W/bad.fa"
if "$TOOL" view "$W/bad.fa" "$src" >/dev/null 2>"$W/err"; then fail "reference mismatch accepted"; fi
grep -q "^ERROR: md5sum reference mismatch for ref 0 pos " "$W/err" || { cat "$W/err" >&2; fail "no md5 message"; }
grep -qE "^CRAM: [0-9a-f]{32}$" "$W/err" && grep -qE "^Ref : [0-9a-f]{32}$" "$W/err" || fail "md5 digests not shown"
grep -qF "$src" "$W/err" || fail "md5 failure does not name the file"
"$TOOL" view "$W/bad.fa" "$src" ignore_md5=1 >/dev/null || fail "ignore_md5=1 still fails"

# Header-only files written here.
samtools view -H "$QV_TESTDATA/reads.bam" >"$W/h.sam"
samtools dict "$REF" | awk -F'\t' '$1=="@SQ"{for(i=2;i<=NF;i++) if($i~/^M5:/) print $i}' >"$W/m5.peer"
for v in 2.1 3.0; do
  o=$W/h$v.cram
  "$TOOL" header "$REF" "$W/h.sam" "$o" $v || fail "header-only $v not written"
  [ -z "$(samtools quickcheck -v "$o")" ] || fail "quickcheck rejects header-only $v"
  samtools view -H -T "$REF" "$o" | grep '^@SQ' | tr '\t' '\n' | grep '^M5:' >"$W/m5.ours"
  same "M5 of header-only $v" "$W/m5.ours" "$W/m5.peer"
  ! samtools view -H -T "$REF" "$o" | grep -q 'UR:' || fail "UR added"
  [ "$(samtools view -c -T "$REF" "$o")" = 0 ] || fail "header-only $v has records"
  if [ $v = 2.1 ]; then want=0b000000ffffffff0fe0454f4600000000010000010006060100010001 n=30;
  else want=0f000000ffffffff0fe0454f46000000000100 n=38; fi
  tail -c $n "$o" | xxd -p | tr -d '\n' | grep -q "^$want" || fail "end-of-file container of $v"
  "$TOOL" view "$REF" "$o" >"$W/out" || fail "header-only $v does not read back"
  [ ! -s "$W/out" ] || fail "header-only $v gave records"
  "$TOOL" text "$o" >"$W/text" || fail "header-only $v: no header text"
  [ "$(cat "$W/text")" = "$(samtools view --no-PG -H "$o")" ] || fail "header-only $v: text read back differs"
  [ "$(grep -v '^@SQ' "$W/text" | sort)" = "$(grep -v '^@SQ' "$W/h.sam" | sort)" ] || fail "header-only $v: lines changed"
  [ "$(grep -c '^@SQ.*M5:' "$W/text")" = "$(grep -c '^@SQ' "$W/h.sam")" ] || fail "header-only $v: M5 missing"
done
# The 2.1 header container: one block of text + 10000 bytes; 3.0: two
# blocks at landmarks 0 and C, the second C/2 bytes (at most 10000).
/usr/bin/python3 - "$W/h2.1.cram" "$W/h3.0.cram" <<'PY' || fail "header container layout"
import struct, sys
def itf8(d, q):
    b = d[q]
    k = 1 if b < 0x80 else 2 if b < 0xc0 else 3 if b < 0xe0 else 4 if b < 0xf0 else 5
    v = b & (0xff >> k) if k < 5 else b & 0x0f
    for i in range(1, k):
        v = (v << 8) | d[q + i] if k < 5 or i < 4 else (v << 4) | (d[q + i] & 0x0f)
    return v, q + k
def ltf8(d, q):
    b, k = d[q], 1
    while k < 9 and (b << (k - 1)) & 0x80:
        k += 1
    return 0, q + k
for path, v3 in ((sys.argv[1], False), (sys.argv[2], True)):
    d = open(path, 'rb').read()
    length = struct.unpack('<i', d[26:30])[0]
    q = 30
    for _ in range(4):
        _, q = itf8(d, q)
    if v3:
        _, q = ltf8(d, q)
    else:
        _, q = itf8(d, q)
    _, q = ltf8(d, q)
    nblocks, q = itf8(d, q)
    nl, q = itf8(d, q)
    marks = []
    for _ in range(nl):
        m, q = itf8(d, q)
        marks.append(m)
    if v3:
        q += 4
    start = q
    blocks = []
    while q < start + length:
        method, ctype = d[q], d[q + 1]
        cid, q = itf8(d, q + 2)
        csize, q = itf8(d, q)
        usize, q = itf8(d, q)
        q += csize + (4 if v3 else 0)
        blocks.append((q - start, usize))
    if not v3:
        text_len = struct.unpack('<i', d[q - blocks[0][0] + 0:q - blocks[0][0] + 0][:4] or b'\0\0\0\0')[0]
        assert nblocks == 1 and nl == 1 and marks == [0] and len(blocks) == 1, (nblocks, nl, marks, blocks)
    else:
        c = blocks[0][0]
        assert nblocks == 2 and marks == [0, c] and blocks[1][1] == min(c // 2, 10000), (marks, blocks)
PY
printf '@HD\tVN:1.6\n@CO\tno references\n' >"$W/noq.sam"
"$TOOL" header "$REF" "$W/noq.sam" "$W/noq.cram" 3.0 || fail "header without @SQ not written"
[ "$(samtools view --no-PG -H "$W/noq.cram")" = "$(cat "$W/noq.sam")" ] || fail "header without @SQ changed"
[ "$("$TOOL" text "$W/noq.cram")" = "$(cat "$W/noq.sam")" ] || fail "header without @SQ reads back changed"

# Closing statistics: slices and reads of a full read.
cram_dumpstat=1 "$TOOL" scan "$REF" "$D/sub.small.cram" >/dev/null 2>"$W/err"
line=$(grep '^cram stat: total ' "$W/err") || fail "no statistics line"
slices=$(echo "$line" | awk '{print $4}' | cut -d/ -f2)
reads=$(echo "$line" | awk '{print $6}' | cut -d/ -f1)
[ "$reads" = "$(samtools view -c "$D/sub.bam")" ] || fail "statistics reads $reads"
[ "$slices" = "$(zcat "$D/sub.small.cram.crai" | wc -l)" ] || fail "statistics slices $slices"
echo "cram_read: ok"
