#!/usr/bin/env bash
# The external VCF sorter and the sorted-file merger through vcf_sort_tool
# (argument 1): order against bcftools sort, same-position order, drops,
# spilling with a small chunk size, the generated header, indexes, a
# failing temporary directory, POS 0 and positions that are not numbers.
set -u
TOOL=${1:?vcf_sort_tool path}
T=${QV_DRIVER_TEST:?}
REF=${QV_TESTDATA:?}/ref.fa
. "$(dirname "$0")/e2e_lib.sh"
e2e_init vcfsort

# Input: generated calls over the test reference, shuffled, with extra
# records at shared positions that differ only after POS.
timeout 120 "$T" -r "$REF" -t 4 --algo TestVcfEmit "$WORK/calls.vcf" --density 40 >/dev/null 2>"$WORK/gen.err" ||
  fail "generating calls: $(tail -2 "$WORK/gen.err")"
grep '^#' "$WORK/calls.vcf" >"$WORK/header.txt"
{
  grep -v '^#' "$WORK/calls.vcf"
  printf 'chr2\t4000\t.\tA\tT\t.\t.\t.\tGT:GQ\t0/1:1\n'
  printf 'chr2\t4000\t.\tA\tC\t.\t.\t.\tGT:GQ\t0/1:1\n'
  printf 'chr2\t4000\t.\tA\tG\t.\t.\t.\tGT:GQ\t0/1:1\n'
} | shuf --random-source=<(yes) >"$WORK/body.txt"
cat "$WORK/header.txt" "$WORK/body.txt" >"$WORK/shuf.vcf"
# Lines the sorter drops: unknown contig, header-like lines, no tab.
{ cat "$WORK/shuf.vcf"; printf 'chrUn\t5\t.\tA\tC\t.\t.\t.\tGT:GQ\t0/1:1\n##late=header\nnotabline\n'; } >"$WORK/dirty.vcf"
N=$(grep -vc '^#' "$WORK/shuf.vcf")

mkdir "$WORK/tmp"
timeout 120 "$TOOL" sort -t 4 -T "$WORK/tmp" -b 1000 -H "$REF.fai" "$WORK/out.vcf.gz" "$WORK/dirty.vcf" 2>"$WORK/sort.err"
[ $? -eq 0 ] || fail "sort: $(tail -2 "$WORK/sort.err")"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "temporary files left: $(ls "$WORK/tmp" | head -3)"
[ -s "$WORK/out.vcf.gz.tbi" ] || fail "no .tbi"
bcftools view "$WORK/out.vcf.gz" >/dev/null 2>"$WORK/bv.err" || fail "bcftools view: $(head -2 "$WORK/bv.err")"
[ "$(bgzip -dc "$WORK/out.vcf.gz" | grep -vc '^#')" -eq "$N" ] || fail "record count"
bcftools sort "$WORK/shuf.vcf" 2>/dev/null | grep -v '^#' | cut -f1,2 >"$WORK/bcf.pos"
bgzip -dc "$WORK/out.vcf.gz" | grep -v '^#' | cut -f1,2 >"$WORK/our.pos"
[ -s "$WORK/bcf.pos" ] || fail "bcftools sort produced nothing"
cmp -s "$WORK/bcf.pos" "$WORK/our.pos" || fail "CHROM/POS order differs from bcftools sort"
# Records at one position come out in whole-line byte order.
bgzip -dc "$WORK/out.vcf.gz" | grep -v '^#' |
  LC_ALL=C awk -F'\t' '{k=$1"\t"$2; if (k==pk && $0<pl) print "out of order: " $0; pk=k; pl=$0}' >"$WORK/ties.txt"
[ ! -s "$WORK/ties.txt" ] || fail "ties: $(head -2 "$WORK/ties.txt")"
bgzip -dc "$WORK/out.vcf.gz" | grep -P '^chr2\t4000\t' | cut -f5 | tr '\n' ' ' | grep -q '^C G T $' ||
  fail "same-position lines not in byte order"
[ "$(tabix "$WORK/out.vcf.gz" chr2:1-5000 | wc -l)" -eq "$(awk -F'\t' '$1=="chr2" && $2<=5000' "$WORK/body.txt" | wc -l)" ] ||
  fail "tabix chr2:1-5000"
bgzip -dc "$WORK/out.vcf.gz" | grep -q 'chrUn\|notabline\|##late' && fail "dropped lines present"
bgzip -dc "$WORK/out.vcf.gz" | grep -q '^##source=TestVcfEmit' || fail "-H header not kept"

# Without a header: contig lines with assembly "unknown"; plain output gets .idx.
timeout 120 "$TOOL" sort -T "$WORK/tmp" "$REF.fai" "$WORK/plain.vcf" "$WORK/body.txt" 2>"$WORK/plain.err" ||
  fail "plain sort: $(tail -2 "$WORK/plain.err")"
