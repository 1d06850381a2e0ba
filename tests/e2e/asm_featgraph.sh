#!/usr/bin/env bash
# The feature-graph assembler through the assembly probe: recall on the
# planted truth, phased SNPs on one haplotype, the 100-base insertion that
# the reads show only as soft clips, the listings, the region check, CIGARs
# that fit every haplotype, and independence from threads.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_init asmfg "$QV_DRIVER_TEST"
D=$QV_TESTDATA/asm
PY=/usr/bin/python3
HERE=$(dirname "$0")
probe() { local name=$1; shift; run "$name" -r "$D/ref.fa" -i "$D/reads50.bam" "$@"; }
FG=(--algo TestAssemble --assembler fg --clip_flags 0)

probe t8 -t 8 "${FG[@]}" --events "$WORK/ev8.vcf.gz" "$WORK/out8.txt"
[ $RC -eq 0 ] || fail "-t 8 run: rc=$RC $(tail -3 "$WORK/t8.err")"
probe t1 -t 1 "${FG[@]}" --events "$WORK/ev1.vcf.gz" "$WORK/out1.txt"
[ $RC -eq 0 ] || fail "-t 1 run: rc=$RC $(tail -3 "$WORK/t1.err")"
cmp -s "$WORK/out1.txt" "$WORK/out8.txt" || fail "out.txt differs between -t 1 and -t 8"
cmp -s "$WORK/ev1.vcf.gz" "$WORK/ev8.vcf.gz" || fail "events VCF differs between -t 1 and -t 8"
grep -q 'FeatureGraphAssembler INFO :[0-9]* features, [0-9]* scaffolds, [1-9][0-9]* colors' "$WORK/t8.err" ||
  fail "no INFO line with colours"

# Recall: SNPs >= 98%, indels up to 10 bases >= 90%, <= 10 unmatched per kb.
$PY "$HERE/asm_recall.py" --ref "$D/ref.fa" --truth "$D/truth.vcf.gz" --bam "$D/reads50.bam" \
  --events "$WORK/ev8.vcf.gz" >"$WORK/recall.txt" || fail "recall script: $(cat "$WORK/recall.txt")"
awk '/^  SNP / {snp = $7 + 0} /^  indel<=10 / {ind = $7 + 0} /^  unmatched / {gsub(/\(/, "", $3); kb = $3 + 0}
     END {exit !(snp >= 98 && ind >= 90 && kb <= 10)}' "$WORK/recall.txt" ||
  fail "recall below target: $(head -6 "$WORK/recall.txt")"

# Every haplotype's CIGAR reads its own length and spans its window; no
# listing caught an error; the trimmer's cuts check out.
$PY - "$WORK/out8.txt" >"$WORK/cigars.txt" <<'EOF' || fail "haplotype CIGARs: $(head -3 "$WORK/cigars.txt")"
import re, sys
bad = 0
for line in open(sys.argv[1]):
    m = re.match(r"^(\d+|refHaplotype) : bases=[^,]*,len=(\d+),GenomeLoc=[^:]*:(\d+)-(\d+),.*?cigar=([0-9MIDNSHP=X]*)", line)
    if not m:
        if ",error=" in line:
            bad += 1; print("caught error:", line[:200])
        continue
    ops = re.findall(r"(\d+)([MIDNSHP=X])", m.group(5))
    q = sum(int(n) for n, o in ops if o in "MIS=X")
    r = sum(int(n) for n, o in ops if o in "MDN=X")
    if q != int(m.group(2)) or r != int(m.group(4)) - int(m.group(3)) or ",error=" in line:
        bad += 1; print("bad:", line[:200])
sys.exit(1 if bad else 0)
EOF
$PY "$HERE/asm_out_check.py" "$WORK/out8.txt" >"$WORK/check.txt" || fail "out.txt: $(head -5 "$WORK/check.txt")"

