#!/usr/bin/env bash
# TNsv end to end on a small tumor/normal fixture: both evidence files against
# pysam and the fixture's events, tabix, thread-count and shard-size
# independence, default paths beside the output, the hidden listing, and the
# errors (no evidence file left behind) at one and eight threads.
set -u
D=${QV_DRIVER:?}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init tnsv "$D"
cd "$WORK" || exit 1
$PY "$HERE/tnsv_fixture.py" . || exit 1
IN=(-r ref.fa -i tumor.bam -i normal.bam)
SV=(--algo TNsv --tumor_sample TUMOR --normal_sample NORMAL)

# 1. Evidence files, checked against pysam and the planted events.
run t1 -t 1 "${IN[@]}" "${SV[@]}" --data_tmp_output d1.vcf.gz --mate_tmp_output m1.vcf.gz out1
[ $RC -eq 0 ] || fail "t1 rc=$RC: $(tail -3 t1.err)"
for f in d1 m1; do
  [ -s $f.vcf.gz.tbi ] || fail "$f: no .tbi"
  [ "$(tabix -l $f.vcf.gz | tr '\n' ' ')" = "chr1 chr2 " ] || [ $f = d1 ] || fail "$f: tabix -l"
done
[ "$(tabix d1.vcf.gz chr1:1-100000 | wc -l)" -ge 2 ] || fail "tabix query of the clip file"
$PY "$HERE/tnsv_check.py" . d1.vcf.gz m1.vcf.gz || fail "evidence differs from the expectation"

# 2. Identity: thread count, and shard size for the pair file.
run t8 -t 8 "${IN[@]}" "${SV[@]}" --data_tmp_output d8.vcf.gz --mate_tmp_output m8.vcf.gz out8
[ $RC -eq 0 ] || fail "t8 rc=$RC"
cmp -s <(zcat d1.vcf.gz) <(zcat d8.vcf.gz) || fail "clip file differs between -t 1 and -t 8"
cmp -s <(zcat m1.vcf.gz) <(zcat m8.vcf.gz) || fail "pair file differs between -t 1 and -t 8"
run ts -t 3 --traverse_param 3000 "${IN[@]}" "${SV[@]}" --data_tmp_output ds.vcf.gz --mate_tmp_output ms.vcf.gz outs
[ $RC -eq 0 ] || fail "small shards rc=$RC: $(tail -3 ts.err)"
cmp -s <(zcat m1.vcf.gz) <(zcat ms.vcf.gz) || fail "pair file depends on the shard size"

# 3. Default paths beside the output; the job directory is left empty.
mkdir tt
run def -t 2 --temp_dir tt "${IN[@]}" "${SV[@]}" out
[ $RC -eq 0 ] || fail "default paths rc=$RC: $(tail -3 def.err)"
for f in out.data.vcf.gz out.data.vcf.gz.tbi out.mat.vcf.gz out.mat.vcf.gz.tbi; do
  [ -s $f ] || fail "default evidence file $f missing"
done
[ -z "$(ls -A tt)" ] || fail "temporary directory not empty: $(ls -A tt | head -3)"
cmp -s <(zcat m1.vcf.gz) <(zcat out.mat.vcf.gz) || fail "default-path pair file differs"

# 4. Not listed, still runnable.
"$D" --help 2>&1 | grep -q TNsv && fail "TNsv is listed in the help"

# 5. Errors: status 1, the message, no evidence file, at -t 1 and -t 8.
check_err() {  # message, then driver words
  local msg=$1
  shift
  for t in 1 8; do
    rm -f e.d.vcf.gz e.m.vcf.gz
    run err -t $t "$@"
    [ $RC -eq 1 ] || fail "[$msg] -t $t rc=$RC"
    grep -qF -- "$msg" err.err || fail "[$msg] -t $t: $(tail -2 err.err)"
    [ ! -e e.d.vcf.gz ] && [ ! -e e.m.vcf.gz ] || fail "[$msg] left an evidence file"
  done
}
E=(--data_tmp_output e.d.vcf.gz --mate_tmp_output e.m.vcf.gz)
check_err "TNsv: unmatched sample name" "${IN[@]}" --algo TNsv --tumor_sample X --normal_sample NORMAL "${E[@]}" o
check_err "TNsv: tumor sample id not initialized" -r ref.fa -i normal.bam --algo TNsv --normal_sample NORMAL "${E[@]}" o
check_err "TNsv: normal sample id not initialized" -r ref.fa -i tumor.bam "${SV[@]}" "${E[@]}" o
check_err "TNsv: missing output file" "${IN[@]}" "${SV[@]}" "${E[@]}"
check_err "TNsv: extra argument after output" "${IN[@]}" "${SV[@]}" "${E[@]}" o p
check_err "TNsv: missing reference" -i tumor.bam -i normal.bam "${SV[@]}" "${E[@]}" o
check_err "TNsv: missing bam input" -r ref.fa "${SV[@]}" "${E[@]}" o
check_err "TNsv: unknown option " "${IN[@]}" "${SV[@]}" --bogus 1 "${E[@]}" o
check_err "TNsv: Invalid min_maq_sv value 7x" "${IN[@]}" "${SV[@]}" --min_maq_sv 7x "${E[@]}" o
# A truncated input fails the run and leaves no evidence behind.
head -c 60000 tumor.bam > cut.bam && samtools index cut.bam 2>/dev/null
check_err "cut.bam" -r ref.fa -i cut.bam -i normal.bam "${SV[@]}" "${E[@]}" o

finish
