#!/usr/bin/env bash
# The annotations of the test caller's records against values recomputed from
# the same reads (pysam), bcftools' allele counts, the GVCF raw forms, the
# joint-genotyping path on pre-filled values, the inbreeding statistics of a
# seeded panel, and thread-count independence.
set -u
T=${QV_DRIVER_TEST:?}
D=${QV_TESTDATA:?}
HERE=$QV_SRC/tests/algo/annotator
REF=$D/ref.fa
PY=/usr/bin/python3
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init annot "$T"
unset QUORVANE_TMPDIR
W=$WORK
run() {
  e2e_run "$@"
  [ $RC -ne 124 ] || fail "$1: timed out"
}
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(grep -v '^[a-z ]*:' "$W/$1.err" | tail -2)"; }
body() { bgzip -dc "$1" | grep -v '^##QuorvaneCommandLine'; }
recs() { bgzip -dc "$1" | grep -v '^#'; }
check() {  # label, oracle arguments...
  local label=$1
  shift
  $PY "$HERE/annotations_check.py" "$@" >"$W/$label.chk" 2>&1 || fail "$label: $(tail -2 "$W/$label.chk")"
}
same_threads() {  # label: the -t 1 and -t 8 outputs are identical and valid
  cmp -s <(body "$W/${1}1.vcf.gz") <(body "$W/${1}8.vcf.gz") || fail "$1: -t 1 and -t 8 differ"
  bcftools view "$W/${1}8.vcf.gz" >/dev/null 2>"$W/$1.bv" || fail "$1: bcftools view: $(head -2 "$W/$1.bv")"
}
EXTRA=ReadPosEndDist,NBQ,GQ_MEAN,GQ_STDDEV,NCC,CCC

# 1. Pileup mode, two and three samples, and the deep set.
for t in 1 8; do
  run "two$t" -t $t -r "$REF" -i "$D/reads.bam" -i "$D/reads2.bam" --algo TestVariantCaller "$W/two$t.vcf.gz" \
    --annotation $EXTRA
  ok "two$t"
  run "three$t" -t $t -r "$REF" -i "$D/reads.bam" -i "$D/reads2.bam" -i "$D/reads3.bam" \
    --algo TestVariantCaller "$W/three$t.vcf.gz" --annotation $EXTRA
  ok "three$t"
  run "deep$t" -t $t -r "$REF" -i "$D/deep/deep.bam" --algo TestVariantCaller "$W/deep$t.vcf.gz" --annotation $EXTRA
  ok "deep$t"
done
for s in two three deep; do same_threads $s; done
check two pileup "$W/two8.vcf.gz" "$D/reads.bam" "$D/reads2.bam"
check three pileup "$W/three8.vcf.gz" "$D/reads.bam" "$D/reads2.bam" "$D/reads3.bam"
check deep pileup "$W/deep8.vcf.gz" "$D/deep/deep.bam"

