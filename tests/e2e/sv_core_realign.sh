#!/usr/bin/env bash
# Split-read realignment of the SV pipeline (driver_test's TestSVCore) on
# edited TNsv evidence of the SV test genome: each candidate road through bwa
# (single split reads, weak deletions on one or both sides, a weak
# inversion), the FASTQ and command the aligner receives (a fake aligner),
# its failures, determinism, and that no file of the exchange is left behind.
set -u
D=${QV_DRIVER:?}
T=${QV_DRIVER_TEST:?}
SRC=${QV_SRC:?}
S=${QV_TESTDATA:?}/sv-quick
. "$(dirname "$0")/e2e_lib.sh"
e2e_init svrealign "$T"
cd "$WORK" || exit 1
A=(--sv_map_cmd "$SRC/scripts/sv-align-bwa.sh")
FAKE=(--sv_map_cmd "$SRC/tests/e2e/sv_fake_aligner.sh")

E2E_BIN=$D run ev -t 8 -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL \
  --data_tmp_output ev.data.vcf.gz --mate_tmp_output ev.mate.vcf.gz ev
[ $RC -eq 0 ] || { fail "evidence rc=$RC: $(tail -3 ev.err)"; finish; }
E2E_BIN=$T
core() { local n=$1 ev=$2; shift 2; run "$n" -t 4 -r $S/ref.fa --algo TestSVCore --tumor_sample TUMOR --normal_sample NORMAL \
  --clip_evidence "$ev" --pair_evidence ev.mate.vcf.gz --syn_mode 1 "$@" "$n.vcf.gz"; }
edit() { zcat ev.data.vcf.gz | awk -F'\t' -v OFS='\t' "$2" | bgzip > "$1" && tabix -f -p vcf "$1"; }
leftovers() { ls -A | grep -E '\.fq$|\.sam$|unsorted|_map_tmp'; }
# near NAME CONTIG POS TYPE: the records of TYPE within 20 bp of POS.
near() { zcat "$1.vcf.gz" | awk -F'\t' -v c="$2" -v p="$3" -v t="<$4>" '$1 == c && $5 == t && $2 - p <= 20 && p - $2 <= 20' | wc -l; }
zero='{ sub(/tmapq=[0-9]+/, "tmapq=0", $8) } 1'

# Joins (junctions.tsv): chrUn_gl3 deletion 49260 R / 51261 L; 5-kb deletion
# chr1 755092 / 760093; 5-kb inversion chr1 515687 / 520687.
edit ev1.vcf.gz '!($1 == "chrUn_gl3" && $2 > 51200 && $2 < 51300)'
edit ev2.vcf.gz '($1 == "chr1" && ($2 == 755094 || $2 == 760093)) '"$zero"
edit ev3.vcf.gz '($1 == "chr1" && $2 == 760093) '"$zero"
edit ev4.vcf.gz '($1 == "chr1" && $2 >= 515680 && $2 <= 520700) '"$zero"
# ev1's remaining clip has 7 reads: the split-read listing takes it with a
# support limit of 7 for clips longer than 40 bases.
for c in "ev1 chrUn_gl3 49260 DEL --MinReadSupport 7" "ev2 chr1 755092 DEL" "ev3 chr1 755092 DEL" "ev4 chr1 515687 INV"; do
  set -- $c
  e=$1 contig=$2 pos=$3 type=$4
  shift 4
  core ${e}_plain $e.vcf.gz "$@"
  [ $RC -eq 0 ] || fail "$e without aligner rc=$RC"
  [ "$(near ${e}_plain $contig $pos $type)" -eq 0 ] || fail "$e: a record without the aligner"
  core ${e}_bwa $e.vcf.gz "$@" "${A[@]}"
  [ $RC -eq 0 ] || fail "$e with aligner rc=$RC: $(tail -2 ${e}_bwa.err)"
  [ "$(near ${e}_bwa $contig $pos $type)" -eq 1 ] || fail "$e: no single $type near $contig:$pos with the aligner"
  [ -z "$(leftovers)" ] || fail "$e left $(leftovers)"
done

# A space in every path, the temporary directory included.
mkdir "sv tmp"
run space -t 4 --temp_dir "sv tmp" -r $S/ref.fa --algo TestSVCore --tumor_sample TUMOR --normal_sample NORMAL \
  --clip_evidence ev2.vcf.gz --pair_evidence ev.mate.vcf.gz --syn_mode 1 "${A[@]}" "sv out.vcf.gz"
[ $RC -eq 0 ] || fail "space rc=$RC: $(tail -2 space.err)"
[ "$(near "sv out" chr1 755092 DEL)" -eq 1 ] || fail "space: no deletion"
[ -z "$(ls -A "sv tmp")" ] || fail "temporary directory keeps $(ls -A "sv tmp")"
[ -z "$(leftovers)" ] || fail "space left $(leftovers)"

# Determinism with the aligner.
run d1 -t 1 -r $S/ref.fa --algo TestSVCore --tumor_sample TUMOR --normal_sample NORMAL --clip_evidence ev4.vcf.gz \
  --pair_evidence ev.mate.vcf.gz --syn_mode 1 "${A[@]}" d1.vcf.gz
