#!/bin/bash
# SVSolver end to end: planted joins come back as mate-bracket pairs, every
# other byte is copied, outputs do not depend on the thread count, and bad
# options or inputs fail without leaving an output.
set -euo pipefail
D=$QV_TESTDATA
PY=/usr/bin/python3
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$W"

$PY "$QV_SRC/tests/algo/sv/svsolver_fixture.py" "$D/ref.fa" bnd.vcf exp.tsv --seed 7
bgzip bnd.vcf
tabix -p vcf bnd.vcf.gz

"$QV_DRIVER" -t 8 -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --dump_matches out.vcf.gz 2> dump.txt \
  || { cat dump.txt >&2; fail "run at -t 8"; }
# The FORMAT-less line has no sample column, which bcftools reads but will not
# write back: read every record with query, and view the rest.
[ "$(bcftools query -f '%CHROM\n' out.vcf.gz | wc -l)" = "$(bgzip -dc bnd.vcf.gz | grep -vc '^#')" ] \
  || fail "bcftools does not read every record"
bcftools view -e 'POS=6000' out.vcf.gz > /dev/null 2> view.err || { cat view.err >&2; fail "bcftools view"; }
[ "$(tabix -l out.vcf.gz)" = "$(tabix -l bnd.vcf.gz)" ] || fail "contig lists differ"
for c in $(tabix -l bnd.vcf.gz); do
  [ "$(tabix out.vcf.gz "$c" | wc -l)" = "$(tabix bnd.vcf.gz "$c" | wc -l)" ] || fail "index of $c"
done
# Every header line of the input is kept.
bgzip -dc bnd.vcf.gz | grep '^##' | while IFS= read -r l; do
  bgzip -dc out.vcf.gz | grep -qxF -- "$l" || fail "header line lost: $l"
done

# Joins rewritten as expected, everything else unchanged.
bgzip -dc out.vcf.gz | grep -v '^#' | cut -f1,2,5 > got.tsv
cut -f1,2,4 exp.tsv | diff - got.tsv > alt.diff || { cat alt.diff >&2; fail "ALTs differ from the expected"; }
[ "$(awk -F"\t" '$3 != $4' exp.tsv | wc -l)" = 16 ] || fail "the fixture plants 8 joins"
diff <(bgzip -dc bnd.vcf.gz | grep -v '^#' | cut -f1-4,6-) <(bgzip -dc out.vcf.gz | grep -v '^#' | cut -f1-4,6-) \
  || fail "a column other than ALT changed"
# The line without FORMAT keeps its 8 fields; the records past the contig
# length and on the undeclared contig are present.
[ "$(bgzip -dc out.vcf.gz | grep -P '\t6000\t' | awk -F'\t' '{print NF}')" = 8 ] || fail "FORMAT-less line"
bgzip -dc out.vcf.gz | grep -qP '^chrExtra\t100\t' || fail "undeclared contig dropped"
bgzip -dc out.vcf.gz | grep -qP '\t300500\t' || fail "record past the contig length dropped"

# The pair on the 300-character contig is joined with the full name; the
# breakend after an SNV allele is rewritten, the SNV kept.
long=chrLong$(printf 'x%.0s' $(seq 293))
bgzip -dc out.vcf.gz | grep -P "^$long\t3000\t" | cut -f5 | grep -qxF "$(grep -P "^$long\t3000\t" exp.tsv | cut -f4)" \
  || fail "long contig join"
grep -P "^$long\t3000\t" exp.tsv | cut -f4 | grep -qF "[$long:" || fail "fixture: long name in the ALT"
bgzip -dc out.vcf.gz | grep -P '\t160000\t' | cut -f5 | grep -qE '^[ACGT],[ACGT]C\[' || fail "SNV and breakend record"

# Dump: sorted lines, rejected ones included; each join with shift -inserted.
grep -P '^-?[0-9]+\t-?[0-9]+\t\S+:[0-9]+:[LR]\t-?[0-9]+\t\S+:[0-9]+:[LR]\t-?[0-9]+$' dump.txt > dump.lines || true
[ "$(wc -l < dump.lines)" -ge 5 ] || fail "dump lines missing"
grep -qP '^\d+\t-6\t\S+:50000:R\t3\t\S+:20000:L\t3$' dump.lines || fail "dump of the translocation"
grep -qP '^\d+\t4\t\S+:200000:R\t3\t' dump.lines || fail "dump of the microhomology join"
sort -s -t$'\t' -k1,1nr dump.lines | diff -q - dump.lines > /dev/null || fail "dump not sorted by score"