# Allele counts against bcftools; MLE counts within 0..AN; GQ statistics
# from the printed GQs; CCC equals AN.
for s in two three; do
  bcftools +fill-tags "$W/${s}8.vcf.gz" -- -t AN,AC,AF 2>/dev/null |
    bcftools query -f '%CHROM:%POS %AN %AC %AF\n' >"$W/$s.fill" || fail "$s: fill-tags"
  bcftools query -f '%CHROM:%POS %AN %AC %AF\n' "$W/${s}8.vcf.gz" >"$W/$s.ours"
  [ -s "$W/$s.ours" ] || fail "$s: no records"
  paste -d' ' "$W/$s.ours" "$W/$s.fill" | awk '
    $1 != $5 || $2 != $6 || $3 != $7 { print "counts " $0; bad = 1; exit }
    { d = $4 - $8; if (d < 0) d = -d; if (d > 0.0005) { print "AF " $0; bad = 1; exit } }
    END { exit bad }' >"$W/$s.cmp" || fail "$s: allele counts differ from bcftools: $(cat "$W/$s.cmp")"
  bcftools query -f '%CHROM:%POS %AN %MLEAC %MLEAF %CCC %NCC %INFO/GQ_MEAN %INFO/GQ_STDDEV [%GQ,]\n' "$W/${s}8.vcf.gz" |
    awk '{
      if ($2 == ".") next
      if ($3 < 0 || $3 > $2) { print "MLEAC " $0; exit 1 }
      d = $3 / $2 - $4; if (d < 0) d = -d
      if (d > 0.0005) { print "MLEAF " $0; bad = 1; exit 1 }
      if ($5 != $2) { print "CCC " $0; bad = 1; exit 1 }
      n = split($9, g, ","); k = 0; s = 0; ss = 0; big = 0
      for (i = 1; i <= n; i++) if (g[i] != "" && g[i] != ".") { k++; s += g[i]; ss += g[i] * g[i]; if (g[i] >= 99) big = 1 }
      if (big || k == 0) next
      m = s / k
      if (sprintf("%.2f", m) != sprintf("%.2f", $7)) { print "GQ_MEAN " $0; bad = 1; exit 1 }
      if (k == 1) { if ($8 != ".") { print "GQ_STDDEV of one " $0; bad = 1; exit 1 } ; one++; next }
      sd = sqrt((ss - m * s) / (k - 1))
      if (sprintf("%.2f", sd) != sprintf("%.2f", $8)) { print "GQ_STDDEV " $0; bad = 1; exit 1 }
      checked++
    } END { if (!bad && checked + one < 5) { print "only " checked + one " GQ statistics"; exit 1 } }' >"$W/$s.gq" ||
    fail "$s: $(cat "$W/$s.gq")"
done

# 2. GVCF: raw forms and their declarations.
for t in 1 8; do
  run "g$t" -t $t -r "$REF" -i "$D/reads.bam" --algo TestVariantCaller "$W/g$t.vcf.gz" --emit_mode gvcf \
    --annotation DP,MQ,AS_MQ,ReadPosEndDist,NBQ,AS_MQRankSum,AS_ReadPosRankSum,AS_BaseQRankSum
  ok "g$t"
done
same_threads g
H=$(bgzip -dc "$W/g8.vcf.gz" | grep '^##')
grep -qx '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">' <<<"$H" ||
  fail "gvcf: MIN_DP declaration"
for id in RAW_MQ AS_RAW_MQ AS_RAW_MQRankSum AS_RAW_ReadPosRankSum AS_RAW_BaseQRankSum; do
  grep -q "^##INFO=<ID=$id," <<<"$H" || fail "gvcf: $id not declared"
done
for id in MQ AS_MQ AS_MQRankSum FS SOR; do
  ! grep -q "^##INFO=<ID=$id," <<<"$H" || fail "gvcf: $id declared"
done
check gvcf pileup --gvcf "$W/g8.vcf.gz" "$D/reads.bam"
recs "$W/g8.vcf.gz" | grep -v 'END=' | head -50 >"$W/gvar"
[ -s "$W/gvar" ] || fail "gvcf: no variant records"
grep -v -q 'AS_RAW_MQ=[0-9]*\.[0-9][0-9][0-9]|[0-9]*\.[0-9][0-9][0-9]|' "$W/gvar" && fail "gvcf: AS_RAW_MQ shape"
# A pileup without a reads list keeps the histograms empty: one '|' per alternate.
grep -q 'AS_RAW_MQRankSum=||;' "$W/gvar" || fail "gvcf: empty raw histograms"

# Reads lists (alone, and beside the pileup), then in GVCF mode.
ASN=AS_FS,AS_SOR,AS_MQ,AS_QD,AS_MQRankSum,AS_BaseQRankSum,AS_ReadPosRankSum,ClippingRankSum,SAC,ReadPosEndDist,NBQ
for ev in reads both; do
  for t in 1 8; do
    run "$ev$t" -t $t -r "$REF" -i "$D/reads.bam" -i "$D/reads2.bam" --algo TestVariantCaller "$W/$ev$t.vcf.gz" \
      --evidence $ev --annotation $ASN
    ok "$ev$t"
  done
  same_threads $ev
