#!/usr/bin/env bash
# The quick variant-calling data set: its truth, site lists and mask are what
# the generator promises, and a second generation gives the same bytes.
# QV_CALLING is the data set that the ctest fixture generated.
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init calling_data
S=$QV_SRC/scripts
A=$QV_CALLING
PY=/usr/bin/python3
body() { bgzip -dc "$1" | grep -v '^#'; }

# The default reference keeps its bytes (the common test data depend on them).
/usr/bin/python3 "$S/simulate_reference.py" "$WORK/default.fa" 1234 chr1:2500000 chr2:300000 chr3:16500
[ "$(md5sum < "$WORK/default.fa" | cut -c1-32)" = 133f86419b6dd7e065e4bb2b39da2127 ] ||
  fail "simulate_reference.py changed its default output"

# Cached: a re-run does nothing; other settings in the same folder are refused.
before=$(stat -c %Y "$A/s1.bam")
bash "$S/gen-calling-data.sh" "$A" --quick > "$WORK/rerun.out" 2>&1 || fail "re-run failed"
[ "$(stat -c %Y "$A/s1.bam")" = "$before" ] && [ ! -s "$WORK/rerun.out" ] || fail "re-run regenerated the data"
if bash "$S/gen-calling-data.sh" "$A" --quick --depth 31 > /dev/null 2> "$WORK/other.err"; then
  fail "other settings in a generated folder accepted"
fi
grep -q "holds another data set" "$WORK/other.err" || fail "no message for other settings: $(cat "$WORK/other.err")"

# Determinism: a second generation is identical.
B=$WORK/B
bash "$S/gen-calling-data.sh" "$B" --quick > "$WORK/gen.out" 2>&1 || fail "second generation failed: $(tail -5 "$WORK/gen.out")"
cmp -s "$A/ref.fa" "$B/ref.fa" || fail "ref.fa differs between generations"
cmp -s <(samtools view "$A/s1.bam") <(samtools view "$B/s1.bam") || fail "s1.bam records differ between generations"
for f in truth_s1.vcf.gz known.vcf.gz given.vcf.gz dbsnp.vcf.gz; do
  cmp -s <(bgzip -dc "$A/$f") <(bgzip -dc "$B/$f") || fail "$f differs between generations"
done
cmp -s "$A/callable_s1.bed" "$B/callable_s1.bed" || fail "callable_s1.bed differs between generations"

# Files and their indexes.
samtools quickcheck "$A/s1.bam" || fail "s1.bam fails quickcheck"
for f in truth_s1 known given dbsnp; do
  [ -s "$A/$f.vcf.gz.tbi" ] || fail "$f.vcf.gz has no index"
  bcftools view -H "$A/$f.vcf.gz" chr2 > /dev/null 2>&1 || fail "$f.vcf.gz cannot be queried by region"
done
depth=$(samtools coverage -r chr1 "$A/s1.bam" | awk 'NR == 2 {print $7}')
awk -v d="$depth" 'BEGIN {exit !(d >= 27 && d <= 33)}' || fail "mean depth over chr1 is $depth, expected 27-33"
samtools view -H "$A/s1.bam" | grep -q $'^@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA' || fail "s1.bam lacks its read group"

# Truth: REFs match the reference, indels are common and some are long, the
# genotypes are phased from dwgsim's haplotype field.
bcftools norm -f "$A/ref.fa" -c e "$A/truth_s1.vcf.gz" -Ou > /dev/null 2>&1 || fail "truth REFs do not match ref.fa"
read -r n indels long < <(body "$A/truth_s1.vcf.gz" | awk -F'\t' '{n++} length($4) != 1 || length($5) != 1 {
    i++; d = length($4) - length($5); if (d < 0) d = -d; if (d >= 20) l++ } END {print n, i, l + 0}')
[ $((indels * 100)) -ge $((n * 25)) ] || fail "indels are $indels of $n records, expected >= 25%"
[ $((long * 100)) -ge $((indels * 3)) ] || fail "$long of $indels indels are 20 bp or longer, expected >= 3%"
bad=$(body "$A/truth_s1.vcf.gz" | awk -F'\t' '{ split($8, kv, ";"); pl = ""
    for (i in kv) if (kv[i] ~ /^pl=/) pl = substr(kv[i], 4)
    if (!((pl == 1 && $10 == "0|1") || (pl == 2 && $10 == "1|0") || (pl == 3 && $10 == "1|1"))) n++ } END {print n + 0}')
