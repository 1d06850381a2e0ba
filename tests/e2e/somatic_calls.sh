#!/usr/bin/env bash
# The tumor-normal caller's calls end to end on the quick tumor-normal set:
# records that bcftools reads and normalises, identical at -t 1 and -t 8 and
# written once across shard borders; the accuracy floors against the planted
# truth (scripts/somatic-accuracy.sh); the special truth sites, the tumor's
# evidence against a pileup (tests/e2e/somatic_calls_check.py); and options
# that reach the records.
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/somatic/tn
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
. "$HERE/e2e_lib.sh"
e2e_init somatic_calls "$DRV"
unset QUORVANE_TMPDIR
W=$WORK
[ -s "$Q/tn.bam" ] || { fail "no data set"; finish; }
S=(--algo DAzideduvedu --tumor_sample TUMOR --normal_sample NORMAL)
K=(-d "$Q/dbsnp.vcf.gz" --cosmic "$Q/cosmic.vcf.gz" --pon "$Q/pon.vcf.gz")
TN=(-r "$Q/ref.fa" -i "$Q/tn.bam")
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }
body() { bcftools view -H "$1"; }
# info KEY FILE: "POS VALUE" of every record carrying INFO/KEY.
info() { bcftools query -i "INFO/$1!=\".\"" -f "%POS\t%INFO/$1\n" "$2"; }

# Validity and thread-count independence. The sanitizer build calls part
# of chr1 and checks the records only.
if full_form; then
  LIMIT=() MODE=full
else
  LIMIT=(--interval chr1:1-25000) MODE=valid
fi
run t8 -t 8 "${TN[@]}" "${LIMIT[@]}" "${S[@]}" "${K[@]}" "$W/o8.vcf.gz"
ok t8
[ "$(bcftools view "$W/o8.vcf.gz" 2>&1 >/dev/null | grep -c 'not defined')" = 0 ] || fail "undefined keys"
bcftools norm -c e -f "$Q/ref.fa" "$W/o8.vcf.gz" -Ou -o /dev/null 2>"$W/norm.err" || fail "norm -c e: $(tail -1 "$W/norm.err")"
tabix -l "$W/o8.vcf.gz" >/dev/null || fail "no index"
$PY "$HERE/somatic_calls_check.py" "$Q" "$W/o8.vcf.gz" $MODE >"$W/check.out" 2>&1 ||
  fail "records: $(grep -E 'FAULT|Error' "$W/check.out" | head -8)"
if full_form; then
  # The quick set's contigs are one shard each: what the thread count changes
  # is the regions and likelihood chunks run side by side, which a stretch
  # with dozens of regions shows as well as the whole set.
  TW=(--interval chr1:1-50000)
  run w8 -t 8 "${TN[@]}" "${TW[@]}" "${S[@]}" "${K[@]}" "$W/ow8.vcf.gz"
  ok w8
  run t1 -t 1 "${TN[@]}" "${TW[@]}" "${S[@]}" "${K[@]}" "$W/o1.vcf.gz"
  ok t1
  [ "$(body "$W/o1.vcf.gz" | wc -l)" -ge 10 ] || fail "-t 1: few records"
  cmp -s <(body "$W/ow8.vcf.gz") <(body "$W/o1.vcf.gz") || fail "-t 1 and -t 8 differ"
  # Five shards over chr1 against the one-shard run.
  run tp -t 8 --traverse_param 30000 "${TN[@]}" --interval chr1 "${S[@]}" "${K[@]}" "$W/otp.vcf.gz"
  ok tp
  dup=$(bcftools query -f '%CHROM %POS %REF %ALT\n' "$W/otp.vcf.gz" | sort | uniq -d | wc -l)
  [ "$dup" = 0 ] || fail "$dup records written twice across shards"
  a=$(bcftools query -r chr1 -f '%CHROM %POS %REF %ALT\n' -i 'FILTER="PASS"' "$W/o8.vcf.gz" | sort)
  b=$(bcftools query -f '%CHROM %POS %REF %ALT\n' -i 'FILTER="PASS"' "$W/otp.vcf.gz" | sort)
  same=$(comm -12 <(echo "$a") <(echo "$b") | wc -l)
  total=$(echo "$a" | wc -l)
  [ $((same * 100)) -ge $((total * 99)) ] || fail "small shards keep $same of $total PASS records"
fi

# Accuracy floors against the planted truth.
if full_form; then
  bash "$ROOT/scripts/somatic-accuracy.sh" "$Q/ref.fa" "$Q/somatic.vcf.gz" "$W/o8.vcf.gz" "$Q/callable.bed" TUMOR \
    "$Q/germline.vcf.gz" "$Q/normal.bam" >"$W/acc.tsv" 2>"$W/acc.err" || fail "scorer: $(tail -2 "$W/acc.err")"
  awk -F'\t' '
    $1 == "SNP" && $2 == "all" && ($7 < 0.90 || $6 < 0.95) { print "SNV " $0; bad = 1 }
    $1 == "INDEL" && $2 == "all" && ($7 < 0.80 || $6 < 0.90) { print "indel " $0; bad = 1 }
    /^germline_leaks/ && $0 !~ /^germline_leaks 0 of/ { print; bad = 1 }
    END { exit bad }' "$W/acc.tsv" >"$W/acc.bad" || fail "accuracy: $(cat "$W/acc.bad")"
  grep -q '^germline_leaks 0 of [1-9]' "$W/acc.tsv" || fail "no germline count: $(tail -1 "$W/acc.tsv")"