done
check reads reads "$W/reads8.vcf.gz" "$D/reads.bam" "$D/reads2.bam"
check both reads --both "$W/both8.vcf.gz" "$D/reads.bam" "$D/reads2.bam"
for t in 1 8; do
  run "gr$t" -t $t -r "$REF" -i "$D/reads.bam" --algo TestVariantCaller "$W/gr$t.vcf.gz" --emit_mode gvcf \
    --evidence reads --annotation AS_FS,AS_MQ,AS_MQRankSum,AS_ReadPosRankSum,AS_BaseQRankSum,SAC,NBQ
  ok "gr$t"
done
same_threads gr
bgzip -dc "$W/gr8.vcf.gz" | grep -q '^##INFO=<ID=AS_SB_TABLE,' || fail "gvcf reads: AS_SB_TABLE not declared"
bgzip -dc "$W/gr8.vcf.gz" | grep -q '^##FORMAT=<ID=SB,' || fail "gvcf reads: SB not declared"
recs "$W/gr8.vcf.gz" | grep -v 'END=' | grep -q 'AS_SB_TABLE=[0-9]*,[0-9]*|[0-9]*,[0-9]*|0,0;' ||
  fail "gvcf reads: AS_SB_TABLE shape"
check greads reads --gvcf "$W/gr8.vcf.gz" "$D/reads.bam"

# 3. Joint genotyping: values pre-filled in the record, no reads.
cat >"$W/joint.tsv" <<'EOF'
site chr1 1000 A G 2:0,-5,-9 2:-9,0,-9 . info=DP=100;RAW_MQ=360000.00;AS_RAW_MQ=1000|4900 fmt=S1:MIN_DP=10 fmt=S2:DP=30 fmt=S3:SB=3,3,3,3 fmt=S3:MIN_DP=4 fmt=S2:SB=10,0,0,10
site chr1 2000 A G,T 2:-20,0,-20,-20,-20,-20 2:-20,-20,-20,-20,-20,0 . info=MQ=55.00;RAW_MQ=9.00;AS_SB_TABLE=10,0|0,10|9,9;AS_RAW_MQRankSum=20,3,60,12|60,9|30,2 fmt=S3:MIN_DP=7
site chr1 3000 C G 2:0,-9,-9 2:0,-9,-9 2:0,-9,-9 info=BaseQRankSum=1.0;MQRankSum=2.0;ReadPosEndDist=3.0;NBQ=4.0;AS_RAW_BaseQRankSum=1,1
site chr1 4000 A G 2:0,-5,-9 2:-9,0,-9 . info=RAW_MQ=xyz;AS_RAW_MQ=abc|;AS_SB_TABLE=1,2,3|x;AS_RAW_MQRankSum=1,2,3|;AS_RAW_BaseQRankSum=99999999999,1 fmt=S2:SB=,,,,9 fmt=S1:MIN_DP=zz
EOF
for t in 1 8; do
  run "j$t" -t $t -r "$REF" --algo TestVariantCaller "$W/j$t.vcf.gz" --samples S1,S2,S3 --sites "$W/joint.tsv" \
    --emit_mode all --annotation AS_MQ,AS_FS,AS_SOR,AS_MQRankSum,NBQ,ReadPosEndDist
  ok "j$t"
