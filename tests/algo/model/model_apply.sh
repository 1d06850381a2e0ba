#!/usr/bin/env bash
# TNModelApply end to end on the three-sample call set: the features of both
# evaluators against values computed from bcftools query, a model trained by
# the developer subcommand, the output checked with bcftools and tabix,
# re-application, thread-count independence, and the option, contig and
# model errors (at -t 1 and -t 8, leaving no output behind).
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init mapply "${QV_DRIVER:?}"
T=$QV_TESTDATA
REF=$T/ref.fa
IN=$T/calls3.vcf.gz
DT=${QV_DRIVER_TEST:?}
PY=/usr/bin/python3
HERE=$QV_SRC/tests/algo/model
FEATURES='QUAL,DP,MQ,DP4[2]+DP4[3],AD<0>[1]/AD<0>,-(QUAL/DP)'

# Features: both evaluators against bcftools' view of the same fields.
bcftools query -f '%QUAL\t%INFO/DP\t%INFO/MQ\t%INFO/DP4\t[%AD;]\n' "$IN" > "$WORK/query.tsv"
"$DT" --algo TestModelFeatures --vcf "$IN" --features "$FEATURES" > "$WORK/dump.tsv" 2> "$WORK/dump.err" ||
  fail "feature dump failed: $(tail -1 "$WORK/dump.err")"
$PY "$HERE/features_check.py" "$WORK/query.tsv" "$WORK/dump.tsv" > "$WORK/fcheck.out" 2>&1 ||
  fail "features: $(cat "$WORK/fcheck.out")"

# A model: labels from QUAL, features from the same fields; SNPs and INDELs
# by the whole ALT column.
bcftools query -f '%REF\t%ALT\t%QUAL\t%INFO/DP\t%INFO/MQ\t[%AD;]\n' "$IN" |
  awk -F'\t' '{t = (length($1) == 1 && length($2) == 1) ? "SNP" : "INDEL"; split($6, a, ";");
    split(a[1], ad, ","); print t "," ($3 > 30 ? 1 : 0) "," $3 "," ($4 == "." ? "" : $4) "," $5 "," ad[2]}' \
  > "$WORK/rows.csv"
"$DT" --algo TestModelTrain --csv "$WORK/rows.csv" --snp 'QUAL,DP,MQ,AD<0>[1]' --indel 'QUAL,DP,MQ,AD<0>[1]' \
  --trees 20 "$WORK/model" > /dev/null 2> "$WORK/train.err" || fail "training failed: $(tail -1 "$WORK/train.err")"
"$DT" --algo TestModelDump --model "$WORK/model" > "$WORK/doc.json" 2> /dev/null || fail "dump failed"
grep -q '^{"Models":{"INDEL":{"Features":"QUAL,DP,MQ,AD<0>\[1\]","ModelType":"RF","RF":"%YAML:1.0' "$WORK/doc.json" ||
  fail "document: $(head -c 200 "$WORK/doc.json")"

for t in 8 1; do
  run apply$t -t $t -r "$REF" --algo TNModelApply -m "$WORK/model" -v "$IN" "$WORK/out$t.vcf.gz"
  [ "$RC" -eq 0 ] || fail "-t $t: exit $RC: $(tail -2 "$WORK/apply$t.err")"
done
OUT=$WORK/out8.vcf.gz
cmp -s "$OUT" "$WORK/out1.vcf.gz" || fail "outputs differ between -t 1 and -t 8"
cmp -s "$OUT.tbi" "$WORK/out1.vcf.gz.tbi" || fail "indexes differ between -t 1 and -t 8"
[ "$(tabix -l "$OUT" | tr '\n' ' ')" = "$(tabix -l "$IN" | tr '\n' ' ')" ] || fail "tabix -l: $(tabix -l "$OUT")"
for region in chr1:100000-400000 chr2 chr3; do
  [ "$(tabix "$OUT" $region | cut -f1,2 | md5sum)" = "$(tabix "$IN" $region | cut -f1,2 | md5sum)" ] ||
    fail "index region $region"