# Thread count and a plain output.
"$QV_DRIVER" -t 1 -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz out1.vcf.gz 2> /dev/null || fail "run at -t 1"
cmp <(bgzip -dc out.vcf.gz) <(bgzip -dc out1.vcf.gz) || fail "-t 1 and -t 8 differ"
"$QV_DRIVER" -t 2 -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz out.vcf 2> /dev/null || fail "plain output"
[ -s out.vcf.idx ] || fail "no .idx for a plain output"
cmp <(grep -v '^#' out.vcf) <(bgzip -dc out.vcf.gz | grep -v '^#') || fail "plain output records"

# Options that change the joins.
"$QV_DRIVER" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --min_support 1 s1.vcf 2> /dev/null
grep -P '^\S+\t110000\t' s1.vcf | cut -f5 | grep -q '\[' || fail "--min_support 1 joins the AD-2 pair"
"$QV_DRIVER" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --max_insertion 2 i2.vcf 2> /dev/null
grep -P '^\S+\t30000\t' i2.vcf | cut -f5 | grep -qv '\[' || fail "--max_insertion 2 leaves the 3-base join"
grep -P '^\S+\t90000\t' i2.vcf | cut -f5 | grep -q '\[' || fail "--max_insertion 2 keeps the 2-base join"
"$QV_DRIVER" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --min_match 200 m.vcf 2> /dev/null
cmp <(grep -v '^#' m.vcf) <(bgzip -dc bnd.vcf.gz | grep -v '^#') || fail "--min_match 200 must join nothing"

# Errors: status 1 and no output, at -t 1 and -t 8.
expect_error() {  # message, args...
  local msg=$1; shift
  for t in 1 8; do
    rm -f e.vcf.gz e.vcf.gz.tbi
    set +e
    "$QV_DRIVER" -t $t "$@" > /dev/null 2> err.txt
    local rc=$?
    set -e
    [ $rc -ne 0 ] || fail "expected a failure: $*"
    grep -qF -- "$msg" err.txt || { cat err.txt >&2; fail "expected \"$msg\" for: $*"; }
    [ ! -e e.vcf.gz ] && [ ! -e e.vcf.gz.tbi ] || fail "output left behind: $*"
  done
}
expect_error "SVSolver: missing output file" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz
expect_error "SVSolver: missing reference" --algo SVSolver -v bnd.vcf.gz e.vcf.gz
expect_error "SVSolver: unknown option" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --bogus e.vcf.gz
expect_error "SVSolver: Invalid min_match value abc" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --min_match abc e.vcf.gz
expect_error "SVSolver: Invalid min_match value 99999999999" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --min_match 99999999999 e.vcf.gz
expect_error "SVSolver: Invalid min_match value 0" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --min_match 0 e.vcf.gz
expect_error "SVSolver: Invalid max_overlap value -1" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz --max_overlap -1 e.vcf.gz
expect_error "does not support sharded traversal mode" -r "$D/ref.fa" --shard chr1 --algo SVSolver -v bnd.vcf.gz e.vcf.gz
expect_error "bnd.vcf.gz" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz bnd.vcf.gz
cp bnd.vcf.gz noidx.vcf.gz
expect_error "noidx.vcf.gz" -r "$D/ref.fa" --algo SVSolver -v noidx.vcf.gz e.vcf.gz
expect_error "cannot write output missing/e.vcf.gz: its directory missing: No such file or directory" -r "$D/ref.fa" --algo SVSolver -v bnd.vcf.gz missing/e.vcf.gz
# A truncated input fails without output.
head -c $(( $(stat -c %s bnd.vcf.gz) / 2 )) bnd.vcf.gz > trunc.vcf.gz
cp bnd.vcf.gz.tbi trunc.vcf.gz.tbi
expect_error "trunc.vcf.gz" -r "$D/ref.fa" --algo SVSolver -v trunc.vcf.gz e.vcf.gz

# Help.
"$QV_DRIVER" --help --algo SVSolver > /dev/null 2> help.txt || true
grep -qx "Usage for SVSolver:" help.txt || fail "help title"
grep -qxF '  driver -r reference.fasta [driver_options] \' help.txt || fail "help line 1"
grep -qxF '         --algo SVSolver [algo_options] output.vcf[.gz]' help.txt || fail "help line 2"
grep -q -- "-v, --vcf" help.txt && grep -q "Input VCF file" help.txt || fail "help option"
! grep -qE "min_support|min_match|max_insertion|max_overlap|dump_matches" help.txt || fail "hidden options shown"
"$QV_DRIVER" --help > all.txt 2>&1 || true
grep -q "SVSolver" all.txt || fail "SVSolver not listed"
echo OK