done
same_threads j
J=$(recs "$W/j8.vcf.gz")
j1=$(grep $'^chr1\t1000\t' <<<"$J")
j2=$(grep $'^chr1\t2000\t' <<<"$J")
j3=$(grep $'^chr1\t3000\t' <<<"$J")
info() { tr '\t' '\n' <<<"$1" | sed -n 8p | tr ';' '\n' | grep "^$2=" | cut -d= -f2-; }
[ "$(info "$j1" MQ)" = 63.25 ] || fail "joint: MQ from RAW_MQ and MIN_DP: $(info "$j1" MQ)"
[ "$(info "$j1" DP)" = 100 ] || fail "joint: DP"
[ -z "$(info "$j1" RAW_MQ)$(info "$j1" AS_RAW_MQ)" ] || fail "joint: raw values left"
grep -q MIN_DP <<<"$j1$j2" && fail "joint: MIN_DP left"
grep -q 'SB' <<<"$(tr '\t' '\n' <<<"$j1" | sed -n '9,$p')" && fail "joint: SB left"
[ "$(info "$j1" FS)" = 49.656 ] || fail "joint: FS from SB: $(info "$j1" FS)"
[ "$(info "$j1" QD)" = "$(awk -v q="$(cut -f6 <<<"$j1")" 'BEGIN { printf "%.2f", q / 30 }')" ] ||
  fail "joint: QD from the het sample's DP: $(info "$j1" QD)"
[ "$(info "$j2" MQ)" = 55.00 ] || fail "joint: MQ already there"
[ -z "$(info "$j2" AS_SB_TABLE)$(info "$j2" AS_RAW_MQRankSum)" ] || fail "joint: raw tables left"
$PY - "$(info "$j2" AS_FS),$(info "$j2" AS_SOR)" "$(info "$j2" AS_MQRankSum)" <<PYEOF >"$W/j.py" 2>&1 ||
import sys
sys.path.insert(0, "$HERE")
from strand_stats_oracle import fisher, fs, rank_sum_z, sor
got = sys.argv[1].split(",")
want = ["%.3f" % fs(fisher(10, 0, 0, 10)), "%.3f" % fs(fisher(10, 0, 9, 9)),
        "%.3f" % sor(10, 0, 0, 10), "%.3f" % sor(10, 0, 9, 9)]
if got != want:
    sys.exit("AS_FS,AS_SOR %s, expected %s" % (got, want))
ref = [20] * 3 + [60] * 12
want = ["%.3f" % rank_sum_z([60] * 9, ref), "%.3f" % rank_sum_z([30] * 2, ref)]
if sys.argv[2].split(",") != want:
    sys.exit("AS_MQRankSum %s, expected %s" % (sys.argv[2], want))
PYEOF
  fail "joint: $(tail -1 "$W/j.py")"
for k in BaseQRankSum MQRankSum ReadPosEndDist NBQ AS_RAW_BaseQRankSum; do
  [ -z "$(info "$j3" $k)" ] || fail "joint: $k left at a reference-only site"
done
[ "$(info "$j3" MQ0)" = 0 ] || fail "joint: MQ0 without reads"
# Malformed raw values in a joint record are left out, never fatal.
j4=$(grep $'^chr1\t4000\t' <<<"$J")
[ -n "$j4" ] && [ -z "$(info "$j4" RAW_MQ)$(info "$j4" AS_RAW_MQ)$(info "$j4" AS_SB_TABLE)$(info "$j4" MQ)" ] ||
  fail "joint: malformed raw values: $j4"

# 4. Inbreeding and excess heterozygosity of a seeded 12-sample panel.
$PY "$HERE/annotations_check.py" sites "$W/panel.tsv"
for t in 1 8; do
  run "ib$t" -t $t -r "$REF" --algo TestVariantCaller "$W/ib$t.vcf.gz" --sites "$W/panel.tsv" \
    --samples S1,S2,S3,S4,S5,S6,S7,S8,S9,S10,S11,S12 --annotation AS_InbreedingCoeff --emit_conf 0 --call_conf 0
  ok "ib$t"
done
same_threads ib
check inbreeding inbreeding "$W/panel.tsv" "$W/ib8.vcf.gz"
finish
