#!/usr/bin/env bash
# The TNcnv algorithm end to end on the tumor/normal pair of the
# capture-design set: het files recounted with pysam, the result tables
# against the planted deletion and loss of heterozygosity, the same bytes at
# 1 and 8 threads and from a stored tumor het file, options, errors.
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init tncnv "${QV_DRIVER:?}"
here=$(cd "$(dirname "$0")" && pwd)
D=$QV_TESTDATA/cnv
REF=$QV_TESTDATA/ref.fa
cd "$WORK"
ok() { [ "$RC" -eq 0 ] || fail "$1: status $RC: $(tail -3 "$WORK/$1.err")"; }

# The CNV inputs: a panel from the ten normals, then the tumor's calls.
NORMALS=()
for s in N01 N02 N03 N04 N05 N06 N07 N08 N09 N10; do NORMALS+=(-i "$D/$s.bam"); done
run pon -t 8 -r "$REF" "${NORMALS[@]}" --algo CNV --target "$D/targets.bed" --create_pon pon.h5
ok pon
run call -t 8 -r "$REF" -i "$D/T.bam" --algo CNV --target "$D/targets.bed" --pon pon.h5 T.seg
ok call

# Help.
run help --help --algo TNcnv
[ "$(grep -c '^      --' help.err)" -eq 20 ] || fail "help: $(grep -c '^      --' help.err) option lines"
grep -qxF "Options for TNcnv:" help.err || fail "help title"
grep -qF "in the normal sample  (default: 0.05)" help.err || fail "pThresh help text"
grep -q -- "--debug" help.err && fail "debug option listed"
run usage --help
grep -qx "  TNcnv" usage.err || fail "TNcnv not listed"

TN=(--algo TNcnv --tumor_sample T --normal_sample N --tan_normal T.seg.tn.tsv --cnv T.seg)
IN=(-r "$REF" -i "$D/N.bam" -i "$D/T.bam" --interval "$D/targets.bed")

# A run with BAMs: het files, then the model.
run main -t 8 "${IN[@]}" "${TN[@]}" --tumor_het /nonexistent out
ok main
/usr/bin/python3 "$here/tncnv_check.py" hets out_normal.het out_tumor.het "$D" >/dev/null || fail "het files"
/usr/bin/python3 "$here/tncnv_check.py" results out T.seg.tn.tsv "$D" >/dev/null || fail "result tables"
if full_form; then
mkdir t1 && (cd t1 && "$QV_DRIVER" -t 1 -r "$REF" -i "$D/N.bam" -i "$D/T.bam" --interval "$D/targets.bed" \
  "${TN[@]/T.seg/../T.seg}" out >/dev/null 2>&1) || fail "run at 1 thread"
mkdir again && (cd again && "$QV_DRIVER" -t 8 "${IN[@]}" "${TN[@]/T.seg/../T.seg}" out >/dev/null 2>&1) ||
  fail "second run"
for f in out_normal.het out_tumor.het out.seg out.af.param out.cr.param; do
  cmp -s "$f" "t1/$f" || fail "$f differs between 1 and 8 threads"
  cmp -s "$f" "again/$f" || fail "$f differs in a second run"
done
fi

# From the stored tumor het file, without BAMs.
run stored -r "$REF" --interval "$D/targets.bed" "${TN[@]}" --tumor_het out_tumor.het out2
ok stored
ls out2_*.het >/dev/null 2>&1 && fail "het file written without BAMs"
for x in seg af.param cr.param; do cmp -s "out.$x" "out2.$x" || fail "out2.$x differs from the run with BAMs"; done

if full_form; then
# The --interval list in any order marks the sorted list's positions: the
# same het files and results.
tac "$D/targets.bed" >rev.bed
/usr/bin/python3 -c 'import random, sys
rows = open(sys.argv[1]).readlines()
random.Random(5).shuffle(rows)
sys.stdout.writelines(rows)' "$D/targets.bed" >shuf.bed
for o in rev shuf; do
  run order$o -t 8 -r "$REF" -i "$D/N.bam" -i "$D/T.bam" --interval $o.bed "${TN[@]}" out_$o
  ok order$o
  for x in _normal.het _tumor.het .seg .af.param .cr.param; do
    cmp -s out$x out_$o$x || fail "the $o list's out$x differs from the sorted list's"
  done
done

