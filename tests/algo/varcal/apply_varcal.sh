#!/usr/bin/env bash
# ApplyVarCal end to end: FILTER and INFO of every record recomputed from the
# tranches with awk, the merged header, cut-off mode, separate SNP and indel
# models, re-application, thread-count independence, the index against
# tabix's, and the option and model errors.
#   apply_varcal.sh full     models trained by VarCal on the test call set
#   apply_varcal.sh errors   handmade recal and tranches files only
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init applyvc "${QV_DRIVER:?}"
MODE=${1:-full}
T=$QV_TESTDATA
D=$T/varcal
REF=$T/ref.fa
body() { bgzip -dc "$1" | grep -v '^##QuorvaneCommandLine.ApplyVarCal'; }
gz() {  # NAME: bgzip and index $WORK/NAME.vcf
  bgzip -f "$WORK/$1.vcf" && tabix -f -p vcf "$WORK/$1.vcf.gz"
}
contigs=$(awk '{printf "##contig=<ID=%s,length=%s>\n", $1, $2}' "$REF.fai")
COLS=$'#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO'

# Handmade input, recal and tranches: chr3 records at 100..600, a SNP and an
# indel at 700 with recal lines of different END, a record whose ALT equals
# its REF, and a LowQual record.
{
  echo "##fileformat=VCFv4.2"
  echo "$contigs"
  echo '##FILTER=<ID=LowQual,Description="Low quality">'
  echo '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">'
  echo '##INFO=<ID=Z,Number=1,Type=Integer,Description="Zed">'
  echo "$COLS"
  printf 'chr3\t100\t.\tA\tG\t50\tPASS\tDP=5\n'
  printf 'chr3\t200\t.\tC\tT\t50\t.\tDP=6;END=200\n'
  printf 'chr3\t300\t.\tG\tA\t50\tLowQual\tDP=7\n'
  printf 'chr3\t400\t.\tT\tC\t50\tPASS\tDP=8\n'
  printf 'chr3\t500\t.\tA\tA\t50\tPASS\tZ=1;DP=9\n'
  printf 'chr3\t600\t.\tA\tC\t50\tPASS\tDP=10\n'
  printf 'chr3\t700\t.\tA\tC\t50\tPASS\tDP=11\n'
  printf 'chr3\t700\t.\tAT\tA\t50\tPASS\tDP=12\n'
} > "$WORK/in.vcf"
sed 's/length=16500/length=999/' "$WORK/in.vcf" > "$WORK/badlen.vcf"
gz in
gz badlen
{
  echo "##fileformat=VCFv4.2"
  echo '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">'
  echo '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds">'
  echo '##INFO=<ID=culprit,Number=1,Type=String,Description="Culprit">'
  echo '##QuorvaneCommandLine.VarCal=<ID=VarCal,Version="v",Date="d",CommandLine="made by hand">'
  echo "$contigs"
  echo "$COLS"
  printf 'chr3\t100\t.\tN\t<VQSR>\t.\t.\tEND=100;VQSLOD=5.0000;culprit=QD\n'
  printf 'chr3\t200\t.\tN\t<VQSR>\t.\t.\tEND=200;VQSLOD=2.5000;culprit=FS\n'
  printf 'chr3\t300\t.\tN\t<VQSR>\t.\t.\tEND=300;VQSLOD=-1.0000;culprit=QD\n'
  printf 'chr3\t400\t.\tN\t<VQSR>\t.\t.\tEND=400;VQSLOD=-9.0000;culprit=QD\n'
  printf 'chr3\t600\t.\tN\t<VQSR>\t.\t.\tEND=600;VQSLOD=1.0000;culprit=FS\n'
  printf 'chr3\t700\t.\tN\t<VQSR>\t.\t.\tEND=701;VQSLOD=-0.5000;culprit=QD\n'
} > "$WORK/recal.vcf"
gz recal
tr_head=$'# Variant quality score tranches file\n# Version number 5\ntargetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity'
printf '%s\n' "$tr_head" \
  '90.00,0,3,0,0,2.0000,VQSRTrancheSNP0.00to90.00,SNP,5,4,0.8' \
  '99.00,0,4,0,0,0.5000,VQSRTrancheSNP90.00to99.00,SNP,5,5,1' \
  '99.90,0,5,0,0,-2.0000,VQSRTrancheSNP99.00to99.90,SNP,5,5,1' \
  '100.00,0,6,0,0,-5.0000,VQSRTrancheSNP99.90to100.00,SNP,5,5,1' > "$WORK/hand.tranches"