done
header_once() {  # FILE
  local h
  h=$(bcftools view -h "$1")
  [ "$(grep -cxF '##FILTER=<ID=MLrejected,Description="Rejected by machine learning model">' <<< "$h")" = 1 ] ||
    fail "$1: FILTER line"
  [ "$(grep -cxF '##INFO=<ID=ML_PROB,Number=1,Type=Float,Description="Machine learning probability">' <<< "$h")" = 1 ] ||
    fail "$1: INFO line"
}
header_once "$OUT"
N=$(bcftools view -H "$IN" | wc -l)
[ "$(bcftools view -H "$OUT" | wc -l)" = "$N" ] || fail "record count"
bad=$(bgzip -dc "$OUT" | grep -v '^#' | awk -F'\t' '
  { if (!match($8, /(^|;)ML_PROB=[0-9]+\.[0-9][0-9](;|$)/)) b++;
    if ($7 != "PASS" && $7 !~ /(^|;)MLrejected$/) b++ } END { print b + 0 }')
[ "$bad" = 0 ] || fail "$bad records without a two-decimal ML_PROB or a verdict"
P=$(bcftools view -H -e 'FILTER~"MLrejected"' "$OUT" | wc -l)
R=$($PY -c "print('%f' % ($P / $N))")
grep -qxF "Output File $OUT is produced" "$WORK/apply8.out" || fail "no output line: $(cat "$WORK/apply8.out")"
grep -qxF "Total predicted positive cases: $P, out of total $N records. The rate is $R" "$WORK/apply8.out" ||
  fail "summary: $(cat "$WORK/apply8.out") (want P=$P N=$N R=$R)"
[ "$P" -gt 0 ] && [ "$P" -lt "$N" ] || fail "the model accepts $P of $N"

# Standard output as the output: it holds the VCF alone, the records of the
# file run; the two lines go to standard error.
run stream -t 8 -r "$REF" --algo TNModelApply -m "$WORK/model" -v "$IN" -
[ "$RC" -eq 0 ] || fail "stream: exit $RC: $(tail -2 "$WORK/stream.err")"
bcftools view "$WORK/stream.out" >/dev/null 2>"$WORK/stream.bcf" || fail "stream: $(head -2 "$WORK/stream.bcf")"
cmp -s <(bcftools view -H "$WORK/stream.out" 2>&1) <(bcftools view -H "$OUT") || fail "stream: other records than the file"
grep -qxF "Output File - is produced" "$WORK/stream.err" &&
  grep -qxF "Total predicted positive cases: $P, out of total $N records. The rate is $R" "$WORK/stream.err" ||
  fail "stream: the lines are not on standard error: $(tail -3 "$WORK/stream.err")"

# Applied to its own output: the header lines stay single, ML_PROB grows.
run again -t 2 -r "$REF" --algo TNModelApply -m "$WORK/model" -v "$OUT" "$WORK/again.vcf.gz"
[ "$RC" -eq 0 ] || fail "re-application exit $RC: $(tail -2 "$WORK/again.err")"
header_once "$WORK/again.vcf.gz"
[ "$(bcftools query -f '%INFO/ML_PROB\n' "$WORK/again.vcf.gz" | grep -c ',')" = "$N" ] || fail "ML_PROB not appended"

# Errors: exit 1, the message, no output.
bcftools view -h "$IN" | sed 's/^##contig=<ID=chr3,length=16500>/##contig=<ID=chr3,length=999>/' > "$WORK/badlen.vcf"
bcftools view -H "$IN" >> "$WORK/badlen.vcf"
bgzip -f "$WORK/badlen.vcf" && tabix -f -p vcf "$WORK/badlen.vcf.gz"
"$DT" --algo TestModelTrain --csv "$WORK/rows.csv" --snp 'QUAL,XX' --indel 'QUAL,DP' "$WORK/model_xx" \
  > /dev/null 2>&1 || fail "training the XX model"
head -c 300 "$WORK/model" > "$WORK/model_cut"
M=$WORK/model
check_error() {  # NAME MESSAGE ARGS...
  local name=$1 msg=$2 t
  shift 2
  for t in 1 8; do
    rm -f "$WORK/err.vcf.gz" "$WORK/err.vcf.gz.tbi"
    run "$name$t" -t $t "$@"
    [ "$RC" -eq 1 ] || fail "$name -t $t: exit $RC"
    grep -qF -- "$msg" "$WORK/$name$t.err" || fail "$name -t $t: no '$msg' in: $(tail -3 "$WORK/$name$t.err")"
    [ ! -e "$WORK/err.vcf.gz" ] && [ ! -e "$WORK/err.vcf.gz.tbi" ] || fail "$name -t $t left an output"
  done
}
check_error nomodel "TNModelApply: no model file is provided" -r "$REF" --algo TNModelApply -v "$IN" "$WORK/err.vcf.gz"
check_error novcf "TNModelApply: no vcf file for analysis" -r "$REF" --algo TNModelApply -m "$M" "$WORK/err.vcf.gz"
check_error noout "TNModelApply:missing output file" -r "$REF" --algo TNModelApply -m "$M" -v "$IN"
check_error twoout "TNModelApply: extra argument after output" -r "$REF" --algo TNModelApply -m "$M" -v "$IN" \
  "$WORK/err.vcf.gz" "$WORK/err2.vcf.gz"
check_error noref "TNModelApply: missing reference" --algo TNModelApply -m "$M" -v "$IN" "$WORK/err.vcf.gz"
check_error bogus "TNModelApply: unkown option" -r "$REF" --algo TNModelApply --bogus -m "$M" -v "$IN" \
  "$WORK/err.vcf.gz"
check_error badlen "TNModelApply: Contigs in vcf $WORK/badlen.vcf.gz are not compatible with reference" \
  -r "$REF" --algo TNModelApply -m "$M" -v "$WORK/badlen.vcf.gz" "$WORK/err.vcf.gz"
check_error unknown "Unknown info field XX. Please use Quorvane Pelwick tumor/normal vcf as input." \
  -r "$REF" --algo TNModelApply -m "$WORK/model_xx" -v "$IN" "$WORK/err.vcf.gz"
check_error cutmodel "EVP" -r "$REF" --algo TNModelApply -m "$WORK/model_cut" -v "$IN" "$WORK/err.vcf.gz"
check_error nofile "Error: Failed to open file $WORK/none: No such file or directory" -r "$REF" --algo TNModelApply -m "$WORK/none" -v "$IN" \
  "$WORK/err.vcf.gz"
grep -q "chr3" "$WORK/badlen1.err" || fail "no contig line for the bad length"

# An output that is one of the inputs is refused before anything is opened:
# the call set, its index and the model stay as they were.
cp "$IN" "$WORK/own.vcf.gz" && cp "$IN.tbi" "$WORK/own.vcf.gz.tbi" && cp "$M" "$WORK/own.model"
while IFS='|' read -r name out said; do
  for t in 1 8; do
    run "$name$t" -t $t -r "$REF" --algo TNModelApply -m "$WORK/own.model" -v "$WORK/own.vcf.gz" "$out"
    [ "$RC" -eq 1 ] || fail "$name -t $t: exit $RC"
    grep -qxF "Error: TNModelApply: $out $said; writing it would destroy it: give the output another name" \
      "$WORK/$name$t.err" ||
      fail "$name -t $t: $(tail -2 "$WORK/$name$t.err")"
    cmp -s "$IN" "$WORK/own.vcf.gz" && cmp -s "$IN.tbi" "$WORK/own.vcf.gz.tbi" && cmp -s "$M" "$WORK/own.model" ||
      fail "$name -t $t: an input changed"
  done
done <<EOF2
selfvcf|$WORK/own.vcf.gz|is read by this run (TNModelApply -v)
selfmodel|$WORK/own.model|is read by this run (TNModelApply -m)
selfindex|$WORK/own.vcf.gz.tbi|is the index of input $WORK/own.vcf.gz, which this run reads (TNModelApply -v)
EOF2

run help --help --algo TNModelApply
grep -qF -- "--model/-m model.file output.vcf" "$WORK/help.err" && grep -q -- "-m, --model *Model File" "$WORK/help.err" &&
  grep -q -- "-v, --vcf *input vcf file for model prediction" "$WORK/help.err" || fail "help: $(cat "$WORK/help.err")"
finish