# Options. Boundary values that are accepted (the width's message for 0
# says "between 2 and 5", yet 1 and 7 pass).
for v in "0 1" "1 7"; do
  set -- $v
  run accept$2 -r "$REF" --interval "$D/targets.bed" "${TN[@]}" --tumor_het out_tumor.het --pThresh $1 \
    --min_snp_width $2 out_acc$2
  ok accept$2
done
run nomerge -t 8 "${IN[@]}" "${TN[@]}" --segment_merging_iter 0 --debug 1 out3
ok nomerge
grep -q "^Iteration" nomerge.err && fail "segment_merging_iter 0 still merges"
[ "$(grep -c '^Performing final model fitting.$' nomerge.err)" -eq 0 ] || fail "segment_merging_iter 0 refits"
run debug -t 8 "${IN[@]}" "${TN[@]}" --debug 1 out4
ok debug
# The segmentation's dumps go to the working directory.
ls segmentation_signal_* segments_* >/dev/null 2>&1 || fail "no debug dumps in the working directory"
grep -qxF "tumor_sample = T." debug.err && grep -qxF "normal_sample = N." debug.err &&
  grep -qE "^cmdline = .*\.$" debug.err || fail "settings printout"
prev=0
for l in "Performing SNP segmentation." "Number of SNP segments: " "Merging SNP and CNV segments." "Merged segments:" \
  "Number of segments after initial merging: " "Starts merging neighboring similar segments." "Iteration 1: before merging: " \
  "Performing final model fitting."; do
  n=$(grep -nF -- "$l" debug.err | head -1 | cut -d: -f1)
  [ -n "$n" ] && [ "$n" -gt "$prev" ] || fail "debug line missing or out of order: $l"
  prev=${n:-$prev}
done
# The first neutral segment cut in two: joined again unless no_merge_neutral.
/usr/bin/python3 - T.seg T.seg.tn.tsv >split.seg <<'PY'
import sys
seg = open(sys.argv[1]).read().splitlines()
tn = [l.split("\t") for l in open(sys.argv[2]).read().splitlines()[1:]]
print(seg[0])
r = seg[1].split("\t")
n = int(r[4])
print("\t".join(r[:3] + [tn[49][2], "50"] + r[5:]))
print("\t".join(r[:2] + [tn[50][1], r[3], str(n - 50)] + r[5:]))
print("\n".join(seg[2:]))
PY
SPLIT=(--algo TNcnv --tumor_sample T --normal_sample N --tan_normal T.seg.tn.tsv --cnv split.seg --debug 1)
run neutral -t 8 "${IN[@]}" "${SPLIT[@]}" --no_merge_neutral out5
ok neutral
run neutral2 -t 8 "${IN[@]}" "${SPLIT[@]}" out7
ok neutral2
listing() { sed -n '/^Merged segments:/,/^Merged segments after/p' "$1" | grep -c ' -> '; }
[ "$(listing neutral.err)" -gt "$(listing neutral2.err)" ] ||
  fail "no_merge_neutral keeps no more segments: $(listing neutral.err) vs $(listing neutral2.err)"
cmp -s out.seg out7.seg || fail "a cut neutral segment changes the results"
fi
run burnin -t 8 "${IN[@]}" "${TN[@]}" --num_copyratio_samples 100 --num_copyratio_burnin 100 out6
[ "$RC" -eq 255 ] && grep -qxF "Cannot get posterior for zero-length dataset." burnin.err ||
  fail "burn-in: status $RC: $(tail -2 burnin.err)"
ls out6.* out6_* >/dev/null 2>&1 && fail "burn-in failure left a result table or het file"
# A het file that cannot be written (no room under a file-size limit) says
# why, and leaves nothing. (The messages go through a pipe, which the limit
# does not hold back.)
/usr/bin/python3 -c 'import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
os.execv(sys.argv[1], sys.argv[1:])' "$QV_DRIVER" -t 8 "${IN[@]}" "${TN[@]}" out8 2>&1 >/dev/null </dev/null |
  cat >nospace.err
RC=${PIPESTATUS[0]}
[ "$RC" -eq 255 ] && grep -qxF "Failed to write normal pileup output file out8_normal.het: File too large" nospace.err ||
  fail "het file write failure: status $RC: $(tail -2 nospace.err)"
ls out8.* out8_* .qvtmp-* >/dev/null 2>&1 && fail "het file write failure left a file"

