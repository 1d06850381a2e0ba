#!/usr/bin/env bash
# The multi-k-mer assembler through the assembly probe: recall against the
# planted truth at 50x and on the 2000x region, the depth estimate and the
# resampling there, the branching limit, independence from threads, runs
# and from a second instance with other settings in the same run, and bad
# options. With "quick" (the sanitizer build): a few regions of each set
# and the bad options only.
set -uo pipefail
QUICK=${1:-}
. "$(dirname "$0")/e2e_lib.sh"
e2e_init asmmk "$QV_DRIVER_TEST"
D=$QV_TESTDATA/asm
PY=/usr/bin/python3
HERE=$(dirname "$0")
probe() { local name=$1 bam=$2; shift 2; run "$name" -r "$D/ref.fa" -i "$D/$bam" "$@"; }

if [ -z "$QUICK" ]; then
probe mk8 reads50.bam -t 8 --algo TestAssemble --assembler mk --events "$WORK/ev8.vcf.gz" "$WORK/mk8.txt"
[ $RC -eq 0 ] || fail "mk -t 8: rc=$RC $(tail -2 "$WORK/mk8.err")"
probe mk1 reads50.bam -t 1 --algo TestAssemble --assembler mk --events "$WORK/ev1.vcf.gz" "$WORK/mk1.txt"
cmp -s "$WORK/mk1.txt" "$WORK/mk8.txt" || fail "out.txt differs between -t 1 and -t 8"
cmp -s "$WORK/ev1.vcf.gz" "$WORK/ev8.vcf.gz" || fail "events differ between -t 1 and -t 8"
for c in '"estimateParameter"' '"assemble_buildGraph"' '"assemble_kg_op1"' '"assemble_convert_kmergarph"' \
  '"assemble_kp_fixup"' '"assemble_kp_check"' '"kmerpath_add_lower_path"' '"kmerpath_connect"' '"kmerpath_merge"' \
  '"assemble_computecigar"'; do
  grep -q "^$c: " "$WORK/mk8.err" || { fail "no profile line $c"; break; }
done
$PY "$HERE/asm_recall.py" --ref "$D/ref.fa" --truth "$D/truth.vcf.gz" --bam "$D/reads50.bam" \
  --events "$WORK/ev8.vcf.gz" >"$WORK/recall.txt" || fail "recall checker failed"
recall() { awk -v c="$1" '$1 == c {sub("%", "", $7); print $7; exit}' "$WORK/recall.txt"; }
awk -v r="$(recall SNP)" 'BEGIN {exit !(r >= 98)}' || fail "SNP recall $(recall SNP)"
awk -v r="$(recall 'indel<=10')" 'BEGIN {exit !(r >= 95)}' || fail "indel recall $(recall 'indel<=10')"
perkb=$(awk '/unmatched/ {gsub(/[()]/, "", $3); print $3; exit}' "$WORK/recall.txt")
awk -v r="$perkb" 'BEGIN {exit !(r <= 10)}' || fail "$perkb unmatched events per kb"
zcat "$WORK/ev8.vcf.gz" | awk '$1 == "asm2" && $2 == 7271 && length($5) == 41' | grep -q . ||
  fail "the planted 40-base insertion is missing"
zcat "$WORK/ev8.vcf.gz" | awk '$1 == "asm2" && $2 == 2510 && $4 == "ACAC" && $5 == "A"' | grep -q . ||
  fail "the (CA)n deletion is missing"

# Two instances in one run, with missing rates 1e-9 and 1e-3: each writes
# what it writes alone, and the second grows its smallest k-mer at 50x.
IV=asm1:1-60000
probe pair reads50.bam -t 4 --interval $IV --algo TestAssemble --assembler mk --kmer_missing_rate 1e-9 "$WORK/p1.txt" \
  --algo TestAssemble --assembler mk --kmer_missing_rate 1e-3 "$WORK/p2.txt"
[ $RC -eq 0 ] || fail "two instances: rc=$RC $(tail -2 "$WORK/pair.err")"
probe a1 reads50.bam -t 4 --interval $IV --algo TestAssemble --assembler mk --kmer_missing_rate 1e-9 "$WORK/a1.txt"
probe a2 reads50.bam -t 4 --interval $IV --algo TestAssemble --assembler mk --kmer_missing_rate 1e-3 "$WORK/a2.txt"
cmp -s "$WORK/p1.txt" "$WORK/a1.txt" || fail "the 1e-9 instance changes beside the 1e-3 one"
cmp -s "$WORK/p2.txt" "$WORK/a2.txt" || fail "the 1e-3 instance changes beside the 1e-9 one"
cmp -s "$WORK/a1.txt" "$WORK/a2.txt" && fail "the missing rate changes nothing at 50x"
fi

