#!/bin/bash
# The SV record printers write lines that standard tools read: every line
# parses, every REF of the breakend and symbolic lines matches the reference,
# the four bracket forms appear and a long inserted sequence is kept whole.
set -euo pipefail
TOOL=$1
D=$QV_TESTDATA
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$TOOL" lines "$D/ref.fa" "$W/x.vcf"
bcftools view "$W/x.vcf" > "$W/view.vcf" || fail "bcftools view rejects the lines"
[ "$(grep -vc "^#" "$W/view.vcf")" = 13 ] || fail "expected 13 records"

# REF against the reference, on everything but the insertion (its ALT is the
# contig form that normalisation does not handle). The checker stops at
# breakend alleles in its strict mode, so those lines are checked in warning
# mode, where a wrong REF still prints a REF_MISMATCH line.
grep -v '<ctg' "$W/x.vcf" > "$W/noins.vcf"
grep -v '[][]' "$W/noins.vcf" > "$W/symbolic.vcf"
[ "$(grep -vc '^#' "$W/symbolic.vcf")" = 4 ] || fail "expected 4 symbolic records"
bcftools norm -c e -f "$D/ref.fa" -o /dev/null "$W/symbolic.vcf" 2> "$W/norm.err" || {
  cat "$W/norm.err" >&2; fail "a symbolic REF does not match the reference"; }
bcftools norm -c w -f "$D/ref.fa" -o /dev/null "$W/noins.vcf" 2> "$W/norm.err"
if grep -q REF_MISMATCH "$W/norm.err"; then
  grep REF_MISMATCH "$W/norm.err" >&2; fail "a breakend REF does not match the reference"
fi
grep -q "total/split/realigned/skipped:.12/" "$W/norm.err" || fail "the checker did not read the 12 lines"

alts=$(bcftools query -f '%ALT\n' "$W/x.vcf")
grep -q "]chr2:2000]AC" <<<"$alts" || fail "form ]p]t missing"
grep -Eq "^[ACGT]GT\[chr1:1000\[$" <<<"$alts" || fail "form t[p[ missing"
grep -Eq "^\[chr2:4000\[[ACGT]$" <<<"$alts" || fail "form [p[t missing"
grep -Eq "^[ACGT]TTA\]chr2:6000\]$" <<<"$alts" || fail "form t]p] missing"
for t in DEL DUP INV FUS; do grep -qx "<$t>" <<<"$alts" || fail "<$t> missing"; done

# The insertion line: contig form of the allele, summed depths.
ins=$(grep -P '\t50000\t' "$W/x.vcf")
[[ "$ins" =~ $'\t'([ACGT])$'\t'([ACGT])'<ctg4>'$'\t33\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:11,9\t./.:.,.'$ ]] \
  || fail "insertion line: $ins"

# The 5000-base inserted sequence survives whole on both lines.
long1=$(grep -P '^chr1\t7000\t' "$W/x.vcf" | cut -f5)
long2=$(grep -P '^chr2\t8000\t' "$W/x.vcf" | cut -f5)
[ ${#long1} = 5012 ] || fail "breakend 1 ALT is ${#long1} long"
[ ${#long2} = 5012 ] || fail "breakend 2 ALT is ${#long2} long"
echo OK
