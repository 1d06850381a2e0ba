#!/usr/bin/env bash
# RNASplitReadsAtJunction on generated spliced reads (genes with GT..AG
# introns on the quick calling reference, dwgsim pairs, minimap2 spliced
# alignments): samtools checks, the pieces against their reads (pysam), NM/MD
# against samtools calmd, and independence from threads and shard sizes.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_init rnagen "$QV_DRIVER"
REF=$QV_CALLING/ref.fa
PY=/usr/bin/python3
HERE=$(dirname "$0")
A=RNASplitReadsAtJunction
bash "$QV_SRC/scripts/gen-rna-data.sh" "$WORK/data" "$REF" >"$WORK/gen.log" 2>&1 ||
  { echo "cannot generate the RNA reads: $(tail -3 "$WORK/gen.log")" >&2; exit 1; }
IN=$WORK/data/rna.bam
split() { local name=$1; shift; run "$name" -r "$REF" -i "$IN" "$@"; }

split t8 -t 8 --algo $A --reassign_mapq 255:60 "$WORK/o8.bam"
[ $RC -eq 0 ] || fail "-t 8: rc=$RC $(tail -2 "$WORK/t8.err")"
split t1 -t 1 --algo $A --reassign_mapq 255:60 --reads_hist "$WORK/o1.rh" --splices_hist "$WORK/o1.sh" "$WORK/o1.bam"
[ $RC -eq 0 ] || fail "-t 1: rc=$RC $(tail -2 "$WORK/t1.err")"
cmp -s <(samtools view "$WORK/o1.bam") <(samtools view "$WORK/o8.bam") || fail "records differ between -t 1 and -t 8"
# The processed ranges are those of the unsharded run's windows at any shard
# size: the per-step histograms count them, and a piece's overhangs are
# judged by the junctions of its range's reads.
[ -s "$WORK/o1.rh" ] && [ -s "$WORK/o1.sh" ] || fail "-t 1: empty per-step histograms"
for tp in 1009 7919; do
  split tp$tp -t 4 --traverse_param $tp --algo $A --reassign_mapq 255:60 --reads_hist "$WORK/tp$tp.rh" \
    --splices_hist "$WORK/tp$tp.sh" "$WORK/tp$tp.bam"
  [ $RC -eq 0 ] || fail "--traverse_param $tp: rc=$RC $(tail -2 "$WORK/tp$tp.err")"
  cmp -s "$WORK/o1.rh" "$WORK/tp$tp.rh" && cmp -s "$WORK/o1.sh" "$WORK/tp$tp.sh" ||
    fail "the per-step histograms change with --traverse_param $tp"
  cmp -s <(samtools view "$WORK/o1.bam") <(samtools view "$WORK/tp$tp.bam") ||
    fail "the records change with --traverse_param $tp"
done
samtools quickcheck "$WORK/o8.bam" || fail "quickcheck"
cp "$WORK/o8.bam" "$WORK/re.bam" && samtools index "$WORK/re.bam" && samtools idxstats "$WORK/re.bam" >/dev/null ||
  fail "samtools index / idxstats"
[ "$(samtools view "$WORK/o8.bam" | awk '$6 ~ /N/' | wc -l)" -eq 0 ] || fail "a CIGAR with N in the output"
[ "$(samtools view "$WORK/o8.bam" | awk '$5 == 255' | wc -l)" -eq 0 ] || fail "MAPQ 255 left after 255:60"
[ "$(samtools view "$IN" | awk '$5 == 255' | wc -l)" -gt 1000 ] || fail "the input holds too few MAPQ 255 reads"
$PY "$HERE/rnasplit_check.py" "$IN" "$WORK/o8.bam" "$REF" >"$WORK/check.txt" || fail "pieces: $(head -5 "$WORK/check.txt")"
grep -Eq '^reads [1-9][0-9]* pieces [0-9]+ clipped [1-9]' "$WORK/check.txt" || fail "nothing split or clipped: $(cat "$WORK/check.txt")"
echo "overhang clips: $(cat "$WORK/check.txt")"

# samtools calmd finds the NM and MD we wrote.
samtools calmd "$WORK/o8.bam" "$REF" 2>"$WORK/calmd.err" >/dev/null || fail "samtools calmd failed"
grep -q 'different \(NM\|MD\)' "$WORK/calmd.err" && fail "calmd disagrees: $(grep -m2 'different' "$WORK/calmd.err")"

# Overhangs ignored: the pieces are only splits; small shards and windows,
# with introns across several of them, write every piece once, sorted.
split ign -t 1 --algo $A --ignore_overhang "$WORK/ign.bam"
[ $RC -eq 0 ] && grep -qx 'max reads per step 0' "$WORK/ign.err" || fail "--ignore_overhang: rc=$RC"
$PY "$HERE/rnasplit_check.py" "$IN" "$WORK/ign.bam" "$REF" --no-overhang >"$WORK/ign.txt" ||
  fail "--ignore_overhang pieces: $(head -5 "$WORK/ign.txt")"
split small -t 8 --traverse_param 20000/500 --algo $A --ignore_overhang "$WORK/small.bam"
[ $RC -eq 0 ] || fail "small shards: rc=$RC $(tail -2 "$WORK/small.err")"
cmp -s <(samtools view "$WORK/ign.bam") <(samtools view "$WORK/small.bam") || fail "small shards change the records"
split smallfix -t 8 --traverse_param 20000 --algo $A "$WORK/smallfix.bam"
[ $RC -eq 0 ] || fail "small shards with overhangs: rc=$RC"
$PY "$HERE/rnasplit_check.py" "$IN" "$WORK/smallfix.bam" "$REF" >"$WORK/smallfix.txt" ||
  fail "small shards with overhangs: $(head -5 "$WORK/smallfix.txt")"
finish