printf '%s\n' "$tr_head" '90.00,0,3,0,0,2.0,VQSRTrancheSNP0.00to90.00,SNP,5,4,0.8' \
  '99.00,0,4,0,0,0.5,VQSRTrancheSNP90.00to99.00,SNP,5,5,1' > "$WORK/low.tranches"
printf '%s\n' "$tr_head" '99.00,0,4,0,0,0.5,VQSRTrancheMNP90.00to99.00,MNP,5,5,1' > "$WORK/mnp.tranches"
printf '%s\n' "$tr_head" '99.00,0,4,0,0,0.5,short,SNP' > "$WORK/short.tranches"
printf '%s\n' "$tr_head" '120.00,0,4,0,0,0.5,X,SNP,5,5,1' > "$WORK/fds.tranches"
hand=(--algo ApplyVarCal --vcf "$WORK/in.vcf.gz" --recal "$WORK/recal.vcf.gz" --tranches_file "$WORK/hand.tranches")

if [ "$MODE" = errors ]; then
  for t in 1 8; do
    run h$t -r "$REF" -t $t "${hand[@]}" --sensitivity 99 "$WORK/h$t.vcf.gz"
    [ "$RC" -eq 0 ] || fail "handmade run -t $t: status $RC $(tail -2 "$WORK/h$t.err")"
  done
  cmp -s <(body "$WORK/h1.vcf.gz") <(body "$WORK/h8.vcf.gz") || fail "-t 1 and -t 8 differ"
  # The SNP at 700 has no recal line of its END (the one there is the
  # indel's): counted once, in one line, at any thread count.
  for t in 1 8; do
    [ "$(grep -c 'had no recal record' "$WORK/h$t.err")" = 1 ] &&
      grep -qF "Warning: 1 SNP record had no recal record in $WORK/recal.vcf.gz; FILTER left as it was" "$WORK/h$t.err" ||
      fail "-t $t: no-recal warning: $(grep -i warning "$WORK/h$t.err")"
  done
  bgzip -dc "$WORK/h8.vcf.gz" | grep -v '^#' | cut -f2,4,5,7,8 | tr '\t' ' ' > "$WORK/h.txt"
  cat > "$WORK/h.expected" <<'EOF'
