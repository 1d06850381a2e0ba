#!/usr/bin/env bash
# The CNV algorithm end to end on the capture-design set: read counts
# recounted with pysam and samtools, the panel file read with h5py, calls
# against the planted events, the same bytes at 1 and 8 threads, the run
# without BAMs, every option and set-up error, and the debug outputs.
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init cnv "${QV_DRIVER:?}"
here=$(cd "$(dirname "$0")" && pwd)
D=$QV_TESTDATA/cnv
REF=$QV_TESTDATA/ref.fa
cd "$WORK"
NORMALS=()
for s in N01 N02 N03 N04 N05 N06 N07 N08 N09 N10; do NORMALS+=(-i "$D/$s.bam"); done
ok() { [ "$RC" -eq 0 ] || fail "$1: status $RC: $(tail -3 "$WORK/$1.err")"; }

# Counting.
run cov8 -t 8 -r "$REF" "${NORMALS[@]}" --algo CNV --target "$D/targets.bed" --create_coverage cov.tsv
ok cov8
if full_form; then
run cov1 -t 1 -r "$REF" "${NORMALS[@]}" --algo CNV --target "$D/targets.bed" --create_coverage cov1.tsv
ok cov1
cmp -s cov.tsv cov1.tsv || fail "read counts differ between 1 and 8 threads"
fi
[ "$(head -3 cov.tsv)" = "$(printf '##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\tN01\tN02\tN03\tN04\tN05\tN06\tN07\tN08\tN09\tN10')" ] ||
  fail "table header: $(head -3 cov.tsv)"
grep -q "^Sample list (total 10):$" cov8.err || fail "no sample list line"
grep -q "^Target list (total 1300).$" cov8.err || fail "target list: $(grep 'Target list' cov8.err)"
/usr/bin/python3 "$here/cnv_counts_check.py" cov.tsv "$D" >/dev/null || fail "counts differ from the recount"

# Targets that overlap as listed are reported and split.
awk 'BEGIN{OFS="\t"} NR==2{$2=$2-2000} {print}' "$D/targets.bed" >odd.bed
run odd -r "$REF" -i "$D/N01.bam" -i "$D/N02.bam" --algo CNV --target odd.bed --create_coverage odd.tsv
ok odd
[ "$(grep -c 'overlapping intervals' odd.err)" -eq 1 ] &&
  grep -qxF "Warning: Invalid input bed file with overlapping intervals between target T0001 and T0002." odd.err ||
  fail "overlap warning: $(grep overlapping odd.err)"
grep -q "^Target list (total 1300).$" odd.err || fail "odd targets: $(grep 'Target list' odd.err)"
[ "$(awk -F'\t' '$4=="T0001"{print $3} $4=="T0002"{print $2}' odd.tsv | uniq | wc -l)" -eq 1 ] ||
  fail "overlapping targets not split at one point"

# Panel.
run pon8 -t 8 -r "$REF" "${NORMALS[@]}" --algo CNV --target "$D/targets.bed" --create_pon pon.h5
ok pon8
for line in "Starting QC with 10 eigen-samples." "Saving panel of normals to pon.h5."; do
  grep -qxF "$line" pon8.err || fail "panel line missing: $line"
done
grep -qE "^SVD is done with [0-9]+ eigen-samples. Starting to apply PoN to calculate tangent normals.$" pon8.err ||
  fail "no SVD line"
cmp -s pon.h5.targetWeights cov.tsv || fail "panel run's table differs from the counting run's"
mkdir t1 && (cd t1 && "$QV_DRIVER" -t 1 -r "$REF" "${NORMALS[@]}" --algo CNV --target "$D/targets.bed" \
  --create_pon pon.h5 >/dev/null 2>&1) || fail "panel at 1 thread"
cmp -s pon.h5 t1/pon.h5 || fail "panel differs between 1 and 8 threads"
cmp -s pon.h5.targetWeights t1/pon.h5.targetWeights || fail "panel table differs between 1 and 8 threads"
/usr/bin/python3 - pon.h5 <<'PY' || fail "panel layout"
import sys, h5py
f = h5py.File(sys.argv[1], "r")
found = []
f.visititems(lambda n, o: found.append("/" + n) if isinstance(o, h5py.Dataset) else None)
assert len(found) == 18, found
names = [x.decode() for x in f["/fnt_control_matrix/axis0"][:]]
assert names and set(names) <= {"N%02d" % i for i in range(1, 11)}, names
assert names == sorted(names), names
assert f["/raw_targets/index"].shape[0] == 1300
assert f["/log_normals/block0_values"].shape[0] == len([x for x in f["/log_normals/block0_items"][:]])
PY
if full_form; then
run noqc -t 8 -r "$REF" "${NORMALS[@]}" --algo CNV --target "$D/targets.bed" --create_pon --no_qc noqc.h5
ok noqc
grep -q "^Starting QC" noqc.err && fail "--no_qc still runs the quality-control pass"
fi

