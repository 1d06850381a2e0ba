#!/usr/bin/env bash
# VariantEvaluator end to end: the report layout and its counts against
# bcftools on the three-sample call set with a truth set, the counting rules
# on hand-made eval and comp VCFs (the expected report is committed beside
# them), thread and interval independence, and the option and file errors
# with no report left behind.
set -u
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
REF=$T/ref.fa
CALLS=$T/calls3.vcf.gz
DBSNP=$T/deep/dbsnp.vcf.gz
S=${QV_SRC:?}/tests/data/vceval
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init vceval "$D"
cd "$WORK" || exit 1

# The truth: the simulators' mutations of the three BAMs, without samples,
# with "LowQual" on every seventh record. Positions holding two truth
# records are left out: one call matching both counts them once (through
# the call), which no per-record peer count reproduces.
for f in reads reads2 reads3; do
  bcftools view -G -Oz -o g_$f.vcf.gz "$T/deep/$f.truth.vcf.gz" && tabix -f -p vcf g_$f.vcf.gz
done
bcftools concat -a g_reads.vcf.gz g_reads2.vcf.gz g_reads3.vcf.gz 2>/dev/null | bcftools norm -d exact 2>/dev/null |
  awk -F'\t' -v OFS='\t' '/^#/ { print; next } { n++; if (n % 7 == 0) $7 = "LowQual"; k = $1 ":" $2; c[k]++; l[n] = $0; key[n] = k }
    END { for (i = 1; i <= n; i++) if (c[key[i]] == 1) print l[i] }' | bgzip -c >truth.vcf.gz
tabix -f -p vcf truth.vcf.gz

# 1. Layout.
ARGS=(--algo VariantEvaluator --eval "$CALLS" --dbsnp "$DBSNP" --name truth.vcf.gz --comp truth.vcf.gz --known truth.vcf.gz)
run t8 -t 8 -r "$REF" "${ARGS[@]}" rep8.txt
[ "$RC" -eq 0 ] || fail "t8: status $RC: $(tail -3 t8.err)"
[ "$(sed -n 1p rep8.txt)" = "#:GATKReport.v1.1:8" ] || fail "first line: $(sed -n 1p rep8.txt)"
[ "$(grep '^#:GATKTable:[A-Za-z]' rep8.txt | cut -d: -f3 | tr '\n' ' ')" = \
  "CompOverlap CountVariants IndelLengthHistogram IndelSummary MultiallelicSummary TiTvVariantEvaluator ValidationReport VariantSummary " ] ||
  fail "table order"
grep -qxF '#:GATKTable:11:5:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;' rep8.txt || fail "CompOverlap first line"
grep -qxF '#:GATKTable:CompOverlap:The overlap between eval and comp sites' rep8.txt || fail "CompOverlap second line"
[ "$(awk -F'\t' '$1 == "CompOverlap" && $2 != "CompRod" { print $2 "/" $5 }' rep8.txt | tr '\n' ' ')" = \
  "dbsnp/all dbsnp/novel truth.vcf.gz/all truth.vcf.gz/known truth.vcf.gz/novel " ] || fail "CompOverlap strata"
# Every table's declared row count is its number of data rows, and it ends with an empty line.
awk -F'\t' '/^#:GATKTable:[0-9]/ { split($0, h, ":"); want = h[4]; name = ""; next }
  /^#:GATKTable:/ { next }
  name == "" && NF > 1 { name = $1; rows = 0; next }
  NF > 1 { rows++; next }
  $0 == "" && name != "" { if (rows != want) { print name; bad = 1 } name = "" }
  END { exit bad }' rep8.txt || fail "a table's row count differs from its rows"

