#!/usr/bin/env bash
# The assembly probe with haplotypes from the truth: events against the
# normalised truth (bcftools), left alignment, recall, the trimmer's spans
# and cuts, and independence from threads and shards.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_init asmtruth "$QV_DRIVER_TEST"
D=$QV_TESTDATA/asm
PY=/usr/bin/python3
HERE=$(dirname "$0")
probe() { local name=$1; shift; run "$name" -r "$D/ref.fa" -i "$D/reads50.bam" "$@"; }

probe t8 -t 8 --algo TestAssemble --assembler truth --truth "$D/truth.vcf.gz" --events "$WORK/ev8.vcf.gz" \
  --timing "$WORK/timing.txt" "$WORK/out8.txt"
[ $RC -eq 0 ] || fail "-t 8 run: rc=$RC $(tail -3 "$WORK/t8.err")"
probe t1 -t 1 --algo TestAssemble --assembler truth --truth "$D/truth.vcf.gz" --events "$WORK/ev1.vcf.gz" \
  "$WORK/out1.txt"
[ $RC -eq 0 ] || fail "-t 1 run: rc=$RC $(tail -3 "$WORK/t1.err")"
cmp -s "$WORK/out1.txt" "$WORK/out8.txt" || fail "out.txt differs between -t 1 and -t 8"
cmp -s "$WORK/ev1.vcf.gz" "$WORK/ev8.vcf.gz" || fail "events VCF differs between -t 1 and -t 8"
[ "$(wc -l <"$WORK/timing.txt")" -eq "$(grep -c '^region ' "$WORK/out8.txt")" ] || fail "one timing line per region"

# Two shard pieces, cut off the region grid, concatenate to the whole.
probe s1 -t 2 --shard asm1:1-100050 --algo TestAssemble --truth "$D/truth.vcf.gz" "$WORK/s1.txt"
probe s2 -t 2 --shard asm1:100051-200000,asm2,asm3 --algo TestAssemble --truth "$D/truth.vcf.gz" "$WORK/s2.txt"
cat "$WORK/s1.txt" "$WORK/s2.txt" | cmp -s - "$WORK/out8.txt" || fail "two shard runs do not concatenate to the whole"

# Site for site equal to the normalised truth.
bcftools norm -m -any -f "$D/ref.fa" "$D/truth.vcf.gz" -Oz -o "$WORK/tn.vcf.gz" 2>"$WORK/tn.err" &&
  tabix -f -p vcf "$WORK/tn.vcf.gz" || fail "bcftools norm of the truth"
realigned=$(awk -F'[\t/]' '/^Lines/ {print $(NF-1)}' "$WORK/tn.err")
[ "${realigned:-0}" -gt 0 ] || fail "the truth holds no record that needs realigning: $(cat "$WORK/tn.err")"
private=$(bcftools isec -n-1 -c none "$WORK/ev8.vcf.gz" "$WORK/tn.vcf.gz" 2>/dev/null | wc -l)
[ "$private" -eq 0 ] || fail "$private sites private to the events or the truth: $(bcftools isec -n-1 -c none "$WORK/ev8.vcf.gz" "$WORK/tn.vcf.gz" | head -3)"
bcftools norm -f "$D/ref.fa" "$WORK/ev8.vcf.gz" -o /dev/null 2>"$WORK/en.err"
grep -q $'^Lines.*\t[0-9]*/0/0/0$' "$WORK/en.err" || fail "bcftools norm changes our events: $(cat "$WORK/en.err")"

$PY "$HERE/asm_recall.py" --ref "$D/ref.fa" --truth "$D/truth.vcf.gz" --bam "$D/reads50.bam" \
  --events "$WORK/ev8.vcf.gz" --all --require-full >"$WORK/recall.txt" || fail "recall: $(cat "$WORK/recall.txt")"
$PY "$HERE/asm_out_check.py" "$WORK/out8.txt" >"$WORK/check.txt" || fail "out.txt: $(head -5 "$WORK/check.txt")"

# The trimmer flags, and the debug listing on the error stream.
probe flags -t 4 --algo TestAssemble --truth "$D/truth.vcf.gz" --gvcf --keep_indel_boundaries --widen_deletions \
  --debug 4 "$WORK/flags.txt"
[ $RC -eq 0 ] || fail "flag run: rc=$RC"
$PY "$HERE/asm_out_check.py" "$WORK/flags.txt" >"$WORK/check2.txt" || fail "flag run out.txt: $(head -5 "$WORK/check2.txt")"
grep -q '^after trimm :$' "$WORK/flags.err" || fail "no debug listing with --debug 4"
cmp -s "$WORK/flags.txt" "$WORK/out8.txt" && fail "the trimmer flags change nothing"

# A truth file that does not exist: an error naming it, no output posing as complete.
probe bad -t 8 --algo TestAssemble --truth "$WORK/missing.vcf.gz" --events "$WORK/bad.vcf.gz" "$WORK/bad.txt"
[ $RC -ne 0 ] && grep -q "missing.vcf.gz" "$WORK/bad.err" || fail "missing truth: rc=$RC $(tail -2 "$WORK/bad.err")"
[ -e "$WORK/bad.vcf.gz.tbi" ] && fail "an index beside the output of a failed run"
finish