100 A G PASS DP=5;VQSLOD=5.0000;culprit=QD
200 C T PASS DP=6;VQSLOD=2.5000;culprit=FS
300 G A LowQual;VQSRTrancheSNP99.00to99.90 DP=7;VQSLOD=-1.0000;culprit=QD
400 T C VQSRTrancheSNP99.90to100.00+ DP=8;VQSLOD=-9.0000;culprit=QD
500 A A PASS Z=1;DP=9
600 A C PASS DP=10;VQSLOD=1.0000;culprit=FS
700 A C PASS DP=11
700 AT A PASS DP=12
EOF
  diff "$WORK/h.expected" "$WORK/h.txt" >&2 || fail "handmade records"
  # The header: input lines in order, then FILTER and INFO lines by ID, then
  # the command lines.
  bgzip -dc "$WORK/h8.vcf.gz" | grep '^#' | sed 's/Date="[^"]*"/DATE/; s/CommandLine="[^"]*">/CL>/' > "$WORK/hh.txt"
  {
    echo "##fileformat=VCFv4.2"
    echo "$contigs"
    echo '##FILTER=<ID=LowQual,Description="Low quality">'
    echo '##FILTER=<ID=PASS,Description="Passed all filters">'
    echo '##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description="Truth sensitivity tranche level for SNP model at VQS Lod: -2.000000 <= x < 0.500000">'
    echo '##FILTER=<ID=VQSRTrancheSNP99.90to100.00,Description="Truth sensitivity tranche level for SNP model at VQS Lod: -5.000000 <= x < -2.000000">'
    echo '##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description="Truth sensitivity tranche level for SNP model at VQS Lod < -5.000000">'
    echo '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">'
    echo '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">'
    echo '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds">'
    echo '##INFO=<ID=Z,Number=1,Type=Integer,Description="Zed">'
    echo '##INFO=<ID=culprit,Number=1,Type=String,Description="Culprit">'
    echo '##QuorvaneCommandLine.VarCal=<ID=VarCal,Version="v",DATE,CL>'
    echo '##QuorvaneCommandLine.ApplyVarCal=<ID=ApplyVarCal,Version="quorvane-genomics-201711.01",DATE,CL>'
    echo "$COLS"
  } > "$WORK/hh.expected"
  diff "$WORK/hh.expected" "$WORK/hh.txt" >&2 || fail "handmade header"
  grep -qF "output file size: $(stat -c %s "$WORK/h8.vcf.gz")" "$WORK/h8.err" || fail "output file size statistic"
  # Applying the output again changes no FILTER.
  run again -r "$REF" -t 8 "${hand[@]}" --vcf "$WORK/h8.vcf.gz" --sensitivity 99 "$WORK/again.vcf.gz"
  cmp -s <(bcftools query -f '%FILTER\n' "$WORK/h8.vcf.gz") <(bcftools query -f '%FILTER\n' "$WORK/again.vcf.gz") ||
    fail "second application changed FILTER"
  # Cut-off mode, explicit and by default.
  for c in "--vqslod_cutoff 0" ""; do
    run cut -r "$REF" -t 8 "${hand[@]}" $c "$WORK/cut.vcf.gz"
    [ "$(bcftools query -f '%FILTER,' "$WORK/cut.vcf.gz")" = "PASS,PASS,LowQual;LOW_VQSLOD,LOW_VQSLOD,PASS,PASS,PASS,PASS," ] ||
      fail "cut-off [$c]: $(bcftools query -f '%FILTER,' "$WORK/cut.vcf.gz")"
    bgzip -dc "$WORK/cut.vcf.gz" | grep -qxF '##FILTER=<ID=LOW_VQSLOD,Description="VQSLOD < 0.000000">' || fail "LOW_VQSLOD line"
  done

  # Errors: status 1 at construction, 255 at initialisation, no output.
  while IFS='|' read -r st msg args; do
    [ -n "$st" ] || continue
    msg=${msg//\$WORK/$WORK}
    eval "set -- $args"
    # Option errors end before any thread starts: one thread count is enough.
    threads="1 8"
    [ "$st" -eq 1 ] && threads=8
    for t in $threads; do
      run err -r "$REF" -t $t "$@" "$WORK/o.vcf.gz"
      [ "$RC" -eq "$st" ] || fail "[$msg]: status $RC, expected $st"
      grep -qF -- "$msg" "$WORK/err.err" || fail "[$msg] missing: $(tail -2 "$WORK/err.err")"
      [ ! -e "$WORK/o.vcf.gz" ] && [ ! -e "$WORK/o.vcf.gz.tbi" ] || fail "[$msg]: output left"
    done
  done <<EOF
255|ApplyVarCal: Cannot set both --sensitivity and --vqslod_cutoff|"\${hand[@]}" --sensitivity 99 --vqslod_cutoff 0
255|ApplyVarCal: Failed to load vqsr model|"\${hand[@]}" --sensitivity 99 --vqslod_cutoff 0
1|ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, vqslod_cutoff] are exclusive|--algo ApplyVarCal --vcf "\$WORK/in.vcf.gz" --vqsr_model var_type=SNP,recal=\$WORK/recal.vcf.gz,tranches_file=\$WORK/hand.tranches --recal x
1|ApplyVarCal: Duplicated vqsr model for var_type SNP|--algo ApplyVarCal --vcf "\$WORK/in.vcf.gz" --vqsr_model var_type=SNP,recal=r,tranches_file=t --vqsr_model var_type=SNP,recal=r,tranches_file=t
1|ApplyVarCal: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP|--algo ApplyVarCal --vcf "\$WORK/in.vcf.gz" --vqsr_model var_type=SNP,recal=r,tranches_file=t --vqsr_model var_type=BOTH,recal=r,tranches_file=t
1|recal_mode: Invalid var_type value FOO|--algo ApplyVarCal --vcf "\$WORK/in.vcf.gz" --vqsr_model var_type=FOO,recal=r,tranches_file=t
1|ApplyVarCal: Failed to parse recal model "var_type=FOO,recal=r,tranches_file=t"|--algo ApplyVarCal --vcf "\$WORK/in.vcf.gz" --vqsr_model var_type=FOO,recal=r,tranches_file=t
1|ApplyVarCal: Missing param recal|--algo ApplyVarCal --vcf "\$WORK/in.vcf.gz" --tranches_file "\$WORK/hand.tranches"
1|ApplyVarCal: sensitivity val 101 is out of range [0.000000, 100.000000]|"\${hand[@]}" --sensitivity 101
1|Unsupported model=MNP in tranche file \$WORK/mnp.tranches|"\${hand[@]}" --tranches_file "\$WORK/mnp.tranches"
1|Unsupported tranche file \$WORK/short.tranches|"\${hand[@]}" --tranches_file "\$WORK/short.tranches"
1|Target false discovery rate(FDS) is unreasonable 120.000000|"\${hand[@]}" --tranches_file "\$WORK/fds.tranches"
1|cannot open file \$WORK/none.tranches, No such file or directory|"\${hand[@]}" --tranches_file "\$WORK/none.tranches"
1|ApplyVarCal: missing input vcf file|--algo ApplyVarCal --recal "\$WORK/recal.vcf.gz" --tranches_file "\$WORK/hand.tranches"
1|ApplyVarCal: Contigs in vcf \$WORK/badlen.vcf.gz are not compatible with reference|"\${hand[@]}" --vcf "\$WORK/badlen.vcf.gz"
255|Warning: no tranche in the tranches file \$WORK/low.tranches|"\${hand[@]}" --tranches_file "\$WORK/low.tranches" --sensitivity 99.95
255|ApplyVarCal: Failed to load vqsr model|"\${hand[@]}" --tranches_file "\$WORK/low.tranches" --sensitivity 99.95
255|Algo ApplyVarCal does not support sharded traversal mode|--shard chr3 "\${hand[@]}"
EOF
  finish
  exit 0