# 2. Counts against bcftools in the "all" rows.
val() { # table comp column
  awk -F'\t' -v t="$1" -v c="$2" -v col="$3" '$1 == t && $2 == "CompRod" { for (i = 1; i <= NF; i++) if ($i == col) k = i }
    $1 == t && $2 == c && $5 == "all" { print $k }' rep8.txt
}
want=$(bcftools view -H "$CALLS" | wc -l)
[ "$(val CompOverlap dbsnp nEvalVariants)" = "$want" ] || fail "nEvalVariants $(val CompOverlap dbsnp nEvalVariants), bcftools $want"
read -r ts tv < <(bcftools view -m2 -M2 -v snps "$CALLS" | bcftools stats - | awk '$1 == "TSTV" { print $3, $4 }')
[ "$(val TiTvVariantEvaluator dbsnp nTi) $(val TiTvVariantEvaluator dbsnp nTv)" = "$ts $tv" ] ||
  fail "nTi nTv $(val TiTvVariantEvaluator dbsnp nTi) $(val TiTvVariantEvaluator dbsnp nTv), bcftools $ts $tv"
want=$(bcftools view -H -i 'TYPE="snp"' "$CALLS" | wc -l)
[ "$(val CountVariants dbsnp nSNPs)" = "$want" ] || fail "nSNPs $(val CountVariants dbsnp nSNPs), bcftools $want"
want=$(bcftools view -H -i 'TYPE="indel"' "$CALLS" | wc -l)
got=$(($(val CountVariants dbsnp nInsertions) + $(val CountVariants dbsnp nDeletions) + $(val CountVariants dbsnp nComplex)))
[ "$got" = "$want" ] || fail "insertions + deletions + complex $got, bcftools $want"
bcftools view -f PASS,. -Oz -o truth_pass.vcf.gz truth.vcf.gz 2>/dev/null && tabix -f -p vcf truth_pass.vcf.gz
pass=$(bcftools view -H truth_pass.vcf.gz | wc -l)
both=$(bcftools isec -c both -n=2 truth_pass.vcf.gz "$CALLS" 2>/dev/null | wc -l)
tp=$(val ValidationReport truth.vcf.gz TP)
fn=$(val ValidationReport truth.vcf.gz FN)
[ "$((tp + fn))" = "$pass" ] || fail "TP + FN $((tp + fn)), unfiltered truth records $pass"
[ "$tp" = "$both" ] || fail "TP $tp, bcftools isec $both"

# 3. One thread, eight threads and many small intervals give the same report.
awk '{ for (s = 0; s < $2; s += 77777) printf "%s\t%d\t%d\n", $1, s, (s + 77777 < $2 ? s + 77777 : $2) }' "$REF.fai" >cut.bed
run t1 -t 1 -r "$REF" "${ARGS[@]}" rep1.txt
run bed -t 8 -r "$REF" --interval cut.bed "${ARGS[@]}" repb.txt
cmp -s rep8.txt rep1.txt || fail "-t 1 differs from -t 8"
cmp -s rep8.txt repb.txt || fail "the cut intervals differ from -t 8"

# 4. The hand-made cases, byte for byte.
mkvcf() {
  { echo '##fileformat=VCFv4.2'
    awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
    cat "$1"; } | bgzip -c >"$2" && tabix -f -p vcf "$2"
}
for f in eval compa compb sites; do mkvcf "$S/${f}_body.vcf" $f.vcf.gz; done
HAND=(--algo VariantEvaluator --eval eval.vcf.gz --name compa.vcf.gz --comp compa.vcf.gz --known compa.vcf.gz
  --name compb --comp compb.vcf.gz --name sites --eval sites.vcf.gz)
for t in 1 8; do
  run hand$t -t $t -r "$REF" "${HAND[@]}" hand$t.txt
  [ "$RC" -eq 0 ] || fail "hand-made at -t $t: status $RC: $(tail -3 hand$t.err)"
  cmp -s hand$t.txt "$S/expected_report.txt" || fail "hand-made report at -t $t differs: $(diff hand$t.txt "$S/expected_report.txt" | head -5)"
done
# Without a comp track nothing is evaluated: every table is declared with no rows.
run nocomp -r "$REF" --algo VariantEvaluator --eval eval.vcf.gz none.txt
[ "$RC" -eq 0 ] && [ "$(wc -l <none.txt)" -eq 33 ] && [ "$(grep -c '^#:GATKTable:[0-9]*:0:' none.txt)" -eq 8 ] ||
  fail "no comp track: status $RC, $(wc -l <none.txt) lines"