# Calling.
run call8 -t 8 -r "$REF" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" --pon pon.h5 C.seg
ok call8
[ -s C.seg.tn.tsv ] && [ -s C.seg.targetWeights ] || fail "calling outputs missing"
/usr/bin/python3 - C.seg C.seg.tn.tsv "$D/truth.tsv" "$D/targets.bed" <<'PY' || fail "calls"
import statistics, sys
seg, tn, truth, bed = sys.argv[1:5]
rows = [l.rstrip("\n").split("\t") for l in open(seg)]
assert rows[0] == ["Sample", "Chromosome", "Start", "End", "Num_Probes", "Segment_Mean", "Segment_Call"], rows[0]
rows = rows[1:]
calls = [r for r in rows if r[6] != "0"]
events = [l.split() for l in open(truth)]
assert len(calls) == len(events) == 3, calls
# Padded target bounds per contig; distances are counted in targets.
bounds = {}
for l in open(bed):
    c, b, e, n = l.split()[:4]
    bounds.setdefault(c, []).append((max(0, int(b) - 250), int(e) + 250))
def at(c, pos, side):
    return [x[side] for x in bounds[c]].index(pos)
for (c, a, z, pb, pe, cn), r in zip(events, calls):
    assert r[1] == c and r[6] == ("-" if cn == "1" else "+"), (r, c, cn)
    assert abs(at(c, int(r[2]) - 1, 0) - at(c, int(pb), 0)) <= 1, ("start", r, pb)
    assert abs(at(c, int(r[3]), 1) - at(c, int(pe), 1)) <= 1, ("end", r, pe)
    mean = float(r[5])
    assert (abs(mean - 0.5) <= 0.07) if cn == "1" else (abs(mean - 1.5) <= 0.12), r
tnrows = [l.rstrip("\n").split("\t") for l in open(tn)][1:]
probes = sum(int(r[4]) for r in rows)
assert probes == len(tnrows), (probes, len(tnrows))
for (c, a, z, pb, pe, cn) in events:
    vals = [float(t[4]) for t in tnrows if t[0] == c and int(pb) < int(t[1]) and int(t[2]) <= int(pe)]
    med = statistics.median(vals)
    want = -1.0 if cn == "1" else 0.585
    assert abs(med - want) <= 0.15, (c, cn, med)
