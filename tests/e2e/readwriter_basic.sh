#!/usr/bin/env bash
# The ReadWriter algorithm end to end: records, header, index and unmapped
# reads against samtools; identical output for any thread count; the
# RW_SIMU_FILTER mask; overlapping intervals; inputs without mapped reads;
# the error messages.
set -u
D=${QV_DRIVER:?}
REF=${QV_TESTDATA:?}/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init readwriter "$D"
cd "$WORK" || exit 1

# Input: duplicates, placed and unplaced unmapped reads, @CO, extra @SQ fields.
$PY "$HERE/readwriter_fixture.py" "$QV_TESTDATA/reads.bam" fx_u.bam || exit 1
samtools sort -o in.bam fx_u.bam 2>/dev/null && samtools index in.bam || exit 1

# 1. Records, unmapped reads and counts.
run t8 -t 8 -r "$REF" -i in.bam --algo ReadWriter out8.bam
[ $RC -eq 0 ] || fail "t8 rc=$RC: $(tail -3 t8.err)"
samtools quickcheck -v out8.bam || fail "quickcheck"
[ -z "$(samtools quickcheck -v out8.bam 2>&1)" ] || fail "quickcheck not silent"
cmp -s <(samtools view out8.bam) <(samtools view -x PG in.bam) || fail "records differ from the input"
cmp -s <(samtools idxstats out8.bam) <(samtools idxstats in.bam) || fail "idxstats differ"
[ "$(samtools view -c out8.bam '*')" = 300 ] || fail "unplaced reads: $(samtools view -c out8.bam '*')"

# 2. Header.
samtools view --no-PG -H out8.bam >h.txt
[ "$(head -1 h.txt)" = "$(printf '@HD\tVN:1.5\tSO:coordinate')" ] || fail "HD line: $(head -1 h.txt)"
[ "$(grep -c '^@PG' h.txt)" = 1 ] || fail "PG count"
expect=$(printf '@PG\tID:quorvane-ReadWriter\tVN:quorvane-genomics-201711.01\tCL:%s -t 8 -r %s -i in.bam --algo ReadWriter out8.bam' "$D" "$REF")
[ "$(grep '^@PG' h.txt)" = "$expect" ] || fail "PG line: $(grep '^@PG' h.txt)"
grep -q "$(printf '^@RG\tID:rg1')" h.txt || fail "RG line lost"
grep -qx '@CO	readwriter fixture comment' h.txt || fail "CO line lost"
[ "$(grep '^@SQ' h.txt | head -1)" = "$(printf '@SQ\tSN:chr1\tLN:2500000\tAS:testasm\tM5:%s' 00000000000000000000000000000000)" ] ||
  fail "SQ line: $(grep '^@SQ' h.txt | head -1)"

# 3. Any thread count: the same record blocks and index (only the @PG
# command line, which names the thread count, may differ).
run t1 -t 1 -r "$REF" -i in.bam --algo ReadWriter out1.bam
[ $RC -eq 0 ] || fail "t1 rc=$RC"
$PY "$HERE/readwriter_cmp.py" out1.bam out8.bam >/dev/null || fail "t1 and t8 outputs differ"
cp out8.bam sam.bam && samtools index sam.bam
for r in chr1 chr2 chr3 '*' chr1:1-1 chr1:1-16384 chr1:16384-16385 chr1:99990-100010 chr1:500000-700000 \
  chr1:1048570-1048600 chr1:2499000-2500000 chr2:1-300000 chr2:131000-132000 chr2:299999-300000 \
  chr3:1-100 chr3:8000-9000 chr3:16400-16500 chr1:65535-65537 chr1:1200000-1200001 chr2:262143-262145; do
  a=$(samtools view -c out8.bam "$r") b=$(samtools view -c sam.bam "$r")
  [ "$a" = "$b" ] || fail "region $r: $a vs $b"
done

# 4. The RW_SIMU_FILTER mask, also on the unmapped batch; text that is not a
# number masks nothing.
RW_SIMU_FILTER=1024 run dup -t 4 -r "$REF" -i in.bam --algo ReadWriter dup.bam
[ "$(samtools view -c dup.bam)" = "$(samtools view -c -F 1024 in.bam)" ] || fail "RW_SIMU_FILTER=1024 count"
[ "$(samtools view -c dup.bam '*')" = "$(samtools view -c -F 1024 in.bam '*')" ] || fail "filtered unplaced reads"
RW_SIMU_FILTER=abc run dupx -t 4 -r "$REF" -i in.bam --algo ReadWriter dupx.bam
[ "$(samtools view -c dupx.bam)" = "$(samtools view -c in.bam)" ] || fail "RW_SIMU_FILTER=abc count"

