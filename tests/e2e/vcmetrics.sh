#!/usr/bin/env bash
# CollectVCMetrics end to end: the file layout, agreement with picard-tools
# and with bcftools counts on the three-sample call set, the counting rules
# on a hand-made edge VCF (expected values below), thread and interval
# independence, and the option and file errors with no output left behind.
set -u
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
REF=$T/ref.fa
CALLS=$T/calls3.vcf.gz
DBSNP=$T/deep/dbsnp.vcf.gz
S=${QV_SRC:?}/tests/data/vcmetrics
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init vcmetrics "$D"
cd "$WORK" || exit 1
SUM=variant_calling_summary_metrics
DET=variant_calling_detail_metrics

# 1. Layout and the peer.
run t8 -t 8 -r "$REF" --algo CollectVCMetrics -v "$CALLS" -d "$DBSNP" o8
[ "$RC" -eq 0 ] || fail "t8: status $RC: $(tail -3 t8.err)"
H="TOTAL_SNPS	NUM_IN_DB_SNP	NOVEL_SNPS	FILTERED_SNPS	PCT_DBSNP	DBSNP_TITV	NOVEL_TITV	TOTAL_INDELS	NOVEL_INDELS	FILTERED_INDELS	PCT_DBSNP_INDELS	NUM_IN_DB_SNP_INDELS	DBSNP_INS_DEL_RATIO	NOVEL_INS_DEL_RATIO	TOTAL_MULTIALLELIC_SNPS	NUM_IN_DB_SNP_MULTIALLELIC	TOTAL_COMPLEX_INDELS	NUM_IN_DB_SNP_COMPLEX_INDELS	SNP_REFERENCE_BIAS	NUM_SINGLETONS	"
[ "$(sed -n 1p o8.$SUM)" = "$H" ] || fail "summary header"
[ "$(wc -l <o8.$SUM)" -eq 3 ] && [ -z "$(sed -n 3p o8.$SUM)" ] || fail "summary: not header, row, empty line"
sed -n 2p o8.$SUM | grep -q '	$' || fail "summary row does not end with a tab"
[ "$(sed -n 1p o8.$DET)" = "SAMPLE_ALIAS	HET_HOMVAR_RATIO	$H" ] || fail "detail header"
[ "$(sed -n '2,4p' o8.$DET | cut -f1 | tr '\n' ' ')" = "sample1 sample2 sample3 " ] || fail "detail rows not in header order"
[ -z "$(tail -1 o8.$DET)" ] || fail "detail has no empty last line"
command -v PicardCommandLine >/dev/null || fail "PicardCommandLine missing (scripts/install-deps.sh)"
PicardCommandLine CollectVariantCallingMetrics -I "$CALLS" -DBSNP "$DBSNP" -O peer >peer.log 2>&1 ||
  fail "the peer failed: $(tail -3 peer.log)"
/usr/bin/python3 "$HERE/vcmetrics_compare.py" o8.$SUM peer.$SUM || fail "summary differs from the peer"
/usr/bin/python3 "$HERE/vcmetrics_compare.py" o8.$DET peer.$DET || fail "detail differs from the peer"

# 2. Independent counts with bcftools.
col() { awk -F'\t' -v c="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == c) k = i } NR == 2 { print $k }' "$1"; }
snps=$(bcftools view -H -f PASS,. -m2 -M2 -v snps -i 'GT="alt"' "$CALLS" | wc -l)
[ "$(col o8.$SUM TOTAL_SNPS)" = "$snps" ] || fail "TOTAL_SNPS $(col o8.$SUM TOTAL_SNPS), bcftools $snps"
indels=$(bcftools view -H -f PASS,. -i 'GT="alt" && TYPE="indel"' "$CALLS" | wc -l)
sum=$(awk -v a="$(col o8.$SUM TOTAL_INDELS)" -v b="$(col o8.$SUM TOTAL_COMPLEX_INDELS)" 'BEGIN { print a + b }')
[ "$sum" = "$indels" ] || fail "indels and complex indels $sum, bcftools $indels"

# 3. One thread, eight threads and many small intervals give the same files.
awk '{ for (s = 0; s < $2; s += 77777) printf "%s\t%d\t%d\n", $1, s, (s + 77777 < $2 ? s + 77777 : $2) }' "$REF.fai" >cut.bed
run t1 -t 1 -r "$REF" --algo CollectVCMetrics -v "$CALLS" -d "$DBSNP" o1
run bed -t 8 -r "$REF" --interval cut.bed --algo CollectVCMetrics -v "$CALLS" -d "$DBSNP" ob
for o in o1 ob; do
  cmp -s o8.$SUM $o.$SUM && cmp -s o8.$DET $o.$DET || fail "$o differs from the 8-thread run"
done

# 4. The counting rules on the edge VCF.
mkvcf() {
  { echo '##fileformat=VCFv4.2'
    awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
    cat "$1"; } | bgzip -c >"$2" && tabix -p vcf "$2"
}
mkvcf "$S/edge_body.vcf" edge.vcf.gz
mkvcf "$S/edge_dbsnp_body.vcf" edge_db.vcf.gz
for t in 1 8; do
  run edge$t -t $t -r "$REF" --algo CollectVCMetrics -v edge.vcf.gz -d edge_db.vcf.gz e$t
  [ "$RC" -eq 0 ] || fail "edge at -t $t: status $RC: $(tail -3 edge$t.err)"
done
cmp -s e1.$SUM e8.$SUM && cmp -s e1.$DET e8.$DET || fail "edge files differ between 1 and 8 threads"
# row (summary or sample) column expected
while read -r row c want; do
  if [ "$row" = summary ]; then got=$(col e8.$SUM "$c")
  else got=$(awk -F'\t' -v c="$c" -v r="$row" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == c) k = i } $1 == r { print $k }' e8.$DET)
  fi
  [ "$got" = "$want" ] || fail "edge $row $c: $got, expected $want"
