#!/usr/bin/env bash
# Damaged and foreign inputs: each ends with a clear error naming the file and
# status 1, never a crash (run under ASan in the sanitizer build).
# Usage: bam_corrupt.sh BAM_TOOL   (env: QV_TESTDATA)
set -euo pipefail
TOOL=${1:?bam_tool path}
BAM=$QV_TESTDATA/reads.bam
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# expect NAME PATTERN CMD...: CMD must exit 1 with an error matching PATTERN
# that names the file.
expect() {
  local name=$1 pat=$2; shift 2
  local rc=0
  "$@" > /dev/null 2> "$W/err.txt" || rc=$?
  [ "$rc" = 1 ] || fail "$name: exit status $rc: $(cat "$W/err.txt")"
  grep -q -- "$pat" "$W/err.txt" || fail "$name: message: $(cat "$W/err.txt")"
  grep -q -- "$W/" "$W/err.txt" || fail "$name: file not named: $(cat "$W/err.txt")"
}

head -c 100000 "$BAM" > "$W/cut.bam"
expect cut "Failed to read .*cut.bam" "$TOOL" dump "$W/cut.bam"

printf 'just some text\n' | bgzip -c > "$W/text.bam"
expect not-bam "Invalid BAM header from file .*text.bam" "$TOOL" dump "$W/text.bam"

cp "$BAM" "$W/noindex.bam"
expect no-index "Failed to write load index file .*noindex.bai" "$TOOL" count "$W/noindex.bam" chr1

# A garbage index beside a good BAM.
cp "$BAM" "$W/badidx.bam"
head -c 1000 "$BAM.bai" > "$W/badidx.bam.bai"
expect cut-index "Failed to read index file .*badidx.bam.bai, corrupted/truncated" "$TOOL" count "$W/badidx.bam" chr1
printf 'XXXX' > "$W/magic.bam.bai"; cp "$BAM" "$W/magic.bam"
expect index-magic "Incorrect bam index file format .*magic.bam.bai" "$TOOL" count "$W/magic.bam" chr1

# Hand-made BAM streams (header fields, then records), BGZF-compressed.
mk() {  # name python-expression-of-bytes
  /usr/bin/python3 -c "import struct,sys
def hdr(text=b'', refs=((b'chr1', 1000),)):
    out = b'BAM\x01' + struct.pack('<i', len(text)) + text + struct.pack('<i', len(refs))
    for n, l in refs: out += struct.pack('<i', len(n) + 1) + n + b'\x00' + struct.pack('<i', l)
    return out
def rec(name=b'r1', cigar=((4, 0),), seq=4, aux=b'', tid=0, pos=10, bs=None, lname=None):
    data = name + b'\x00' + b''.join(struct.pack('<I', l << 4 | o) for l, o in cigar)
    data += b'\x12' * ((seq + 1) // 2) + b'\x1e' * seq + aux
    ln = len(name) + 1 if lname is None else lname
    core = struct.pack('<iiIIiiii', tid, pos, 4681 << 16 | 60 << 8 | ln, len(cigar), seq, -1, -1, 0)
    return struct.pack('<i', len(data) + 32 if bs is None else bs) + core + data
sys.stdout.buffer.write($2)" | bgzip -c > "$W/$1.bam"
}
mk hugetext "b'BAM\x01' + struct.pack('<i', 0x7fffff00) + b'@HD'"
expect huge-l_text "Failed to read .*hugetext.bam: corrupted or truncated" "$TOOL" dump "$W/hugetext.bam"
mk negtext "b'BAM\x01' + struct.pack('<i', -5)"
expect neg-l_text "Corrupt bam: .*negtext.bam" "$TOOL" dump "$W/negtext.bam"
mk hugenref "hdr()[:-17] + struct.pack('<i', 0x7fffffff) + struct.pack('<i', 5) + b'chr1'"
expect huge-n_ref "hugenref.bam" "$TOOL" dump "$W/hugenref.bam"
mk badlname "b'BAM\x01' + struct.pack('<ii', 0, 1) + struct.pack('<i', 0x7ffffff0) + b'chr1'"
expect bad-l_name "Corrupt bam: .*badlname.bam" "$TOOL" dump "$W/badlname.bam"
mk smallblock "hdr() + rec(bs=20) + b'\x00' * 40"
expect block_size "Corrupt bam: .*block_size.*smallblock.bam" "$TOOL" dump "$W/smallblock.bam"
mk hugeblock "hdr() + rec(bs=0x7ffffff0)"
expect huge-block "hugeblock.bam" "$TOOL" dump "$W/hugeblock.bam"
mk noterm "hdr() + rec(lname=2, name=b'rr')"
expect name-terminator "Corrupt bam: .*noterm.bam" "$TOOL" dump "$W/noterm.bam"
mk longcigar "hdr() + rec(cigar=((4, 0),) * 3, bs=32 + 3 + 4)"
expect cigar-outside "Corrupt bam: .*longcigar.bam" "$TOOL" dump "$W/longcigar.bam"
mk badaux "hdr() + rec(aux=b'XXq\x01')"
expect aux-type "Corrupt bam: .*badaux.bam" "$TOOL" dump "$W/badaux.bam"
mk barray "hdr() + rec(aux=b'XBBi' + struct.pack('<i', 0x10000000) + b'\x00' * 8)"
expect aux-array "Corrupt bam: .*barray.bam" "$TOOL" dump "$W/barray.bam"
mk badtid "hdr() + rec(tid=7)"
expect tid "out of bound tid 7 in bam file .*badtid.bam" "$TOOL" dump "$W/badtid.bam"
# The same builder makes a sound file, so the failures above are the fields'.
mk good "hdr() + rec(aux=b'NMC\x01XBBs' + struct.pack('<i', 2) + b'\x01\x00\x02\x00')"
[ "$("$TOOL" dump "$W/good.bam")" = "$(printf 'r1\t0\tchr1\t11\t60\t4M\t*\t0\t0\tACAC\t????')" ] ||
  fail "hand-made good record: $("$TOOL" dump "$W/good.bam" 2>&1)"

# CRAM is recognised by content: without a reference it is refused clearly
# instead of being read as a damaged BAM.
samtools view -C -T "$QV_TESTDATA/ref.fa" -o "$W/in.cram" "$BAM" chr3 2>/dev/null
samtools index "$W/in.cram"
rc=0
"$TOOL" count "$W/in.cram" chr3 >/dev/null 2>"$W/err.txt" || rc=$?
[ "$rc" = 1 ] && grep -q "cram input needs reference" "$W/err.txt" || fail "cram without reference: $rc $(cat "$W/err.txt")"
[ "$("$TOOL" -r "$QV_TESTDATA/ref.fa" count "$W/in.cram" chr3)" = "chr3	$(samtools view -c "$BAM" chr3)" ] ||
  fail "CRAM input read against its reference"
echo "bam_corrupt: ok"