grep -qx '##contig=<ID=chr2,length=300000,assembly=unknown>' "$WORK/plain.vcf" || fail "contig header line"
[ -s "$WORK/plain.vcf.idx" ] || fail "plain output lacks .idx"
cmp -s <(grep -v '^#' "$WORK/plain.vcf") <(bgzip -dc "$WORK/out.vcf.gz" | grep -v '^#') || fail "plain and BGZF sorts differ"

# Merging sorted files keeps the first header and interleaves the records.
grep -v '^#' "$WORK/plain.vcf" | awk 'NR%2' >"$WORK/odd.txt"
grep -v '^#' "$WORK/plain.vcf" | awk '!(NR%2)' >"$WORK/even.txt"
cat "$WORK/header.txt" "$WORK/odd.txt" >"$WORK/odd.vcf"
{ echo '##fileformat=VCFv4.2'; echo '##second=header'; grep '^#CHROM' "$WORK/header.txt"; cat "$WORK/even.txt"; } >"$WORK/even.vcf"
bgzip -c "$WORK/even.vcf" >"$WORK/even.vcf.gz"
timeout 60 "$TOOL" merge "$REF.fai" "$WORK/merged.vcf.gz" "$WORK/odd.vcf" "$WORK/even.vcf.gz" 2>"$WORK/merge.err" ||
  fail "merge: $(tail -2 "$WORK/merge.err")"
cmp -s <(bgzip -dc "$WORK/merged.vcf.gz" | grep -v '^#') <(grep -v '^#' "$WORK/plain.vcf") || fail "merged records differ"
bgzip -dc "$WORK/merged.vcf.gz" | grep -q '^##second' && fail "second header kept"
bgzip -dc "$WORK/merged.vcf.gz" | grep -q '^##source=TestVcfEmit' || fail "first header lost"

# A temporary directory that cannot hold files ends with an error, not a hang.
timeout 60 "$TOOL" sort -t 4 -T "$WORK/nodir" "$REF.fai" "$WORK/bad.vcf.gz" "$WORK/body.txt" 2>"$WORK/bad.err"
rc=$?
[ $rc -ne 124 ] || fail "sort with a missing temp dir hangs"
[ $rc -ne 0 ] || fail "sort with a missing temp dir succeeded"
[ ! -e "$WORK/bad.vcf.gz.tbi" ] || fail "index beside a failed sort"

# POS 0 (a telomere) sorts first and is indexed, by the sorter and by the
# merger; a POS that is not a number from 0 to 2^31-1 ends either with
# status 1 and a message naming the file and the line, leaving no output.
{ cat "$WORK/header.txt"
  printf 'chr2\t500\t.\tA\tC\t.\t.\t.\tGT:GQ\t0/1:1\n'
  printf 'chr2\t0\t.\tN\t.[chr1:5[\t.\t.\t.\tGT:GQ\t0/1:1\n'; } >"$WORK/pos0.vcf"
for cmd in sort merge; do
  if [ $cmd = sort ]; then in=pos0.vcf; else in=pos0.sorted.vcf; fi
  timeout 60 "$TOOL" $cmd "$REF.fai" "$WORK/pos0.$cmd.vcf.gz" "$WORK/$in" 2>"$WORK/pos0.err" ||
    fail "$cmd with POS 0: $(tail -2 "$WORK/pos0.err")"
  [ "$(bgzip -dc "$WORK/pos0.$cmd.vcf.gz" | grep -v '^#' | head -1 | cut -f2)" = 0 ] || fail "$cmd: POS 0 not first"
  [ "$(tabix "$WORK/pos0.$cmd.vcf.gz" chr2:1-1 | cut -f2)" = 0 ] || fail "$cmd: POS 0 not found through the index"
  { cat "$WORK/header.txt"; bgzip -dc "$WORK/pos0.sort.vcf.gz" | grep -v '^#'; } >"$WORK/pos0.sorted.vcf"
done
L=$(($(wc -l <"$WORK/header.txt") + 2))
for bad in abc -5 99999999999 12x ""; do
  { cat "$WORK/header.txt"
    printf 'chr2\t10\t.\tA\tC\t.\t.\t.\tGT:GQ\t0/1:1\n'
    printf 'chr2\t%s\t.\tA\tC\t.\t.\t.\tGT:GQ\t0/1:1\n' "$bad"; } >"$WORK/badpos.vcf"
  for cmd in sort merge; do
    rm -f "$WORK/badpos.out.vcf.gz"*
    timeout 60 "$TOOL" $cmd "$REF.fai" "$WORK/badpos.out.vcf.gz" "$WORK/badpos.vcf" 2>"$WORK/badpos.err"
    rc=$?
    [ $rc -eq 1 ] || fail "$cmd with POS '$bad': rc=$rc"
    grep -qF "Invalid position '$bad' at line $L of file $WORK/badpos.vcf" "$WORK/badpos.err" ||
      fail "$cmd with POS '$bad': $(head -2 "$WORK/badpos.err")"
    [ ! -e "$WORK/badpos.out.vcf.gz" ] && [ ! -e "$WORK/badpos.out.vcf.gz.tbi" ] || fail "$cmd with POS '$bad' left output"
  done
done

echo "$FAILS failure(s)"
[ $FAILS -eq 0 ]