done <<'CASES'
summary TOTAL_SNPS 3
summary NUM_IN_DB_SNP 1
summary NOVEL_SNPS 2
summary FILTERED_SNPS 1
summary PCT_DBSNP 0.333333
summary DBSNP_TITV 0
summary NOVEL_TITV 0
summary TOTAL_INDELS 2
summary NOVEL_INDELS 2
summary NUM_IN_DB_SNP_INDELS 0
summary FILTERED_INDELS 0
summary NOVEL_INS_DEL_RATIO 0
summary TOTAL_MULTIALLELIC_SNPS 0
summary TOTAL_COMPLEX_INDELS 1
summary NUM_IN_DB_SNP_COMPLEX_INDELS 1
summary SNP_REFERENCE_BIAS 0.5625
summary NUM_SINGLETONS 2
S1 HET_HOMVAR_RATIO 5
S1 TOTAL_SNPS 2
S1 FILTERED_SNPS 1
S1 TOTAL_INDELS 2
S1 NUM_SINGLETONS 2
S1 SNP_REFERENCE_BIAS 0.625
S2 HET_HOMVAR_RATIO 0
S2 TOTAL_SNPS 1
S2 FILTERED_SNPS 1
S2 TOTAL_COMPLEX_INDELS 0
S2 SNP_REFERENCE_BIAS 0.5
CASES
# No sample columns: an all-zero row and a detail file of its header only.
{ echo '##fileformat=VCFv4.2'; awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t100\t.\tA\tG\t.\tPASS\t.\n'; } | bgzip -c >sites.vcf.gz
tabix -p vcf sites.vcf.gz
run sites -r "$REF" --algo CollectVCMetrics -v sites.vcf.gz -d edge_db.vcf.gz s
[ "$(sed -n 2p s.$SUM | tr -d '0\t')" = "" ] || fail "sites-only summary is not all zeros: $(sed -n 2p s.$SUM)"
[ "$(wc -l <s.$DET)" -eq 2 ] || fail "sites-only detail is not its header and an empty line"

# 5. Errors: status 1, the message, no files.
{ echo '##fileformat=VCFv4.2'; echo '##contig=<ID=chr1,length=99>'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'; } | bgzip -c >badlen.vcf.gz
tabix -p vcf badlen.vcf.gz
mkdir ro && chmod 555 ro
while IFS='|' read -r name want args; do
  # shellcheck disable=SC2086
  run "$name" $args
  [ "$RC" -eq 1 ] || fail "$name: status $RC, expected 1"
  grep -qF -- "$want" "$name.err" || fail "$name: no '$want' in: $(tail -2 "$name.err")"
  ls x.variant_calling_* ro/x.variant_calling_* >/dev/null 2>&1 && fail "$name left a file"
  rm -f x.variant_calling_*
done <<CASES
nodb|CollectVCMetrics: no reference dbSNP file|-r $REF --algo CollectVCMetrics -v $CALLS x
novcf|CollectVCMetrics: no vcf file for analysis|-r $REF --algo CollectVCMetrics -d $DBSNP x
noref|CollectVCMetrics: missing reference|--algo CollectVCMetrics -v $CALLS -d $DBSNP x
noout|CollectVCMetrics: missing output file|-r $REF --algo CollectVCMetrics -v $CALLS -d $DBSNP
extra|CollectVCMetrics: extra argument after output|-r $REF --algo CollectVCMetrics -v $CALLS -d $DBSNP x y
badopt|CollectVCMetrics: unknown option|-r $REF --algo CollectVCMetrics -v $CALLS -d $DBSNP --nope 1 x
badlen|CollectVCMetrics: Contigs in vcf badlen.vcf.gz are not compatible with reference|-r $REF --algo CollectVCMetrics -v badlen.vcf.gz -d $DBSNP x
sharded|Algo CollectVCMetrics does not support sharded traversal mode|-r $REF --shard chr1 --algo CollectVCMetrics -v $CALLS -d $DBSNP x
CASES
if [ "$(id -u)" -ne 0 ]; then
  run ro -r "$REF" --algo CollectVCMetrics -v "$CALLS" -d "$DBSNP" ro/x
  grep -qF "CollectVCMetrics: cannot open file ro/x.variant_calling_summary_metrics" ro.err || fail "unwritable prefix"
fi
run nodir -r "$REF" --algo CollectVCMetrics -v "$CALLS" -d "$DBSNP" nodir/x
[ "$RC" -eq 1 ] && grep -qF "CollectVCMetrics: cannot open file nodir/x.variant_calling_summary_metrics, No such file or directory" nodir.err ||
  fail "unwritable prefix: status $RC: $(tail -2 nodir.err)"
run list
grep -qx "  CollectVCMetrics" list.err || fail "the usage does not list CollectVCMetrics"
finish