run d8 -t 8 -r $S/ref.fa --algo TestSVCore --tumor_sample TUMOR --normal_sample NORMAL --clip_evidence ev4.vcf.gz \
  --pair_evidence ev.mate.vcf.gz --syn_mode 1 "${A[@]}" d8.vcf.gz
cmp -s <(zcat d1.vcf.gz) <(zcat d8.vcf.gz) || fail "-t 1 and -t 8 differ with the aligner"
cmp -s <(zcat d8.vcf.gz) <(zcat ev4_bwa.vcf.gz) || fail "two runs with the aligner differ"

# Coverage files of both samples: the run completes and still finds the
# weak inversion; without one contig's files that contig reads coverage 0.
/usr/bin/python3 "$SRC/tests/e2e/sv_bpu.py" $S/normal.bam sv_normal_pileup || fail "sv_bpu.py normal"
/usr/bin/python3 "$SRC/tests/e2e/sv_bpu.py" $S/tumor.bam sv_tumor_pileup || fail "sv_bpu.py tumor"
COV=(--sv_pileup_prefix sv_normal_pileup --sv_pileup_prefix sv_tumor_pileup)
core cov ev4.vcf.gz "${A[@]}" "${COV[@]}"
[ $RC -eq 0 ] || fail "coverage rc=$RC: $(tail -2 cov.err)"
[ "$(near cov chr1 515687 INV)" -eq 1 ] || fail "coverage: no single inversion"
rm -f sv_normal_pileup_chr1.bpu sv_tumor_pileup_chr1.bpu
core cov_missing ev4.vcf.gz "${A[@]}" "${COV[@]}"
[ $RC -eq 0 ] || fail "coverage without chr1 files rc=$RC: $(tail -2 cov_missing.err)"

# The fake aligner: all four candidate lists, then the split reads.
edit all4.vcf.gz '($1 == "chr1" && (($2 >= 515680 && $2 <= 520700) || $2 == 81412 || $2 == 755094 || $2 == 760093 || $2 == 694797)) '"$zero"
mkdir fk
export FAKE_DIR=$WORK/fk FAKE_MODE=header
core fake all4.vcf.gz "${FAKE[@]}"
[ $RC -eq 0 ] || fail "fake rc=$RC"
[ "$(cut -d' ' -f1 fk/args)" = "$S/ref.fa" ] || fail "aligner's first argument: $(cat fk/args)"
names=$(awk 'NR % 4 == 1' fk/stdin.fq | tr '\n' ' ')
case "$names" in
  "@IS_chr1_0 @ID_L_0 @ID_R_0 @DS_chr1_0 @DD_L_0 @DD_R_0 @RS_chr1_"*"@RS_chr2_"*"@RS_chrUn_gl3_"*) ;;
  *) fail "FASTQ order: $names" ;;
esac
awk 'NR % 4 == 2 { s = $0 } NR % 4 == 3 && $0 != "+" { bad = 1 } NR % 4 == 0 && $0 != s { bad = 1 } END { exit bad }' fk/stdin.fq ||
  fail "FASTQ records are not name, sequence, +, sequence"
grep -q "fake aligner says hello" fake.err && fail "aligner stderr shown without --sv_debug"
core fakedbg all4.vcf.gz "${FAKE[@]}" --sv_debug
grep -q "fake aligner says hello" fakedbg.err || fail "aligner stderr hidden with --sv_debug"
core plain all4.vcf.gz
# A record of an unknown kind is skipped; an answer that is not SAM (a line
# of ten fields) ends the run like a failed aligner, though it exited with 0.
for m in "tenfield:Wrong line from: :255" "xx:Unrecognized SV prefix: XX:0"; do
  FAKE_MODE=${m%%:*}
  want=${m##*:}
  text=${m#*:}
  text=${text%:*}
  core fake_$FAKE_MODE all4.vcf.gz "${FAKE[@]}"
  [ $RC -eq "$want" ] || fail "$FAKE_MODE rc=$RC"
  grep -qF -- "$text" fake_$FAKE_MODE.err || fail "$FAKE_MODE: no [$text]"
  [ -z "$(leftovers)" ] || fail "$FAKE_MODE left $(leftovers)"
done
grep -q "Wrong line from: .*\.sam: RS_chr1_0 0 chr1 100 60 10M \* 0 0 ACGTACGTAC" fake_tenfield.err || fail "tenfield: the fields"
[ "$(grep -A1 -x 'Error in realigning' fake_tenfield.err | tail -1 |
  grep -c 'exited with status 0 but its output is not the SAM expected (the line above), run as: ')" = 1 ] ||
  fail "tenfield: $(tail -3 fake_tenfield.err)"
[ ! -e fake_tenfield.vcf.gz ] || fail "tenfield: an output was written"
# An aligner that fails after half an answer ends the run: the calls it
# would have confirmed are missing, so no output is written.
FAKE_MODE=fail3
core fake_fail3 all4.vcf.gz "${FAKE[@]}"
[ $RC -eq 255 ] || fail "fail3 rc=$RC"
[ "$(grep -A1 -x 'Error in realigning' fake_fail3.err | tail -1 | grep -c 'exited with status 3, run as: ')" = 1 ] ||
  fail "fail3: $(tail -3 fake_fail3.err)"
[ ! -e fake_fail3.vcf.gz ] || fail "fail3: an output was written"
[ -z "$(leftovers)" ] || fail "fail3 left $(leftovers)"

finish