[ "$bad" = 0 ] || fail "$bad truth genotypes do not follow dwgsim's pl"

# Summary: indels in repeats and the callable fraction.
$PY "$S/calling_data.py" summary "$A/ref.fa" "s1:$A/truth_s1.vcf.gz:$A/callable_s1.bed" > "$WORK/summary" ||
  fail "summary failed"
read -r rep cal < <(awk -F'\t' '$1 == "s1" && NF == 8 {gsub("%", ""); print $7, $8}' "$WORK/summary")
awk -v r="$rep" -v c="$cal" 'BEGIN {exit !(r >= 10 && c >= 90)}' ||
  fail "indels in repeats ${rep}% (>= 10 expected), callable ${cal}% (>= 90 expected)"

# known: every second truth indel.
cmp -s <(body "$A/truth_s1.vcf.gz" | awk -F'\t' -v OFS='\t' 'length($4) != 1 || length($5) != 1 {
         if (i++ % 2 == 0) print $1, $2, $4, $5 }') \
       <(body "$A/known.vcf.gz" | cut -f1,2,4,5) || fail "known.vcf.gz is not every second truth indel"

# given: every fourth truth variant PASS, 5 other truth sites LowQual, 20
# decoys off the truth; every REF matches the reference.
body "$A/truth_s1.vcf.gz" | awk -F'\t' -v OFS='\t' '{print $1, $2, $4, $5, (NR - 1) % 4 == 0 ? "PASS" : "other"}' > "$WORK/truth.keys"
body "$A/given.vcf.gz" | awk -F'\t' -v OFS='\t' '{print $1, $2, $4, $5, $7}' > "$WORK/given.keys"
read -r pass low decoy lowbad < <(awk -F'\t' 'NR == FNR {t[$1 FS $2 FS $3 FS $4] = $5; p[$1 FS $2] = 1; next}
    { k = $1 FS $2 FS $3 FS $4 }
    $5 == "PASS" && t[k] == "PASS" {pass++}
    $5 == "PASS" && !(($1 FS $2) in p) {decoy++}
    $5 == "LowQual" {low++; if (t[k] != "other") lowbad++}
    END {print pass + 0, low + 0, decoy + 0, lowbad + 0}' "$WORK/truth.keys" "$WORK/given.keys")
want=$(grep -c 'PASS$' "$WORK/truth.keys")
[ "$pass $low $decoy $lowbad" = "$want 5 20 0" ] ||
  fail "given.vcf.gz: $pass truth PASS ($want expected), $low LowQual (5), $decoy decoys (20), $lowbad LowQual off the truth (0)"
[ "$(wc -l < "$WORK/given.keys")" = $((want + 25)) ] || fail "given.vcf.gz has extra records"
bcftools norm -f "$A/ref.fa" -c e "$A/given.vcf.gz" -Ou > /dev/null 2>&1 || fail "given.vcf.gz REFs do not match ref.fa"

# dbsnp: an rs ID for every third truth variant; the decoys sit at those
# positions with another ALT.
body "$A/truth_s1.vcf.gz" | awk -F'\t' -v OFS='\t' '(NR - 1) % 3 == 0 {print $1, $2, $4, $5}' > "$WORK/third"
read -r hits decoys odd < <(awk -F'\t' 'NR == FNR {t[$1 FS $2 FS $3 FS $4] = 1; p[$1 FS $2] = $4; next}
    $3 !~ /^rs[0-9]+$/ {odd++; next}
    ($1 FS $2 FS $4 FS $5) in t {hits++; next}
    ($1 FS $2) in p && $5 != p[$1 FS $2] {decoys++; next}
    {odd++} END {print hits + 0, decoys + 0, odd + 0}' "$WORK/third" <(body "$A/dbsnp.vcf.gz"))
[ "$hits" = "$(wc -l < "$WORK/third")" ] && [ "$decoys" -ge 3 ] && [ "$odd" = 0 ] ||
  fail "dbsnp.vcf.gz: $hits of $(wc -l < "$WORK/third") truth sites, $decoys decoys (>= 3), $odd other lines (0)"
finish
