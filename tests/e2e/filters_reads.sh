#!/usr/bin/env bash
# MapQualFilter and OverclippingFilter on real input, counted by the test
# algorithm and compared with independent counts of samtools.
set -u
T=${QV_DRIVER_TEST:?}
TD=${QV_TESTDATA:?}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# count <bam> <driver options...>: total reads the walkers saw
count() {
  local bam=$1
  shift
  "$T" -r "$TD/ref.fa" -i "$bam" -t 4 "$@" --algo TestReadCounter "$WORK/c.txt" 2>"$WORK/err" ||
    { echo "run $*: $(tail -3 "$WORK/err")" >&2; echo -1; return; }
  awk '$1 == "total" { print $2 }' "$WORK/c.txt"
}

BAM=$TD/reads.bam
for q in 20 60; do
  got=$(count "$BAM" --read_filter MapQualFilter,min_map_qual=$q)
  want=$(samtools view -c -q $q "$BAM")
  [ "$got" = "$want" ] || fail "min_map_qual=$q: $got, samtools $want"
done
got=$(count "$BAM" --read_filter MapQualFilter)
want=$(samtools view -c -q 10 "$BAM")
[ "$got" = "$want" ] || fail "MapQualFilter default: $got, samtools $want"
# Two filters in a row act as both.
got=$(count "$BAM" --read_filter MapQualFilter,min_map_qual=20 --read_filter MapQualFilter,min_map_qual=30)
want=$(samtools view -c -q 30 "$BAM")
[ "$got" = "$want" ] || fail "two filters: $got, samtools $want"

# A small fixture with the clip cases: reads named k* are kept, d* dropped
# (by the default options); with count_both_ends=false the one-sided clips
# named *1 are dropped as well.
python_seq() { printf 'A%.0s' $(seq "$1"); }
q100=$(printf 'I%.0s' $(seq 100))
s100=$(python_seq 100)
{
  printf '@HD\tVN:1.6\tSO:coordinate\n'
  awk '{ printf "@SQ\tSN:%s\tLN:%s\n", $1, $2 }' "$TD/ref.fa.fai"
  printf '@RG\tID:g1\tSM:s1\n'
  printf 'd_both\t0\tchr1\t1000\t60\t40S20M40S\t*\t0\t0\t%s\t%s\tRG:Z:g1\n' "$s100" "$q100"
  printf 'k_one1\t0\tchr1\t1100\t60\t75S25M\t*\t0\t0\t%s\t%s\tRG:Z:g1\n' "$s100" "$q100"
  printf 'k_right1\t0\tchr1\t1200\t60\t25M75S\t*\t0\t0\t%s\t%s\tRG:Z:g1\n' "$s100" "$q100"
  printf 'k_long\t0\tchr1\t1300\t60\t35S30M35S\t*\t0\t0\t%s\t%s\tRG:Z:g1\n' "$s100" "$q100"
  printf 'k_plain\t0\tchr1\t1400\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:g1\n' "$s100" "$q100"
} | samtools sort -o "$WORK/clip.bam" - && samtools index "$WORK/clip.bam" || fail "fixture"
got=$(count "$WORK/clip.bam" --read_filter OverclippingFilter)
[ "$got" = 4 ] || fail "OverclippingFilter default kept $got of 5, want 4"
got=$(count "$WORK/clip.bam" --read_filter OverclippingFilter,count_both_ends=false)
[ "$got" = 2 ] || fail "count_both_ends=false kept $got, want 2"
got=$(count "$WORK/clip.bam" --read_filter OverclippingFilter,min_align_len=31)
[ "$got" = 3 ] || fail "min_align_len=31 kept $got, want 3"

# Overclipping on the generated reads against a count from the CIGAR text.
want=$(samtools view "$BAM" | awk '{
    c = $6; l = 0; r = 0; len = length($10)
    if (match(c, /^[0-9]+S/)) l = substr(c, 1, RLENGTH - 1) + 0
    if (match(c, /[0-9]+S$/)) r = substr(c, RSTART, RLENGTH - 1) + 0
    if (len - l - r < 30 && l > 0 && r > 0) next
    n++ } END { print n + 0 }')
got=$(count "$BAM" --read_filter OverclippingFilter)
[ "$got" = "$want" ] || fail "OverclippingFilter on reads.bam: $got, CIGAR count $want"

[ $fails = 0 ] && echo "filters_reads: ok"
exit $((fails > 0))
