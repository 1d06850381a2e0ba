#!/usr/bin/env bash
# Active regions and phasing through the test caller: regions cut from the
# reads of the deep set (recall of planted variants, extent, same bytes at
# any thread count), PID/PGT of held-back regions from both phasers against
# committed tables, the order of records and reference blocks around held
# regions, and the option and input failures that leave no output.
set -u
T=${QV_DRIVER_TEST:?}
D=${QV_TESTDATA:?}
REF=$D/ref.fa
DATA=${QV_SRC:?}/tests/data/vcall
PY=/usr/bin/python3
HERE=$(dirname "$0")
. "$HERE/e2e_lib.sh"
e2e_init phasing "$T"
unset QUORVANE_TMPDIR
W=$WORK
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(grep -v '^[a-z ]*:' "$W/$1.err" | tail -2)"; }
SITES=$DATA/phasing_sites.tsv
Q='%POS[\t%GT\t%PGT\t%PID]\n'

# 1. Active regions from reads.
if [ -z "${QV_PHASING_FIXTURES_ONLY:-}" ]; then
  for t in 1 8; do
    run ar$t -t $t -r "$REF" -i "$D/deep/deep.bam" --interval chr2 --algo TestVariantCaller \
      --active_regions "$W/r$t.bed" "$W/o$t.vcf.gz"
    ok ar$t
  done
  cmp -s "$W/r1.bed" "$W/r8.bed" || fail "regions differ between -t 1 and -t 8"
  $PY "$HERE/active_regions_check.py" "$W/r8.bed" chr2 300000 "$D/deep/deep.bam" "$D/deep/deep.truth.vcf.gz" \
    >"$W/arc.out" 2>&1 || fail "regions: $(tail -1 "$W/arc.out")"
  # A smaller maximum size is honoured.
  run ar100 -t 8 -r "$REF" -i "$D/deep/deep.bam" --interval chr2 --algo TestVariantCaller \
    --active_regions "$W/r100.bed" --max_region 100 "$W/o100.vcf.gz"
  ok ar100
  awk '$3 - $2 > 100 { bad = 1 } END { exit bad ? 1 : NR == 0 }' "$W/r100.bed" || fail "regions above --max_region 100"
fi

# 2. Phasing in sites mode: both phasers, any thread count.
for ph in buggy graph; do
  for t in 1 8; do
    run $ph$t -t $t -r "$REF" --algo TestVariantCaller "$W/$ph$t.vcf.gz" --samples S1 --sites "$SITES" --phaser $ph
    ok $ph$t
    bcftools view "$W/$ph$t.vcf.gz" >/dev/null 2>"$W/bv.err" || fail "bcftools view $ph$t: $(head -1 "$W/bv.err")"
    bcftools query -f "$Q" "$W/$ph$t.vcf.gz" >"$W/$ph$t.txt"
    diff "$DATA/phasing_$ph.txt" "$W/$ph$t.txt" >"$W/$ph$t.diff" || fail "$ph -t $t: $(head -4 "$W/$ph$t.diff")"
  done
done
bcftools view -h "$W/buggy8.vcf.gz" | grep -qx '##FORMAT=<ID=PID,Number=1,Type=String,Description="Physical phasing ID information, where each unique ID within a given sample (but not across samples) connects records within a phasing group">' ||
  fail "PID header line"
bcftools view -h "$W/buggy8.vcf.gz" | grep -qx '##FORMAT=<ID=PGT,Number=1,Type=String,Description="Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one another">' ||
  fail "PGT header line"

# 3. GVCF: reference blocks before, inside and after held regions come out in
# order and never overlap a record; the variants keep their phasing.
run gv -t 8 -r "$REF" --algo TestVariantCaller "$W/g.vcf.gz" --emit_mode gvcf --samples S1 --sites "$SITES" --phaser buggy
ok gv
bcftools query -f '%POS\t%INFO/END\n' "$W/g.vcf.gz" |
  awk '{ e = $2 == "." ? $1 : $2; if ($1 <= last) { print "at " $1; exit 1 } last = e } END { if (NR < 20) exit 1 }' \
    >"$W/order.out" || fail "gvcf records out of order or overlapping $(cat "$W/order.out")"
bcftools view -i 'ALT!="<NON_REF>"' "$W/g.vcf.gz" | bcftools query -f "$Q" - >"$W/gv.txt"
diff "$DATA/phasing_buggy.txt" "$W/gv.txt" >/dev/null || fail "gvcf phasing differs"

# 4. Failures: nothing left that looks like a result.
cp "$SITES" "$W/bad.tsv"
echo "region chr1 5000 4000 haps=2 ref=0" >>"$W/bad.tsv"
for t in 1 8; do
  run bad$t -t $t -r "$REF" --algo TestVariantCaller "$W/bad$t.vcf.gz" --samples S1 --sites "$W/bad.tsv" --phaser graph
  [ $RC -ne 0 ] && grep -q "bad sites table line" "$W/bad$t.err" || fail "bad region line -t $t rc=$RC"
  [ ! -e "$W/bad$t.vcf.gz" ] || fail "bad region line left an output (-t $t)"
  run nobed$t -t $t -r "$REF" -i "$D/reads.bam" --algo TestVariantCaller "$W/nb$t.vcf.gz" \
    --active_regions "$W/missing/dir/r.bed"
  [ $RC -ne 0 ] && grep -q "missing/dir/r.bed" "$W/nobed$t.err" || fail "unwritable BED -t $t rc=$RC"
  [ ! -e "$W/nb$t.vcf.gz" ] || fail "unwritable BED left a VCF (-t $t)"
done
for opt in "--phaser best" "--max_region 0" "--max_region x"; do
  run opt -t 1 -r "$REF" --algo TestVariantCaller "$W/opt.vcf.gz" --samples S1 --sites "$SITES" $opt
  [ $RC -ne 0 ] && grep -q "invalid" "$W/opt.err" || fail "option $opt rc=$RC"
  [ ! -e "$W/opt.vcf.gz" ] || fail "option $opt left an output"
done
finish