fi

# ----------------------------------------------------------------- full runs
# The models to apply, trained from two starts (what is checked here is how
# a model's tranches and scores are applied, not how well it separates).
vc_run() {  # NAME extra VarCal options...
  local n=$1
  shift
  run "$n" -r "$REF" -t 8 --algo VarCal --vcf "$D/snps_annot.vcf.gz" \
    --resource "$D/truth_train.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=12 \
    --resource "$D/known.vcf.gz" --resource_param dbsnp,known=true,training=false,truth=false,prior=2 \
    --annotation QD --annotation MQ --annotation FS --annotation SOR --restarts 2 --tranches_file "$WORK/$n.tranches" \
    "$@" "$WORK/$n.recal.vcf.gz"
  [ "$RC" -eq 0 ] || fail "VarCal $n: status $RC $(tail -2 "$WORK/$n.err")"
}
vc_run snp
vc_run lq --ignore_input_filters LowQual
vc_run indel --var_type INDEL
IN=$D/snps_annot.vcf.gz
for t in 1 8; do
  run out$t -r "$REF" -t $t --algo ApplyVarCal --vcf "$IN" --recal "$WORK/snp.recal.vcf.gz" \
    --tranches_file "$WORK/snp.tranches" --sensitivity 99 "$WORK/out$t.vcf.gz"
  [ "$RC" -eq 0 ] || fail "ApplyVarCal -t $t: status $RC $(tail -2 "$WORK/out$t.err")"
done
OUT=$WORK/out8.vcf.gz
bcftools view "$OUT" >/dev/null 2>&1 && [ -f "$OUT.tbi" ] || fail "bcftools view / index"
[ "$(bcftools view -H "$OUT" | wc -l)" -eq "$(bcftools view -H "$IN" | wc -l)" ] || fail "record count"
grep -qF "output file size: $(stat -c %s "$OUT")" "$WORK/out8.err" || fail "output file size statistic"
cmp -s <(body "$WORK/out1.vcf.gz") <(body "$OUT") || fail "-t 1 and -t 8 outputs differ"
cp "$OUT" "$WORK/re.vcf.gz" && tabix -p vcf "$WORK/re.vcf.gz"
for r in chr1:1-100000 chr1:1200000-1300000 chr2 chr3:1-5000; do
  cmp -s <(tabix "$OUT" "$r") <(tabix "$WORK/re.vcf.gz" "$r") || fail "tabix $r differs from tabix -p vcf's index"
done
bcftools view -h "$OUT" | grep -q '^##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description="Truth sensitivity tranche level for SNP model at VQS Lod < ' ||
  fail "tranche + FILTER line"