# No output goes in place before the whole run has succeeded: earlier files
# at every name of a run that fails after writing its het files ("no
# heterozygous sites to model") stay byte for byte, and nothing new is left;
# held at the point of its first rename, the run never gets there.
stop_lib
mkdir earlier && cp out_normal.het out_tumor.het out.seg out.af.param out.cr.param earlier/
earlier_files earlier
for t in $(case_threads 1 1 8); do
  rm -rf nohets$t && cp -a earlier nohets$t
  never_placed nohets$t -t $t "${IN[@]}" "${TN[@]}" --min_raw_reads 100000 nohets$t/out
  [ "$RC" -eq 255 ] && grep -qxF "TNcnv: no heterozygous sites to model." nohets$t.err ||
    fail "no hets -t $t: status $RC: $(tail -2 nohets$t.err)"
  kept_as_was "no hets -t $t" nohets$t
done

# Errors: status, message, and nothing left behind.
check_error() {  # name status message args...
  local name=$1 status=$2 msg=$3
  shift 3
  run "$name" "$@"
  [ "$RC" -eq "$status" ] || fail "$name: status $RC, expected $status: $(tail -2 "$WORK/$name.err")"
  grep -qxF -- "$msg" "$WORK/$name.err" || fail "$name: message missing: $msg; got: $(tail -2 "$WORK/$name.err")"
  ls "$WORK"/e_"$name"* >/dev/null 2>&1 && fail "$name: output left behind"
}
A=(--tumor_sample T --normal_sample N --tan_normal T.seg.tn.tsv --cnv T.seg)
check_error noout 1 "TNcnv: missing output file" "${IN[@]}" --algo TNcnv "${A[@]}"
check_error twoout 1 "TNcnv: extra argument after output" "${IN[@]}" --algo TNcnv "${A[@]}" e_twoout other
check_error noref 1 "TNcnv: missing reference" -i "$D/T.bam" --interval "$D/targets.bed" --algo TNcnv "${A[@]}" e_noref
check_error noiv 1 "TNcnv: missing interval list or bed file." -r "$REF" -i "$D/T.bam" --algo TNcnv "${A[@]}" e_noiv
check_error nosm 1 "TNcnv: required to specify tumor and normal sample name." "${IN[@]}" --algo TNcnv \
  --tumor_sample T --tan_normal T.seg.tn.tsv --cnv T.seg e_nosm
check_error same 1 "TNcnv: tumor and normal sample names must be different." "${IN[@]}" --algo TNcnv \
  --tumor_sample T --normal_sample T --tan_normal T.seg.tn.tsv --cnv T.seg e_same
check_error notn 1 "TNcnv: missing tangent normal input file" "${IN[@]}" --algo TNcnv --tumor_sample T \
  --normal_sample N --cnv T.seg e_notn
check_error nocnv 1 "TNcnv: missing CNV variant call input file" "${IN[@]}" --algo TNcnv --tumor_sample T \
  --normal_sample N --tan_normal T.seg.tn.tsv e_nocnv
check_error pth 1 "pThresh should be between 0 and 1." "${IN[@]}" --algo TNcnv "${A[@]}" --pThresh 1.5 e_pth
check_error snpit 1 "Maximum SNP segmentation iteration has to be positive." "${IN[@]}" --algo TNcnv "${A[@]}" \
  --max_snp_iter 0 e_snpit
check_error width 1 "Minimum SNP segmentation width has to be between 2 and 5." "${IN[@]}" --algo TNcnv "${A[@]}" \
  --min_snp_width 0 e_width
check_error bogus 1 "TNcnv: invalid option" "${IN[@]}" --algo TNcnv "${A[@]}" --bogus e_bogus
check_error notnum 1 "Error: TNcnv: Invalid min_raw_reads value x." "${IN[@]}" --algo TNcnv "${A[@]}" \
  --min_raw_reads x e_notnum
check_error notreal 1 "Error: TNcnv: Invalid copyratio_thresh value x." "${IN[@]}" --algo TNcnv "${A[@]}" \
  --copyratio_thresh x e_notreal