# Overlapping intervals, and close ones whose reads span both: every read once.
for iv in chr1:1000-50000,chr1:40000-90000 chr1:1000-50000,chr1:50050-90000,chr2:10-20; do
  run iv -t 4 -r "$REF" -i in.bam --interval "$iv" --algo ReadWriter iv.bam
  [ $RC -eq 0 ] || fail "interval run $iv rc=$RC: $(tail -2 iv.err)"
  [ -z "$(samtools view iv.bam | cut -f1-4 | sort | uniq -d)" ] || fail "$iv: a read written twice"
  [ "$(samtools view -c iv.bam)" = "$(samtools view -M -c in.bam ${iv//,/ })" ] || fail "$iv: read count"
done

# Inputs without mapped reads give a valid BAM with its index.
samtools view -b -o unm.bam in.bam '*' && samtools index unm.bam
run unm -t 4 -r "$REF" -i unm.bam --algo ReadWriter unmo.bam
[ $RC -eq 0 ] && samtools quickcheck unmo.bam && [ -s unmo.bam.bai ] || fail "unmapped-only run rc=$RC"
[ "$(samtools view -c unmo.bam)" = 300 ] || fail "unmapped-only count"
samtools view -H -b -o empty.bam in.bam && samtools index empty.bam
run empty -t 4 -r "$REF" -i empty.bam --algo ReadWriter emptyo.bam
[ $RC -eq 0 ] && samtools quickcheck emptyo.bam && [ -s emptyo.bam.bai ] || fail "empty run rc=$RC"
[ "$(samtools view -c emptyo.bam)" = 0 ] && [ "$(samtools view --no-PG -H emptyo.bam | grep -c '^@PG.*quorvane-ReadWriter')" = 1 ] ||
  fail "empty output"
samtools idxstats emptyo.bam >/dev/null || fail "empty output index"

# Options: compression level and format words.
run lvl -r "$REF" -i in.bam --algo ReadWriter --bam_compression 1 --output_format bAm lvl.bam
[ $RC -eq 0 ] && cmp -s <(samtools view lvl.bam) <(samtools view out8.bam) || fail "level 1 output"
[ "$(stat -c %s lvl.bam)" -gt "$(stat -c %s out8.bam)" ] || fail "level 1 not larger than the default"

# A run that fails part way (a byte of the input damaged in the middle, so the
# damage is met only while reading) leaves no output that looks complete:
# nothing at the output's name.
cp in.bam trunc.bam && cp in.bam.bai trunc.bam.bai &&
  printf '\377' | dd of=trunc.bam bs=1 seek=2000000 conv=notrunc status=none
echo stale >tr.bam.bai
run trunc -t 4 -r "$REF" -i trunc.bam --algo ReadWriter tr.bam
[ $RC -ne 0 ] || fail "damaged input accepted"
# The index a failed run found at the index's name is left as it was, like
# every name the run did not complete.
[ ! -e tr.bam ] && [ "$(cat tr.bam.bai)" = stale ] || fail "a failed output's names changed"
[ ! -e tr.bam ] || ! samtools quickcheck tr.bam 2>/dev/null || fail "failed output looks complete"

# 5. Errors.
mkdir err && cd err || exit 1
check_err() {  # name expected-rc expected-text args...
  local name=$1 want=$2 text=$3
  shift 3
  run "$name" "$@"
  [ $RC -eq "$want" ] || fail "$name rc=$RC"
  grep -qF -- "$text" "$WORK/$name.err" || fail "$name message: $(tail -2 "$WORK/$name.err")"
}
check_err dash 1 'ReadWriter: Don'"'"'t support using "-" as output file name' -r "$REF" -i ../in.bam --algo ReadWriter -
check_err fmt 255 'ReadWriter: Invalid output_format sam' -r "$REF" -i ../in.bam --algo ReadWriter --output_format sam o.bam
check_err extra 1 'ReadWriter: extra argument after output' -r "$REF" -i ../in.bam --algo ReadWriter o.bam p.bam
check_err noin 1 'ReadWriter: missing bam input' -r "$REF" --algo ReadWriter o.bam
check_err noout 1 'ReadWriter: missing output file' -r "$REF" -i ../in.bam --algo ReadWriter
check_err opt 1 'ReadWriter: unknown option' -r "$REF" -i ../in.bam --algo ReadWriter --nope 1 o.bam
check_err cram 255 'CramWriter: cram output requires reference' -i ../in.bam --algo ReadWriter --output_format CRAM o.bam
check_err lvlbad 255 'Invalid bam_compression value 12' -r "$REF" -i ../in.bam --algo ReadWriter --bam_compression 12 o.bam
left=$(ls -A)
[ -z "$left" ] || fail "files left by failed runs: $left"
cd ..

[ $FAILS -eq 0 ] || { echo "$FAILS failure(s); work dir kept: KEEP=1 to inspect" >&2; exit 1; }
echo "readwriter_basic: all checks passed"