# FILTER recomputed from the tranches' cut-offs; indels and unmatched
# LowQual records keep their FILTER; VQSLOD and culprit as in the recal file;
# no END left; INFO keys sorted.
bcftools query -f '%CHROM:%POS\t%INFO/VQSLOD\t%INFO/culprit\n' "$WORK/snp.recal.vcf.gz" > "$WORK/recal.tsv"
bgzip -dc "$OUT" | grep -v '^#' | awk -F'\t' -v tr="$WORK/snp.tranches" -v rc="$WORK/recal.tsv" -v inp=<(bgzip -dc "$IN" | grep -v '^#' | cut -f1,2,7) '
  BEGIN {
    while ((getline l < tr) > 0) { split(l, a, ","); if (a[1] ~ /^[0-9]/) C[a[1]] = a[6] + 0 }
    while ((getline l < rc) > 0) { split(l, a, "\t"); L[a[1]] = a[2]; CU[a[1]] = a[3] }
    while ((getline l < inp) > 0) { split(l, a, "\t"); F[a[1] ":" a[2]] = a[3] }
  }
  {
    k = $1 ":" $2; snp = length($4) == length($5)
    n = split($8, kv, ";"); v = ""; c = ""; prev = ""
    for (i = 1; i <= n; i++) {
      split(kv[i], p, "="); if (p[1] == "VQSLOD") v = p[2]; if (p[1] == "culprit") c = p[2]
      if (p[1] == "END") { print "END left at " k; bad = 1 }
      if (prev != "" && p[1] < prev) { print "INFO keys out of order at " k; bad = 1 }
      prev = p[1]
    }
    if (!snp || !(k in L)) {
      if ($7 != F[k]) { print "FILTER changed at " k ": " F[k] " -> " $7; bad = 1 }
      next
    }
    if (v != L[k] || c != CU[k]) { print "VQSLOD/culprit at " k; bad = 1 }
    x = v + 0
    f = x >= C["99.00"] ? "PASS" : x >= C["99.90"] ? "VQSRTrancheSNP99.00to99.90" : x >= C["100.00"] ? "VQSRTrancheSNP99.90to100.00" : "VQSRTrancheSNP99.90to100.00+"
    if ($7 != f) { print "FILTER at " k ": " $7 " expected " f; bad = 1 }
  }
  END { exit bad }' || fail "FILTER recomputation"
# LowQual records: kept as LowQual without a recal line; joined when VarCal
# ignored LowQual.
run lq -r "$REF" -t 8 --algo ApplyVarCal --vcf "$IN" --recal "$WORK/lq.recal.vcf.gz" --tranches_file "$WORK/lq.tranches" \
  --sensitivity 99 "$WORK/lq.vcf.gz"
n_all=$(bcftools view -H -i 'FILTER="LowQual"' "$IN" | wc -l)
n_lq=$(bcftools view -H -v snps -i 'FILTER="LowQual"' "$IN" | wc -l)
[ "$(bcftools query -f '%FILTER\n' "$OUT" | grep -c '^LowQual$')" -eq "$n_all" ] || fail "LowQual kept"
[ "$(bcftools view -H -v snps "$WORK/lq.vcf.gz" | awk -F'\t' '$7 ~ /^LowQual;(PASS|VQSRTranche)/' | wc -l)" -eq "$n_lq" ] ||
  fail "LowQual joined with the computed FILTER"
# Applying the model to its own output: the same FILTER column.
run re -r "$REF" -t 8 --algo ApplyVarCal --vcf "$OUT" --recal "$WORK/snp.recal.vcf.gz" --tranches_file "$WORK/snp.tranches" \
  --sensitivity 99 "$WORK/re2.vcf.gz"
cmp -s <(bcftools query -f '%FILTER\n' "$OUT") <(bcftools query -f '%FILTER\n' "$WORK/re2.vcf.gz") || fail "second application"

# Two models in one pass.
run two -r "$REF" -t 8 --algo ApplyVarCal --vcf "$IN" \
  --vqsr_model "var_type=SNP,recal=$WORK/snp.recal.vcf.gz,tranches_file=$WORK/snp.tranches,sensitivity=99" \
  --vqsr_model "var_type=INDEL,recal=$WORK/indel.recal.vcf.gz,tranches_file=$WORK/indel.tranches,sensitivity=95" \
  "$WORK/two.vcf.gz"
[ "$RC" -eq 0 ] || fail "two models: status $RC $(tail -2 "$WORK/two.err")"
bcftools view -H "$WORK/two.vcf.gz" | awk -F'\t' '
  $7 ~ /VQSRTrancheSNP/ && length($4) != length($5) { print "SNP tranche on an indel: " $2; bad = 1 }
  $7 ~ /VQSRTrancheINDEL/ && length($4) == length($5) { print "INDEL tranche on a SNP: " $2; bad = 1 }
  $7 ~ /VQSRTrancheINDEL/ { indel = 1 } $7 ~ /VQSRTrancheSNP/ { snp = 1 }
  END { if (!indel || !snp) { print "missing tranche names"; bad = 1 } exit bad }' || fail "two models"
grep -q '^##FILTER=<ID=VQSRTrancheINDEL' <(bgzip -dc "$WORK/two.vcf.gz") || fail "INDEL FILTER lines"
finish
