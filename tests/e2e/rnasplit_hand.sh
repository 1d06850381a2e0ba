#!/usr/bin/env bash
# RNASplitReadsAtJunction on the hand-written fixture: the expected records
# for -t 1 and -t 8, histograms, help, option and input errors, and a
# reference that cannot be read.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_init rnahand "$QV_DRIVER"
REF=$QV_TESTDATA/ref.fa
DATA=$QV_SRC/tests/data/rnasplit
A=RNASplitReadsAtJunction
samtools sort -o "$WORK/hand.bam" "$DATA/hand.sam" 2>"$WORK/sort.err" && samtools index "$WORK/hand.bam" ||
  { echo "cannot make the fixture BAM: $(cat "$WORK/sort.err")" >&2; exit 1; }
split() { local name=$1; shift; run "$name" -r "$REF" -i "$WORK/hand.bam" "$@"; }

for t in 1 8; do
  split t$t -t $t --algo $A --reassign_mapq 255:60 --reads_hist "$WORK/r$t.txt" --splices_hist "$WORK/s$t.txt" \
    "$WORK/o$t.bam"
  [ $RC -eq 0 ] || fail "-t $t: rc=$RC $(tail -2 "$WORK/t$t.err")"
  samtools view "$WORK/o$t.bam" >"$WORK/o$t.sam"
  diff "$WORK/o$t.sam" "$DATA/hand.expected.sam" >"$WORK/diff$t.txt" || fail "-t $t output differs: $(head -4 "$WORK/diff$t.txt")"
  [ -s "$WORK/o$t.bam.bai" ] || fail "-t $t: no index"
  grep -Eq '^[0-9]+ [0-9]+$' "$WORK/r$t.txt" && grep -Eq '^[0-9]+ [0-9]+$' "$WORK/s$t.txt" ||
    fail "-t $t: histogram lines are not '%d %d'"
  grep -q '^max reads per step [1-9]' "$WORK/t$t.err" && grep -q '^max splices per step [1-9]' "$WORK/t$t.err" ||
    fail "-t $t: no step maxima on stderr"
done
cmp -s "$WORK/r1.txt" "$WORK/r8.txt" && cmp -s "$WORK/s1.txt" "$WORK/s8.txt" || fail "histograms differ between -t 1 and -t 8"
samtools view -H "$WORK/o1.bam" | grep -q "^@PG.*CL:.*--algo $A --reassign_mapq 255:60" || fail "no @PG line with the command"

# Overhangs ignored: nothing clipped, nothing counted.
split ign -t 4 --algo $A --ignore_overhang "$WORK/ign.bam"
[ $RC -eq 0 ] || fail "--ignore_overhang: rc=$RC"
grep -qx 'max reads per step 0' "$WORK/ign.err" && grep -qx 'max splices per step 0' "$WORK/ign.err" ||
  fail "--ignore_overhang does not report 0 per step"
samtools view "$WORK/ign.bam" | awk '$1 == "r07" && $6 != "43M" || $1 == "r11" && $6 != "43M"' | grep -q . &&
  fail "--ignore_overhang still clips"
samtools view "$WORK/ign.bam" | awk '$1 == "r03" {print $5}' | grep -qx 255 || fail "MAPQ changed without --reassign_mapq"

# Help: the usage lines and the seven visible options.
run help --help --algo $A
cat >"$WORK/help.want" <<'EOF'
Usage for RNASplitReadsAtJunction:
  driver -i input.bam -r reference.fasta [driver_options] \
         --algo RNASplitReadsAtJunction --reassign_mapq 255:60 [algo_options] \
         output.bam

Options for RNASplitReadsAtJunction:
EOF
head -6 "$WORK/help.err" | cmp -s - "$WORK/help.want" || fail "help header: $(head -6 "$WORK/help.err")"
opts=$(sed -n '/^Options for/,$p' "$WORK/help.err" | grep -Eo '^ +--[a-z_]+' | tr -d ' ' | tr '\n' ' ')
[ "$opts" = "--bam_compression --output_format --cram_write_options --reassign_mapq --ignore_overhang --overhang_max_bases --overhang_max_mismatches " ] ||
  fail "visible options: $opts"

# Errors: a clear message, a non-zero exit, no output.
check_error() {
  local name=$1 text=$2
  shift 2
  run "$name" "$@"
  [ $RC -ne 0 ] && grep -qF -- "$text" "$WORK/$name.err" || fail "$name: rc=$RC, want '$text': $(tail -1 "$WORK/$name.err")"
}
check_error e1 "$A: invalid reassign_mapq value, \"from:to\" expected" -r "$REF" -i "$WORK/hand.bam" --algo $A --reassign_mapq 255 "$WORK/e.bam"
check_error e2 "$A: invalid mapq values, [0,255] expected" -r "$REF" -i "$WORK/hand.bam" --algo $A --reassign_mapq 256:60 "$WORK/e.bam"
check_error e3 "$A: invalid mapq values, [0,255] expected" -r "$REF" -i "$WORK/hand.bam" --algo $A --reassign_mapq -1:60 "$WORK/e.bam"
check_error e4 "$A: missing reference" -i "$WORK/hand.bam" --algo $A "$WORK/e.bam"
check_error e5 "$A: missing reference and bam input" --algo $A "$WORK/e.bam"
check_error e6 "$A: missing bam input" -r "$REF" --algo $A "$WORK/e.bam"
check_error e7 "$A: missing output file" -r "$REF" -i "$WORK/hand.bam" --algo $A
check_error e8 "$A: extra argument after output" -r "$REF" -i "$WORK/hand.bam" --algo $A "$WORK/e.bam" "$WORK/f.bam"
check_error e9 "$A: unknown option" -r "$REF" -i "$WORK/hand.bam" --algo $A --rmdpu "$WORK/e.bam"
check_error e10 "$A: unknown option" -r "$REF" -i "$WORK/hand.bam" --algo $A "$WORK/e.bam" --overhang_max_bases
ls "$WORK"/e.bam* "$WORK"/f.bam* >/dev/null 2>&1 && fail "an output after an option error"

# A histogram that cannot be written is found at set-up (status 1), before
# any read is written.
check_error hist "cannot write output $WORK/no_such_dir/h.txt: its directory $WORK/no_such_dir: No such file or directory" \
  -r "$REF" -i "$WORK/hand.bam" --algo $A --reads_hist "$WORK/no_such_dir/h.txt" "$WORK/h.bam"
[ "$RC" = 1 ] || fail "hist: status $RC, want 1"
[ ! -e "$WORK/h.bam" ] && [ ! -e "$WORK/h.bam.bai" ] || fail "hist: a run refused at set-up left its reads output"

# A FASTA cut short behind its index: refused at set-up, as the index no
# longer fits the file; no output posing as complete.
mkdir -p "$WORK/cut"
head -c 2860000 "$REF" >"$WORK/cut/ref.fa"
cp "$REF.fai" "$WORK/cut/ref.fa.fai"
for t in 1 8; do
  check_error cut$t "the .fai does not match $WORK/cut/ref.fa" -t $t -r "$WORK/cut/ref.fa" -i "$WORK/hand.bam" \
    --algo $A "$WORK/cut$t.bam"
  [ -e "$WORK/cut$t.bam.bai" ] && fail "-t $t: an index beside the output of a failed run"
  [ -e "$WORK/cut$t.bam" ] && fail "-t $t: the output of a failed run is left"
done
finish