# The two SNPs planted 60 bases apart on one copy of asm2 share a haplotype.
grep -q 'events=EventMap{asm2:6370-6371/[ACGT],asm2:6430-6431/[ACGT],}' "$WORK/out8.txt" ||
  fail "the phased SNPs at asm2:6371 and 6431 are not on one haplotype"

# The 100-base insertion at asm2:8171 equals the planted record after norm.
bcftools norm -f "$D/ref.fa" "$WORK/ev8.vcf.gz" 2>/dev/null | awk '$1 == "asm2" && $2 == 8171 && length($5) == 101 {print $4, $5}' \
  >"$WORK/ins_ev.txt"
bcftools norm -f "$D/ref.fa" "$D/truth.vcf.gz" 2>/dev/null | awk '$1 == "asm2" && $2 == 8171 {print $4, $5}' >"$WORK/ins_truth.txt"
[ -s "$WORK/ins_truth.txt" ] && cmp -s "$WORK/ins_ev.txt" "$WORK/ins_truth.txt" ||
  fail "the 100-base insertion is not found: $(cut -c1-60 "$WORK/ins_ev.txt")"
probe noext -t 4 "${FG[@]}" --fg_extend_softclip 0 --events "$WORK/noext.vcf.gz" "$WORK/noext.txt"
[ $RC -eq 0 ] || fail "--fg_extend_softclip 0: rc=$RC"
long=$(bcftools view -H -r asm2:8000-8400 "$WORK/noext.vcf.gz" 2>/dev/null | awk 'length($5) - length($4) > 50' | wc -l)
[ "$long" -eq 0 ] || fail "$long insertions longer than 50 bases without soft-clip placement"

# Listings: the trailing soft-clip group at the insertion point generates it.
probe dbg -t 2 --interval asm2:8000-8400 "${FG[@]}" --debug 4 "$WORK/dbg.txt"
[ $RC -eq 0 ] || fail "--debug 4: rc=$RC"
grep -Eq '^trailing softclip at asm2:817[0-9] [ACGT]+ generates .*817[0-9]:[ACGT]{60,} ' "$WORK/dbg.err" ||
  fail "no trailing soft-clip group generating the insertion"
for want in '^Features at asm2:[0-9]*([ACGT],[0-9]*) ' '^haplotype: ' 'INFO :[0-9]* features, [0-9]* scaffolds' \
  '^total haplotype: ' '^select [0-9]* haplotypes$'; do
  grep -q "$want" "$WORK/dbg.err" || fail "--debug 4 listing lacks '$want'"
done

# The region check: five totals, and one verdict per region with features.
probe chk -t 4 --interval asm2 "${FG[@]}" --fg_check --debug 1 "$WORK/chk.txt"
[ $RC -eq 0 ] || fail "--fg_check: rc=$RC"
for c in all no_feature multi_allele conflict pass; do
  grep -q "^fg_check $c regions [0-9]* length [0-9]* depth [0-9]*$" "$WORK/chk.txt" || fail "no fg_check $c totals"
done
regions=$(grep -c '^region ' "$WORK/chk.txt")
all=$(awk '/^fg_check all / {print $4}' "$WORK/chk.txt")
[ "$regions" = "$all" ] || fail "fg_check counts $all regions of $regions"
failed=$(grep -c '^fg_check failed asm2:' "$WORK/chk.txt")
notpass=$(grep -c '^NOT PASS TEST : ' "$WORK/chk.err")
[ "$failed" -eq "$notpass" ] || fail "$failed failing regions listed, $notpass NOT PASS lines"
grep -q '^PASS TEST$' "$WORK/chk.err" || fail "no PASS TEST line"

# The callers' option check.
for v in 256 -1; do
  probe badq -t 8 "${FG[@]}" --fg_min_base_qual "$v" "$WORK/badq.txt"
  [ $RC -ne 0 ] && grep -q ': invalid fg_min_base_qual ' "$WORK/badq.err" ||
    fail "--fg_min_base_qual $v: rc=$RC $(tail -1 "$WORK/badq.err")"
done
finish
