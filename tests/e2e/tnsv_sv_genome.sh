#!/usr/bin/env bash
# TNsv on the SV test genome: both evidence files against the planted joins
# (tests/e2e/tnsv_sv_check.py), the germline events that the normal reads
# veto, and identity across thread counts and shard layouts.
set -u
D=${QV_DRIVER:?}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
S=${QV_TESTDATA:?}/sv-quick
. "$(dirname "$0")/e2e_lib.sh"
e2e_init tnsvg "$D"
cd "$WORK" || exit 1
SV=(--algo TNsv --tumor_sample TUMOR --normal_sample NORMAL)

run t8 -t 8 -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam "${SV[@]}" --data_tmp_output d8.vcf.gz --mate_tmp_output m8.vcf.gz o8
[ $RC -eq 0 ] || fail "t8 rc=$RC: $(tail -3 t8.err)"
for f in d8 m8; do
  [ "$(tabix -l $f.vcf.gz | sort | tr '\n' ' ')" = "chr1 chr2 chrUn_gl3 " ] || fail "$f: tabix -l gives $(tabix -l $f.vcf.gz | tr '\n' ' ')"
done
[ "$(tabix d8.vcf.gz chr1:1-100000 | wc -l)" -ge 1 ] || fail "tabix query of the clip file"
$PY "$HERE/tnsv_sv_check.py" $S d8.vcf.gz m8.vcf.gz >check.out 2>&1 || fail "evidence against the joins: $(cat check.out)"

run t1 -t 1 -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam "${SV[@]}" --data_tmp_output d1.vcf.gz --mate_tmp_output m1.vcf.gz o1
[ $RC -eq 0 ] || fail "t1 rc=$RC"
cmp -s <(zcat d1.vcf.gz) <(zcat d8.vcf.gz) || fail "clip file differs between -t 1 and -t 8"
cmp -s <(zcat m1.vcf.gz) <(zcat m8.vcf.gz) || fail "pair file differs between -t 1 and -t 8"

# Small shards: the pair file is identical; clip lines farther than 300 bp
# from every edge of either layout (multiples of 50 kb) are identical too.
run ts -t 4 --traverse_param 50000 -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam "${SV[@]}" --data_tmp_output ds.vcf.gz --mate_tmp_output ms.vcf.gz os
[ $RC -eq 0 ] || fail "small shards rc=$RC: $(tail -3 ts.err)"
cmp -s <(zcat m8.vcf.gz) <(zcat ms.vcf.gz) || fail "pair file depends on the shard size"
inner() { zcat "$1" | awk '!/^#/ { r = ($2 - 1) % 50000; if (r > 300 && r < 49700) print }'; }
cmp -s <(inner d8.vcf.gz) <(inner ds.vcf.gz) || fail "clip lines away from shard edges depend on the shard size"
[ "$(inner d8.vcf.gz | wc -l)" -ge 20 ] || fail "too few clip lines away from shard edges"

# Germline events on one haplotype of both samples: the normal reads veto
# their clip clusters, and their pairs come from both samples.
run g -t 8 -r $S/ref.fa -i $S/tn_tumor.bam -i $S/tn_normal.bam "${SV[@]}" --data_tmp_output dg.vcf.gz --mate_tmp_output mg.vcf.gz og
[ $RC -eq 0 ] || fail "germline rc=$RC: $(tail -3 g.err)"
$PY "$HERE/tnsv_sv_check.py" $S dg.vcf.gz mg.vcf.gz --germline >checkg.out 2>&1 || fail "germline evidence: $(cat checkg.out)"

finish