# The deep region: every planted variant but the one on the contig's
# second base (the local alignment of a dangling haplotype clips it), the
# estimate in the debug line, clips resampled to about the target.
DIV=asm3
[ -n "$QUICK" ] && DIV=asm3:1001-1600
probe deep deep2000.bam -t 8 --interval $DIV --algo TestAssemble --assembler mk --events "$WORK/evd.vcf.gz" "$WORK/deep.txt"
[ $RC -eq 0 ] || fail "deep: rc=$RC $(tail -2 "$WORK/deep.err")"
if [ -z "$QUICK" ]; then
  probe deep1 deep2000.bam -t 1 --interval $DIV --algo TestAssemble --assembler mk "$WORK/deep1.txt"
  cmp -s "$WORK/deep1.txt" "$WORK/deep.txt" || fail "deep out.txt differs between -t 1 and -t 8"
  probe deepb deep2000.bam -t 8 --interval $DIV --algo TestAssemble --assembler mk "$WORK/deepb.txt"
  cmp -s "$WORK/deepb.txt" "$WORK/deep.txt" || fail "deep out.txt differs between two runs"
  want=$(zcat "$D/truth.vcf.gz" | awk '$1 == "asm3" && $2 > 2 {print $2, $4, $5}' | sort)
  got=$(zcat "$WORK/evd.vcf.gz" | awk '!/^#/ {print $2, $4, $5}' | sort)
  missing=$(comm -23 <(echo "$want") <(echo "$got"))
  [ -z "$missing" ] || fail "deep: planted variants missing: $missing"
  extra=$(comm -13 <(echo "$want") <(echo "$got") | wc -l)
  [ "$extra" -le 3 ] || fail "deep: $extra events that were not planted"
fi
probe dbg deep2000.bam -t 2 --interval asm3:1201-1500 --algo TestAssemble --assembler mk --debug 4 "$WORK/dbg.txt"
grep -q '^MultiKmerAssembler::runLocalAssembly_ minDp=1000 af=0.250000 avgReadLen=[0-9]* minKmerSize=[0-9]* maxKmerSize=150 pruneFactor=15$' \
  "$WORK/dbg.err" || fail "no estimate line: $(grep -m1 runLocalAssembly_ "$WORK/dbg.err")"
reads=$(awk '/^region asm3:1200-1500/ {print $6}' "$WORK/dbg.txt")
kept=$(grep -cE '^[^ ]* [0-9]+:[0-9]+:' "$WORK/dbg.err")
# 500 reference bases, 150-base reads: target 1000 * 650 / 150 = 4333.
[ "$reads" -gt 4333 ] && [ "$kept" -le 4333 ] && [ "$kept" -ge 3000 ] ||
  fail "resampling kept $kept of $reads clips"
probe npv deep2000.bam -t 2 --interval asm3:1-300 --algo TestAssemble --assembler mk --max_non_path_vertex 5 \
  "$WORK/npv.txt"
grep -q 'HCAssembler WARN :failed to assemble asm3:0-400 due to big non_path_vertex_num [0-9]*$' "$WORK/npv.err" ||
  fail "no branching warning"
[ "$(grep -c '^[0-9]* : ' "$WORK/npv.txt")" -eq 1 ] || fail "a region over the branching limit keeps more than the reference"
probe met deep2000.bam -t 2 --interval asm3:1201-1500 --algo TestAssemble --assembler mk --output_assemble_metric \
  "$WORK/met.txt"
grep -q $'^p_cover\tp_distinct\to_distinct\to_cover$' "$WORK/met.err" || fail "no ranking header"
grep -q '^assemble_evaluateHaps: ' "$WORK/met.err" || fail "no ranking counter"

# Graph dumps: dot files named after the region and k, the output unchanged.
mkdir -p "$WORK/dg"
(cd "$WORK/dg" && probe dg reads50.bam -t 2 --interval asm1:50001-50300 --algo TestAssemble --assembler mk \
  --dump_graphs "$WORK/dg.txt")
probe nodg reads50.bam -t 2 --interval asm1:50001-50300 --algo TestAssemble --assembler mk "$WORK/nodg.txt"
cmp -s "$WORK/dg.txt" "$WORK/nodg.txt" || fail "the dumps change the haplotypes"
ls "$WORK"/dg/asm1:49900-50200-sequenceGraph.10.0.0.pruneLowWeightChains_2_*.dot >/dev/null 2>&1 ||
  fail "no pruned graph dump: $(ls "$WORK/dg" | head -3)"
# Graphviz's own parser reads every dump (nop -p); laying out the large raw
# graphs would take seconds each and check nothing more of the file.
for f in "$WORK"/dg/*.dot; do
  nop -p "$f" >/dev/null 2>&1 || { fail "Graphviz rejects $f"; break; }
done
grep -q '^After kmerpth merge path:$' "$WORK/dg.err" || fail "no refinement listing with --dump_graphs"

# Bad options: a clear error and no output, at -t 1 and -t 8.
for t in 1 8; do
  probe badr$t reads50.bam -t $t --algo TestAssemble --assembler mk --kmer_missing_rate 2 "$WORK/bad.txt"
  [ $RC -ne 0 ] && grep -q -- "--kmer_missing_rate takes a rate" "$WORK/badr$t.err" || fail "bad rate at -t $t: rc=$RC"
  probe badp$t reads50.bam -t $t --algo TestAssemble --assembler mk --ploidy 0 "$WORK/bad.txt"
  [ $RC -ne 0 ] && grep -q -- "--ploidy takes a number" "$WORK/badp$t.err" || fail "bad ploidy at -t $t: rc=$RC"
  [ -e "$WORK/bad.txt" ] && fail "output left behind by a failed run at -t $t"
done
finish