PY
if full_form; then
mkdir c1 && (cd c1 && "$QV_DRIVER" -t 1 -r "$REF" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" \
  --pon ../pon.h5 C.seg >/dev/null 2>&1) || fail "calling at 1 thread"
for f in C.seg C.seg.tn.tsv C.seg.targetWeights; do cmp -s "$f" "c1/$f" || fail "$f differs between 1 and 8 threads"; done
fi

# Calling from a stored table, without BAMs.
run nobam -r "$REF" --algo CNV --target "$D/targets.bed" --pon pon.h5 --coverage C.seg.targetWeights C2.seg
ok nobam
cmp -s C.seg C2.seg || fail "calling from the table differs from calling from the BAM"
# A target list in any order is the sorted list: the same targets, counts,
# panel and calls, and a panel made from one order calls a sample given the
# list in another.
tac "$D/targets.bed" >rev.bed
shuffle() { /usr/bin/python3 -c 'import random, sys
rows = open(sys.argv[1]).readlines()
random.Random(5).shuffle(rows)
sys.stdout.writelines(rows)' "$1"; }
shuffle "$D/targets.bed" >shuf.bed
if full_form; then
run ponrev -t 8 -r "$REF" "${NORMALS[@]}" --algo CNV --target rev.bed --create_pon ponrev.h5
ok ponrev
grep -q "^Target list (total 1300).$" ponrev.err || fail "reversed list: $(grep 'Target list' ponrev.err)"
cmp -s ponrev.h5.targetWeights cov.tsv || fail "a reversed list's counts differ from the sorted list's"
cmp -s ponrev.h5 pon.h5 || fail "a reversed list's panel differs from the sorted list's"
run covshuf -t 8 -r "$REF" "${NORMALS[@]}" --algo CNV --target shuf.bed --create_coverage covshuf.tsv
ok covshuf
cmp -s covshuf.tsv cov.tsv || fail "a shuffled list's counts differ from the sorted list's"
run callshuf -t 8 -r "$REF" -i "$D/C.bam" --algo CNV --target shuf.bed --pon ponrev.h5 S.seg
ok callshuf
for x in "" .tn.tsv .targetWeights; do cmp -s S.seg$x C.seg$x || fail "a shuffled list's C.seg$x differs"; done
run tablerev -r "$REF" --algo CNV --target rev.bed --pon pon.h5 --coverage C.seg.targetWeights R.seg
ok tablerev
cmp -s R.seg C.seg || fail "calling from the table with a reversed list differs"
fi
# Two targets with the same coordinates are taken by name, in whichever
# order the list has them: the first half once split is dupA's, the counts
# and panel are the same, and each order calls against the other's panel.
awk 'BEGIN{OFS="\t"} $4=="T0100"{print $1,$2,$3,"dupA"; print $1,$2,$3,"dupB"; next} {print}' "$D/targets.bed" >tie.bed
awk 'BEGIN{OFS="\t"} $4=="T0100"{print $1,$2,$3,"dupB"; print $1,$2,$3,"dupA"; next} {print}' "$D/targets.bed" >rtie.bed
for l in tie rtie; do
  run pon$l -t 8 -r "$REF" "${NORMALS[@]}" --algo CNV --target $l.bed --create_pon pon$l.h5
  ok pon$l
done
cmp -s pontie.h5.targetWeights ponrtie.h5.targetWeights || fail "tied targets: the counts follow the list's order"
cmp -s pontie.h5 ponrtie.h5 || fail "tied targets: the panel follows the list's order"
awk -F'\t' '$4=="dupA"{a=$2; ca=$5} $4=="dupB"{b=$2; cb=$5} END{exit !(a + 0 < b + 0 && ca != cb)}' \
  pontie.h5.targetWeights || fail "tied targets: dupA does not have the first half, or the halves' counts do not differ"
run calltie -t 8 -r "$REF" -i "$D/C.bam" --algo CNV --target tie.bed --pon ponrtie.h5 tie.seg
ok calltie
run callrtie -t 8 -r "$REF" -i "$D/C.bam" --algo CNV --target rtie.bed --pon pontie.h5 rtie.seg
ok callrtie
for x in "" .tn.tsv; do cmp -s tie.seg$x rtie.seg$x || fail "tied targets: the calls' .seg$x follows the list's order"; done
# A target the midpoint split leaves empty (a third and fourth at one place,
# one inside the target before it that ends before their midpoint) has no
# row in any table and is named in one line per run, with its row as read
# and the target it lies inside; a panel made from such a list calls with it.
# At one place the rows are those of the two kept: the tie's, renamed. The
# one inside still cuts the target before it at their midpoint (padded
# 209667-210467); every other row is the plain list's.
killrun() {
  local name=$1
  shift
  timeout -s KILL 120 "$QV_DRIVER" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null
  RC=$?
}
awk 'BEGIN{OFS="\t"} $4=="T0100"{for (i = 65; i < 68; i++) print $1, $2, $3, "dup" sprintf("%c", i); next} {print}' \
  "$D/targets.bed" >three.bed
awk 'BEGIN{OFS="\t"} $4=="T0100"{for (i = 68; i > 64; i--) print $1, $2, $3, "dup" sprintf("%c", i); next} {print}' \
  "$D/targets.bed" >four.bed
awk 'BEGIN{OFS="\t"} $4=="T0100"{print $1, $2, $2 + 1000, $4; print $1, $2 + 100, $2 + 200, "inner"; next} {print}' \
  "$D/targets.bed" >inside.bed
leftout() {  # list line cover: the line naming the target of that row
  awk -v l="$1" -v n="$2" -v c="$3" 'NR==n{printf "Warning: Target %s is left out of every table: --target %s line %d (%s %s %s %s) lies inside target %s once padded, and the midpoint split of overlapping targets leaves it empty.\n", $4, l, n, $1, $2, $3, $4, c}' "$1"
}
for c in "three 1301 101:dupA" "four 1301 102:dupA 101:dupA" "inside 1300 101:T0100"; do
  read -r l total named <<<"$c"
  killrun pon$l -t 8 -r "$REF" "${NORMALS[@]}" --algo CNV --target $l.bed --create_pon $l.h5
  ok pon$l
  killrun call$l -t 8 -r "$REF" -i "$D/C.bam" --algo CNV --target $l.bed --pon $l.h5 $l.seg
  ok call$l
  for r in pon$l call$l; do
    grep -q "^Target list (total $total).$" $r.err || fail "$r: $(grep 'Target list' $r.err)"
    want=$(for n in $named; do leftout $l.bed ${n%:*} ${n#*:}; done)
    [ "$(grep 'left out' $r.err)" = "$want" ] || fail "$r: left-out targets named as $(grep 'left out' $r.err), not $want"
  done
done
for c in "three dupC" "four dupD"; do
  read -r l kept <<<"$c"
  cmp -s <(sed "s/\tdupB\t/\t$kept\t/" pontie.h5.targetWeights) $l.h5.targetWeights ||
    fail "$l at one place: the counts are not the tie's: $(diff pontie.h5.targetWeights $l.h5.targetWeights | head -4)"
  cmp -s tie.seg $l.seg && cmp -s <(sed "s/\tdupB\t/\t$kept\t/" tie.seg.tn.tsv) $l.seg.tn.tsv ||
    fail "$l at one place: the calls are not the tie's"
done
cmp -s <(awk -F'\t' '$4!="T0100"' cov.tsv) <(awk -F'\t' '$4!="T0100"' inside.h5.targetWeights) ||
  fail "a target inside another: the other rows changed: $(diff cov.tsv inside.h5.targetWeights | head -4)"
[ "$(awk -F'\t' '$4=="T0100"{print $1, $2, $3}' inside.h5.targetWeights)" = "chr1 209667 210467" ] ||
  fail "a target inside another: T0100 not cut at their midpoint: $(grep -w T0100 inside.h5.targetWeights)"
# A count above what six digits hold survives a round trip.
awk -F'\t' 'BEGIN{OFS="\t"} NR==5{$5=1234567} {print}' C.seg.targetWeights >big.tsv
run big -r "$REF" --algo CNV --target "$D/targets.bed" --create_coverage --coverage big.tsv big2.tsv
ok big
cmp -s big.tsv big2.tsv || fail "table round trip: $(diff big.tsv big2.tsv | head -3)"

# Option and set-up errors: exit status, message, and no output left.
# Inside the loop over thread counts below, NPICK numbers the cases: under
# the sanitizers each case runs at one of the two counts, in turn.
check_error() {  # name status message args...
  local name=$1 status=$2 msg=$3
  shift 3
  if [ -n "${NPICK:-}" ]; then
    NPICK=$((NPICK + 1))
    case " $(case_threads $NPICK 1 8) " in *" $t "*) ;; *) return 0 ;; esac
  fi
  run "$name" "$@"
  [ "$RC" -eq "$status" ] || fail "$name: status $RC, expected $status: $(tail -2 "$WORK/$name.err")"
  grep -qxF -- "$msg" "$WORK/$name.err" || fail "$name: message missing: $msg; got: $(tail -2 "$WORK/$name.err")"
  [ -e "$WORK/out_$name" ] && fail "$name: output left behind"
  [ -e "$WORK/out_$name.tn.tsv" ] && fail "$name: tangent-normal file left behind"
}
B=(-r "$REF" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" --pon pon.h5)
check_error kmax 1 "CNV: nmin should be larger than 4 * kmax." "${B[@]}" --kmax 50 out_kmax
check_error mtps 1 "Error: CNV: min_target_per_segment value 6 is out of range [2, 5]." "${B[@]}" \
  --min_target_per_segment 6 out_mtps
check_error nperm 1 "Error: CNV: nperm value 99 is not an integer >= 100." "${B[@]}" --nperm 99 out_nperm
check_error pad 1 "Error: CNV: target_padding value -1 is not an integer >= 0." "${B[@]}" --target_padding -1 out_pad
check_error omsp 1 "Error: CNV: outlier_median_sample_percentile value 60 is out of range [0.000000, 50.000000]." \
  "${B[@]}" --outlier_median_sample_percentile 60 out_omsp
check_error alpha 1 "Error: CNV: Invalid alpha value x." "${B[@]}" --alpha x out_alpha
check_error undo 1 "CNV: undoSplits option can only be 'prune' or 'sdundo'." "${B[@]}" --undo_splits none out_undo
check_error bogus 1 "CNV: invalid option" "${B[@]}" --bogus out_bogus
check_error noout 1 "CNV: missing output file" "${B[@]}"
check_error twoout 1 "CNV: extra argument after output" "${B[@]}" out_twoout other
check_error noref 1 "CNV: missing reference" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" --pon pon.h5 out_noref
check_error nopon 1 "You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create Panel of Normals." \
  -r "$REF" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" out_nopon
check_error noinput 1 "CNV: You need to specify either the input BAM file(s) or input target weight file (use --coverage algo option)." \
  -r "$REF" --algo CNV --target "$D/targets.bed" --pon pon.h5 out_noinput
check_error notarget 1 "CNV: missing target file." -r "$REF" -i "$D/C.bam" --algo CNV --pon pon.h5 out_notarget
# A file CNV makes from its output's name, given to another algorithm too:
# each named with the algorithm and option that made it, whichever is first.
W="is already an output of this run"
check_error ponfirst 1 "Error: CNV: out_ponfirst.targetWeights (a file of --create_pon out_ponfirst) $W (QualDistribution): give each output its own file" \
  -r "$REF" "${NORMALS[@]:0:4}" --algo QualDistribution out_ponfirst.targetWeights --algo CNV --target "$D/targets.bed" \
  --create_pon out_ponfirst
check_error ponlast 1 "Error: QualDistribution: out_ponlast.targetWeights $W (CNV, a file of --create_pon out_ponlast): give each output its own file" \
  -r "$REF" "${NORMALS[@]:0:4}" --algo CNV --target "$D/targets.bed" --create_pon out_ponlast \
  --algo QualDistribution out_ponlast.targetWeights
# A target list CNV cannot count is refused at set-up, before any read: the
# known line, then the file, the row as read with its line number, the fix.
row() { awk -v n="$2" 'NR==n{print $1" "$2" "$3($4==""?"":" "$4)}' "$1"; }
has_line() {  # name line: for a case that ran (see NPICK)
  [ ! -e "$WORK/$1.err" ] || grep -qxF -- "$2" "$WORK/$1.err" || fail "$1: no line $2; got: $(tail -2 "$WORK/$1.err")"
}
cut -f1-3 "$D/targets.bed" >plain.bed
# A list that is not the panel's: the known line, then the file, the first
# target that differs (a row the panel places elsewhere, a name it lacks) or
# the panel's target the list lacks, and the fix.
span() { awk -v n="$2" 'NR==n{printf "%s:%d-%d", $1, $2 - 250 + 1, $3 + 250}' "$1"; }
PONFIX="call with the target list and --target_padding the panel was made with, or make the panel again from this list"
awk 'BEGIN{OFS="\t"} NR==41{$4="X0041"} {print}' "$D/targets.bed" >renamed.bed
awk 'NR!=41' "$D/targets.bed" >dropped.bed
# The same refusals for a list out of order, naming the rows of this file.
tac "$D/dup_name.bed" >rdup.bed
read -r dupat dupfirst <<<"$(grep -nw T0007 rdup.bed | cut -d: -f1 | tr '\n' ' ')"
shuffle "$D/empty_name.bed" >sempty.bed
emptyat=$(awk 'NF < 4 {print NR}' sempty.bed)
for t in 1 8; do
  NPICK=0
  check_error dup$t 1 "Error: Target name T0007 is not unique." -t $t "${B[@]/$D\/targets.bed/$D/dup_name.bed}" out_dup$t
  has_line dup$t "--target $D/dup_name.bed line 21 ($(row "$D/dup_name.bed" 21)): line 7 has this name too; CNV needs a name of its own for each target"
  check_error empty$t 1 "Error: Target name cannot be empty in the input bed file. Exiting." -t $t \
    "${B[@]/$D\/targets.bed/$D/empty_name.bed}" out_empty$t
  has_line empty$t "--target $D/empty_name.bed line 31 ($(row "$D/empty_name.bed" 31)): CNV needs a target name in the fourth column"
  check_error rdup$t 1 "Error: Target name T0007 is not unique." -t $t "${B[@]/$D\/targets.bed/rdup.bed}" out_rdup$t
  has_line rdup$t "--target rdup.bed line $dupat ($(row rdup.bed $dupat)): line $dupfirst has this name too; CNV needs a name of its own for each target"
  check_error sempty$t 1 "--target sempty.bed line $emptyat ($(row sempty.bed $emptyat)): CNV needs a target name in the fourth column" \
    -t $t "${B[@]/$D\/targets.bed/sempty.bed}" out_sempty$t
  check_error plain$t 1 "--target plain.bed line 1 ($(row plain.bed 1)): CNV needs a target name in the fourth column" \
    -t $t "${B[@]/$D\/targets.bed/plain.bed}" out_plain$t
  for e in dup empty plain rdup sempty; do
    [ -e "$WORK/$e$t.err" ] && grep -q "^Sample list" "$WORK/$e$t.err" && fail "$e$t: refused after the set-up"
  done
  check_error onepon$t 255 "ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 samples." \
    -t $t -r "$REF" -i "$D/N01.bam" --algo CNV --target "$D/targets.bed" --create_pon out_onepon$t
  check_error two$t 255 "ERROR: Only a single-sample BAM file is supported for CNV call." -t $t \
    -r "$REF" -i "$D/two.bam" --algo CNV --target "$D/targets.bed" --pon pon.h5 out_two$t
  check_error moved$t 255 "ERROR: Input target list does not match that in the Panel of Normals." -t $t \
    "${B[@]/$D\/targets.bed/$D/moved.bed}" out_moved$t
  has_line moved$t "--target $D/moved.bed line 41 ($(row "$D/moved.bed" 41)): target T0041 is $(span "$D/moved.bed" 41) once padded and split, the Panel of Normals has it at $(span "$D/targets.bed" 41); $PONFIX"
  check_error renamed$t 255 "ERROR: Input target list does not match that in the Panel of Normals." -t $t \
    "${B[@]/$D\/targets.bed/renamed.bed}" out_renamed$t
  has_line renamed$t "--target renamed.bed line 41 ($(row renamed.bed 41)): the Panel of Normals has no target X0041; $PONFIX"
  check_error dropped$t 255 "ERROR: Input target list does not match that in the Panel of Normals." -t $t \
    "${B[@]/$D\/targets.bed/dropped.bed}" out_dropped$t
  has_line dropped$t "--target dropped.bed: the Panel of Normals has target T0041 ($(span "$D/targets.bed" 41) once padded and split), which the list lacks; $PONFIX"
  for e in moved renamed dropped; do
    [ -e "$WORK/$e$t.err" ] && grep -qE "^(progress|Sample list|Target list)" "$WORK/$e$t.err" &&
      fail "$e$t: refused after the set-up"
  done
  check_error covbed$t 255 "ERROR: Input bed file does not match targets in the coverage file." -t $t \
    -r "$REF" --algo CNV --target "$D/moved.bed" --pon pon.h5 --coverage C.seg.targetWeights out_covbed$t
  check_error noponfile$t 1 "Failed to open Panel of Normals input file." -t $t \
    -r "$REF" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" --pon missing.h5 out_noponfile$t
  # Corrupt tables: a truncated data line, a hexadecimal start.
  head -20 C.seg.targetWeights >short.tsv
  printf 'chr1\t100\n' >>short.tsv
  run shortcov$t -t $t -r "$REF" --algo CNV --target "$D/targets.bed" --pon pon.h5 --coverage short.tsv out_short$t
  # A table is read at set-up: its errors end the run with status 1.
  [ "$RC" -eq 1 ] && grep -q "Ill-constructed input data file. (short.tsv line 21)" "$WORK/shortcov$t.err" ||
    fail "truncated table: $(tail -1 "$WORK/shortcov$t.err")"
  [ -e out_short$t ] && fail "output left for a truncated table"
  # Counts are numbers of 0 or more written in full: named by line and column.
  while IFS='|' read -r cell what; do
    awk -F'\t' -v c="$cell" 'BEGIN{OFS="\t"} NR==5{$5=c} {print}' C.seg.targetWeights >val.tsv
    run val$t -t $t -r "$REF" --algo CNV --target "$D/targets.bed" --pon pon.h5 --coverage val.tsv out_val$t
    [ "$RC" -eq 1 ] && grep -qxF "Ill-constructed input data file. (val.tsv line 5 column 5: \"$cell\" is not $what)" \
      "$WORK/val$t.err" || fail "count '$cell' -t $t: status $RC: $(tail -1 "$WORK/val$t.err")"
    [ -e out_val$t ] && fail "output left for count '$cell'"
  done <<EOF2
abc|a read count, a number of 0 or more
12x|a read count, a number of 0 or more
-5|a read count, a number of 0 or more
EOF2
  # A target on a contig the reference lacks: the file, line and contig.
  { cat "$D/targets.bed"; printf 'chrZ\t100\t300\tTZ\n'; } >chrz.bed
  NPICK=
  check_error chrz$t 1 "chrz.bed line 1301: contig chrZ is not in the reference; remove its lines or use the reference the file was made for" \
    -t $t -r "$REF" -i "$D/C.bam" --algo CNV --target chrz.bed --pon pon.h5 out_chrz$t
  grep -qxF "Error: Interval: Contig chrZ from file chrz.bed is not present in reference" "$WORK/chrz$t.err" ||
    fail "chrz -t $t: $(head -3 "$WORK/chrz$t.err")"
done
# A normal without reads stops panel creation after the table is written:
# the table goes with the failed run.
awk -F'\t' 'BEGIN{OFS="\t"} /^##/{print; next} /^contig/{print; next} {$6=0; print}' cov.tsv >zero.tsv
for t in 1 8; do
  run zero$t -t $t -r "$REF" --algo CNV --target "$D/targets.bed" --create_pon --coverage zero.tsv zero$t.h5
  [ "$RC" -eq 255 ] && grep -qxF "CNV: sample N02 has no reads on the targets." "$WORK/zero$t.err" ||
    fail "empty normal: status $RC: $(tail -1 "$WORK/zero$t.err")"
  [ -e zero$t.h5 ] && fail "panel left for an empty normal"
  [ -e zero$t.h5.targetWeights ] && fail "the table of a failed panel run is left behind"
done

# No output goes in place before the whole run has succeeded. Earlier files
# at every name a panel run writes (its table and debug tables included)
# stay byte for byte when the run fails after writing them (the SVD of ten
# identical normals fails), and nothing new is left; held at the point of
# its first rename, the run never gets there. Each earlier file in its own
# folder, so "nothing new" is the folder's listing.
stop_lib
awk -F'\t' 'BEGIN{OFS="\t"} /^#/ || /^contig/ {print; next} {for (i = 6; i <= NF; ++i) $i = $5; print}' cov.tsv >same.tsv
mkdir earlier && cp pon.h5 pon.h5.targetWeights earlier/
for f in pon.h5_inverse.txt pon.h5.QC.norm.txt pon.h5.tn.tsv pon.h5.QC_targetList.txt; do
  echo "an earlier $f" >earlier/$f
done
earlier_files earlier
for t in $(case_threads 1 1 8); do
  rm -rf svd$t && cp -a earlier svd$t
  never_placed svd$t -t $t -r "$REF" --algo CNV --target "$D/targets.bed" --create_pon --coverage same.tsv \
    --debug 1 svd$t/pon.h5
  [ "$RC" -eq 255 ] && grep -qxF "Failed to perform SVD on the target coverage matrix." svd$t.err ||
    fail "svd -t $t: status $RC: $(tail -2 svd$t.err)"
  kept_as_was "svd -t $t" svd$t
done
# A full disk while the panel is saved (a tmpfs left with less room than the
# panel takes): 255, the output and the reason, nothing left, no crash.
if [ "$(id -u)" = 0 ]; then
  panel=$(stat -c %s pon.h5)
  for left in 40 140; do
    [ $((left * 1024)) -lt "$panel" ] || fail "the panel ($panel bytes) fits in $left kB: the case tests nothing"
    rm -rf full$left && mkdir full$left
    unshare -m --propagation private bash -c '
      mount -t tmpfs -o size=4m none "$1" || exit 9
      cp "$2" "$1/cov.tsv"
      head -c $(($(df -B1 --output=avail "$1" | tail -1) - $3 * 1024)) /dev/zero >"$1/fill"
      cd "$1" && shift 3 && "$@" >../full.out 2>../full.err </dev/null
      echo $? >../full.rc
      ls -A >../full.list' full "full$left" cov.tsv $left "$QV_DRIVER" -t 8 -r "$REF" --algo CNV --target "$D/targets.bed" \
      --create_pon --coverage cov.tsv pon.h5 || { fail "full disk: no tmpfs here"; continue; }
    rc=$(cat full.rc)
    [ "$rc" = 255 ] || fail "$left kB left: status $rc, not 255: $(tail -3 full.err)"
    grep -q "Backtrace\|H5Dclose\|H5Fclose" full.err && fail "$left kB left: a crash or a library's own lines: $(head -5 full.err)"
    grep -qE "(pon\.h5|pon\.h5\.targetWeights)(:| ).*No space left on device" full.err ||
      fail "$left kB left: the output and the reason are not named: $(tail -3 full.err)"
    [ "$(tr '\n' ' ' <full.list)" = "cov.tsv fill " ] || fail "$left kB left: left behind: $(tr '\n' ' ' <full.list)"
  done
else
  echo "note: the full disk cases skipped: the test does not run as root" >&2
fi
run notbed -r "$REF" -i "$D/C.bam" --algo CNV --target missing.bed --pon pon.h5 out_notbed
[ "$RC" -eq 1 ] && grep -q "missing.bed" "$WORK/notbed.err" || fail "missing target file: status $RC"
run shard -r "$REF" -i "$D/C.bam" --shard chr1 --algo CNV --target "$D/targets.bed" --pon pon.h5 out_shard
[ "$RC" -ne 0 ] && grep -q "Algo CNV does not support sharded traversal mode" "$WORK/shard.err" ||
  fail "sharded run: $(tail -1 "$WORK/shard.err")"

# Help, settings dump and the debug outputs.
run help --help --algo CNV
grep -qF "Usage for CNV: Two algo modes: " help.err || fail "usage text"
[ "$(grep -cE '^      --' help.err)" -eq 5 ] || fail "help lists $(grep -cE '^      --' help.err) options"
for o in target target_padding create_pon coverage pon; do grep -qE "^      --$o +" help.err || fail "help lacks $o"; done
run debug -r "$REF" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" --pon pon.h5 --debug 1 --dump_pon D.seg
ok debug
for line in "target = $D/targets.bed." "padding = 250." "createPON = False." "targetWeights = D.seg.targetWeights." \
  "1. C"; do
  grep -qxF "$line" debug.err || fail "debug line missing: $line"
done
grep -q "^cmdline = " debug.err || fail "no cmdline line"
for s in inverse reduced_counts reduced_counts_inverse singular targetVar targetFactor logNormTargetList \
  rawTargetList targetList; do
  [ -s "D.seg.pon_$s.txt" ] || fail "panel dump D.seg.pon_$s.txt missing"
done
[ "$(head -1 D.seg.pon_rawTargetList.txt)" = "$(awk -F'\t' 'NR==4{printf "%s\t%d\t%d\t%s", $1, $2+1, $3, $4}' cov.tsv)" ] ||
  fail "rawTargetList: $(head -1 D.seg.pon_rawTargetList.txt)"
[ -s D.segfnt.txt ] && [ -s D.seg.betaHats.txt ] && [ -s D.seg.preTangent.txt ] || fail "debug files missing"

# Both table and panel asked for: the table goes beside the panel.
run both -r "$REF" "${NORMALS[@]}" --algo CNV --target "$D/targets.bed" --create_pon --create_coverage both.h5
ok both
cmp -s both.h5.targetWeights cov.tsv || fail "table beside the panel"
/usr/bin/python3 -c "import h5py,sys; h5py.File(sys.argv[1],'r')" both.h5 || fail "panel replaced by the table"
# The BAM's sample and two more from a table: one segment file for all three.
awk -F'\t' 'BEGIN{OFS="\t"} /^##/{print; next} {print $1,$2,$3,$4,$5,$6}' cov.tsv >two.tsv
run three -r "$REF" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" --pon pon.h5 --coverage two.tsv T.seg
ok three
[ "$(cut -f1 T.seg | uniq | tr '\n' ' ')" = "Sample C N01 N02 " ] || fail "samples of T.seg: $(cut -f1 T.seg | uniq | tr '\n' ' ')"
[ "$(head -1 T.seg.tn.tsv)" = "$(printf 'contig\tstart\tstop\tname\tC\tN01\tN02')" ] || fail "tn header: $(head -1 T.seg.tn.tsv)"
grep -P "^C\t" T.seg | cmp -s - <(tail -n +2 C.seg) || fail "the case's rows change with more samples"
finish