fi

# Options through to the records, on part of chr1.
SPAN=(--interval chr1:55000-75000)
run opt -t 8 "${TN[@]}" "${SPAN[@]}" "${S[@]}" --filter_strand_bias 1 --filter_clustered_read_position 1 \
  --filter_t_alt_frac 0.3 --phasing 0 "$W/opt.vcf.gz"
ok opt
bcftools view -H "$W/opt.vcf.gz" | grep -q 'PID\|PGT' && fail "phasing 0 wrote PID or PGT"
n=$(bcftools view -H "$W/opt.vcf.gz" | wc -l)
[ "$n" -gt 3 ] || fail "few records in the option run: $n"
for k in TLOD_FWD TLOD_REV TUMOR_SB_POWER_FWD TUMOR_SB_POWER_REV MEDIAN_LEFT_OFFSET MAD_LEFT_OFFSET \
  MEDIAN_RIGHT_OFFSET MAD_RIGHT_OFFSET; do
  [ "$(info $k "$W/opt.vcf.gz" | wc -l)" -ge $((n - 1)) ] || fail "$k on few records"
done
# AF-0.25 calls get low_t_alt_frac, AF-0.5 calls do not.
bcftools query -f '%POS\t%INFO/AF\n' -i 'INFO/SPECIAL="." && TYPE="snp"' -r chr1:55000-75000 "$Q/somatic.vcf.gz" \
  >"$W/af.txt"
bcftools query -f '%POS\t%FILTER\n' "$W/opt.vcf.gz" >"$W/optf.txt"
join <(sort "$W/af.txt") <(sort "$W/optf.txt") | awk '
  $2 == 0.25 && $3 !~ /low_t_alt_frac/ { print "AF 0.25 at " $1 " without low_t_alt_frac"; bad = 1 }
  $2 == 0.5 && $3 ~ /low_t_alt_frac/ { print "AF 0.5 at " $1 " with low_t_alt_frac"; bad = 1 }
  { seen++ } END { if (seen < 4) { print "few truth calls: " seen; bad = 1 } exit bad }' >"$W/af.bad" ||
  fail "$(head -3 "$W/af.bad")"
if full_form; then
  run ctm -t 8 "${TN[@]}" "${SPAN[@]}" "${S[@]}" --tumor_contamination_frac 0.2 "$W/ctm.vcf.gz"
  ok ctm
  run base -t 8 "${TN[@]}" "${SPAN[@]}" "${S[@]}" "$W/base.vcf.gz"
  ok base
  # The reads set aside leave the genotyping (the tumor AF), not the
  # annotation reads (AD); they are taken so that what is left looks least
  # like a mixture, which lowers the fraction of the low-fraction calls.
  af() { bcftools query -f '%POS\t[%AF]\n' -s TUMOR "$1" | sort; }
  join <(af "$W/base.vcf.gz") <(af "$W/ctm.vcf.gz") | awk '$2 < 0.3 && $3 > $2 { bad = 1 } $2 < 0.3 && $3 < $2 { lower++ }
    END { exit bad || lower < 2 }' || fail "contamination did not lower the tumor allele fractions"
  run strc -t 8 "${TN[@]}" --interval chr1:39000-41000 "${S[@]}" --filter_str_contraction 0 "$W/strc.vcf.gz"
  ok strc
  bcftools view -H "$W/strc.vcf.gz" | grep -q 'RPA=3,2' || fail "no STRC record"
  bcftools view -H "$W/strc.vcf.gz" | grep -q str_contraction && fail "str_contraction set with the filter off"
fi
# Tumor only, with the panel-of-normals detection mode.
run tonly -t 8 -r "$Q/ref.fa" -i "$Q/tumor.bam" --interval chr1:1-25000 --algo DAzideduvedu --tumor_sample TUMOR \
  --pon "$Q/pon.vcf.gz" --detect_pon "$W/to.vcf.gz"
ok tonly
[ "$(bcftools query -l "$W/to.vcf.gz" | wc -l)" = 1 ] || fail "tumor only: sample columns"
bcftools view -H "$W/to.vcf.gz" | grep -E 'NLOD|germline_risk|alt_allele_in_normal|multi_event|panel_of_normals' &&
  fail "tumor only: normal keys or filters"
[ "$(bcftools view -H "$W/to.vcf.gz" | wc -l)" -gt 3 ] || fail "tumor only: few records"
finish