for t in 1 8; do
  check_error tnname$t 255 "TNcnv: Tumor sample is not found in the tangent norm input file." -t $t "${IN[@]}" \
    --algo TNcnv --tumor_sample X --normal_sample N --tan_normal T.seg.tn.tsv --cnv T.seg e_tnname$t
  sed 's/\tT$/\tX/' T.seg.tn.tsv >x.tn.tsv
  sed 's/^T\t/X\t/' T.seg >x.seg
  check_error bamt$t 255 "Tumor sample not found in the input BAM file." -t $t "${IN[@]}" --algo TNcnv \
    --tumor_sample X --normal_sample N --tan_normal x.tn.tsv --cnv x.seg e_bamt$t
  check_error bamn$t 255 "Normal sample not found in the input BAM file." -t $t "${IN[@]}" --algo TNcnv \
    --tumor_sample T --normal_sample X "${A[@]:4}" e_bamn$t
  check_error nohet$t 255 "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files." -t $t \
    -r "$REF" --interval "$D/targets.bed" --algo TNcnv "${A[@]}" e_nohet$t
  check_error strings$t 255 "Error: Interval list has no target information" -t $t -r "$REF" -i "$D/N.bam" -i "$D/T.bam" \
    --interval chr1:1-100000 --algo TNcnv "${A[@]}" e_strings$t
  check_error shard$t 255 "Algo TNcnv does not support sharded traversal mode" -t $t "${IN[@]}" --shard chr1:1-1000 \
    --algo TNcnv "${A[@]}" e_shard$t
  # Targets on a contig the reference lacks: the file, line and contig,
  # before anything is written, with BAMs and from a stored het file alike.
  { head -3 "$D/targets.bed"; printf 'chrZ\t100\t300\tTZ\n'; tail -n +4 "$D/targets.bed"; } >chrz.bed
  for how in bams hets; do
    if [ $how = bams ]; then src=(-i "$D/N.bam" -i "$D/T.bam"); else src=(); fi
    check_error chrz$how$t 1 "chrz.bed line 4: contig chrZ is not in the reference; remove its lines or use the reference the file was made for" \
      -t $t -r "$REF" "${src[@]}" --interval chrz.bed --algo TNcnv "${A[@]}" --tumor_het out_tumor.het e_chrz$how$t
    grep -qxF "Error: Interval: Contig chrZ from file chrz.bed is not present in reference" "$WORK/chrz$how$t.err" ||
      fail "chrz $how -t $t: $(head -3 "$WORK/chrz$how$t.err")"
  done
  # Corrupt inputs: a het file with a bad line, a cut tangent-normal file.
  { head -5 out_tumor.het; printf 'chr1\tx\t1\t2\n'; } >bad.het
  check_error badhet$t 255 "Ill-formed tumor pileup file." -t $t -r "$REF" --interval "$D/targets.bed" --algo TNcnv \
    "${A[@]}" --tumor_het bad.het e_badhet$t
  head -c 3000 T.seg.tn.tsv >cut.tn.tsv
  printf 'chr1\t12' >>cut.tn.tsv
  run cuttn$t -t $t "${IN[@]}" --algo TNcnv --tumor_sample T --normal_sample N --tan_normal cut.tn.tsv --cnv T.seg \
    e_cuttn$t
  [ "$RC" -ne 0 ] && grep -q "cut.tn.tsv" cuttn$t.err || fail "cut tangent-normal file: status $RC: $(tail -2 cuttn$t.err)"
  ls e_cuttn$t* >/dev/null 2>&1 && fail "cut tangent-normal file: output left behind"
  # Het files that cannot be written (the device link itself stays: only
  # regular files are ever removed).
  run nodir$t -t $t "${IN[@]}" "${TN[@]}" nodir/out
  [ "$RC" -eq 1 ] && grep -qF "cannot write output nodir/out_normal.het: its directory nodir: No such file or directory" nodir$t.err ||
    fail "missing directory: status $RC: $(tail -2 nodir$t.err)"
  if [ -e /dev/full ]; then
    ln -sf /dev/full e_full${t}_tumor.het
    run full$t -t $t "${IN[@]}" "${TN[@]}" e_full$t
    [ "$RC" -ne 0 ] && grep -qF "e_full${t}_tumor.het" full$t.err || fail "full device: status $RC: $(tail -2 full$t.err)"
    [ -e e_full${t}_normal.het ] && fail "the normal het file of a failed run is left behind"
  fi
done
# A result table that cannot be written: its name, then the system's reason.
if [ -e /dev/full ]; then
  ln -sf /dev/full e_afp.af.param
  run afp -r "$REF" --interval "$D/targets.bed" "${TN[@]}" --tumor_het out_tumor.het e_afp
  [ "$RC" -eq 255 ] && [ "$(grep -A1 -xF "Failed to write file e_afp.af.param" afp.err | tail -1)" = "No space left on device" ] ||
    fail "unwritable result table: status $RC: $(tail -2 afp.err)"
  [ -e e_afp.seg ] || [ -e e_afp.cr.param ] && fail "unwritable result table: another table left behind"
  rm -f e_afp.af.param
fi
finish