# Two comp files without a name share the track "comp": the later one is it.
run twocomp -r "$REF" --algo VariantEvaluator --eval eval.vcf.gz --comp compb.vcf.gz --comp compa.vcf.gz two.txt
[ "$(awk -F'\t' '$1 == "ValidationReport" && $2 == "comp" && $5 == "all" { print $6 }' two.txt)" = 8 ] ||
  fail "two unnamed comp files: $(grep '^ValidationReport	comp' two.txt)"

# 5. Errors: status 1, the message, no report.
{ echo '##fileformat=VCFv4.2'; echo '##contig=<ID=chr1,length=99>'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'; } | bgzip -c >badlen.vcf.gz
tabix -p vcf badlen.vcf.gz
# A call set cut inside its data, its index intact.
head -c "$(($(stat -c %s eval.vcf.gz) - 60))" eval.vcf.gz >trunc.vcf.gz && cp eval.vcf.gz.tbi trunc.vcf.gz.tbi
for t in 1 8; do
  while IFS='|' read -r name want args; do
    # shellcheck disable=SC2086
    run "$name" -t $t $args
    [ "$RC" -eq 1 ] || fail "$name -t $t: status $RC, expected 1"
    grep -qF -- "$want" "$name.err" || fail "$name -t $t: no '$want' in: $(tail -2 "$name.err")"
    [ -e x.txt ] && fail "$name -t $t left a report"
    rm -f x.txt
  done <<CASES
noeval|VariantEvaluator: no evaluation track|-r $REF --algo VariantEvaluator --comp compa.vcf.gz x.txt
noref|VariantEvaluator: missing reference|--algo VariantEvaluator --eval eval.vcf.gz x.txt
noout|VariantEvaluator: missing output file|-r $REF --algo VariantEvaluator --eval eval.vcf.gz
extra|VariantEvaluator: extra argument after output|-r $REF --algo VariantEvaluator --eval eval.vcf.gz x.txt y.txt
badopt|VariantEvaluator: unknown option|-r $REF --algo VariantEvaluator --eval eval.vcf.gz --nope 1 x.txt
badlen|VariantEvaluator: Contigs in vcf badlen.vcf.gz are not compatible with reference|-r $REF --algo VariantEvaluator --eval eval.vcf.gz --comp badlen.vcf.gz x.txt
truncated|trunc.vcf.gz|-r $REF --algo VariantEvaluator --eval trunc.vcf.gz --comp compa.vcf.gz x.txt
sharded|Algo VariantEvaluator does not support sharded traversal mode|-r $REF --shard chr1 --algo VariantEvaluator --eval eval.vcf.gz x.txt
CASES
done
run nodir -r "$REF" --algo VariantEvaluator --eval eval.vcf.gz nodir/x.txt
[ "$RC" -eq 1 ] && grep -qF "nodir/x.txt: No such file or directory" nodir.err &&
  grep -qF "VariantEvaluator: failed to open output file" nodir.err || fail "unwritable report: status $RC: $(tail -2 nodir.err)"
if [ -w /dev/full ]; then
  run full -r "$REF" --algo VariantEvaluator --eval eval.vcf.gz --comp compa.vcf.gz /dev/full
  [ "$RC" -ne 0 ] && grep -qF "VariantEvaluator: Failed to close file /dev/full" full.err ||
    fail "a failed write passed: status $RC: $(tail -2 full.err)"
fi
run list
grep -q "VariantEvaluator" list.err && fail "the usage lists VariantEvaluator"
run help --help --algo VariantEvaluator
grep -qF "Usage for VariantEvaluator:" help.err && grep -qF -- "--eval eval.vcf report.txt" help.err &&
  grep -qF "Evaluation file (required)" help.err || fail "no usage for VariantEvaluator: $(head -3 help.err)"
finish
