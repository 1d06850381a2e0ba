#!/usr/bin/env bash
# The read-threading stages of the assembly probe on the simulated set: the
# k-mer graph dumps (Graphviz, reference path, dangling recovery), the
# sequence list against the BAM (pysam), the assembler's recall against the
# truth, and independence from threads and shards. With "quick" (the
# sanitizer build): the k-mer graphs, a short assembly with every dump and
# the bad input only.
set -uo pipefail
QUICK=${1:-}
. "$(dirname "$0")/e2e_lib.sh"
e2e_init asmkmer "$QV_DRIVER_TEST"
D=$QV_TESTDATA/asm
PY=/usr/bin/python3
HERE=$(dirname "$0")
probe() { local name=$1; shift; run "$name" -r "$D/ref.fa" -i "$D/reads50.bam" "$@"; }
IV=asm1:55201-57000

# K-mer graphs of one size, with and without dangling recovery.
mkdir -p "$WORK/g8" "$WORK/g1" "$WORK/gn"
probe kg8 -t 8 --interval $IV --algo TestAssemble --stage kgraph --kmer 25 --dump "$WORK/g8" "$WORK/kg8.txt"
[ $RC -eq 0 ] || fail "kgraph -t 8: rc=$RC $(tail -2 "$WORK/kg8.err")"
probe kg1 -t 1 --interval $IV --algo TestAssemble --stage kgraph --kmer 25 --dump "$WORK/g1" "$WORK/kg1.txt"
cmp -s "$WORK/kg1.txt" "$WORK/kg8.txt" || fail "kgraph out.txt differs between -t 1 and -t 8"
diff -rq "$WORK/g1" "$WORK/g8" >/dev/null || fail "kgraph dumps differ between -t 1 and -t 8"
n=$(ls "$WORK/g8" | wc -l)
[ "$n" -eq $((4 * $(grep -c '^kgraph ' "$WORK/kg8.txt"))) ] || fail "expected four dumps per region, got $n"
# Graphviz's own parser reads every dump (nop -p); laying out the large raw
# graphs would take seconds each and check nothing more of the file.
for f in "$WORK"/g8/*.dot; do
  nop -p "$f" >/dev/null 2>&1 || { fail "Graphviz rejects $f"; break; }
done
$PY "$HERE/asm_kgraph_check.py" dots "$D/ref.fa" "$WORK/g8" >"$WORK/dots.txt" || fail "dumps: $(cat "$WORK/dots.txt")"
merged=$(awk '/^kgraph/ {s += $13 + $15} END {print s + 0}' "$WORK/kg8.txt")
heads=$(awk '/^kgraph/ {s += $15} END {print s + 0}' "$WORK/kg8.txt")
[ "$heads" -gt 0 ] || fail "no dangling head was reconnected"
[ "$merged" -gt 0 ] || fail "no dangling tail or head was reconnected"
probe kgn -t 8 --interval $IV --algo TestAssemble --stage kgraph --kmer 25 --no_dangling --dump "$WORK/gn" "$WORK/kgn.txt"
awk '/^kgraph/ && ($13 != 0 || $15 != 0) {bad = 1} END {exit bad}' "$WORK/kgn.txt" || fail "--no_dangling reconnects"
for f in "$WORK"/gn/*.3.recovered.dot; do
  cmp -s "$f" "${f%.3.recovered.dot}.2.pruned.dot" || { fail "--no_dangling changes the pruned graph: $f"; break; }
done

if [ -z "$QUICK" ]; then
# The sequence list against the reads.
probe rl -t 8 --interval asm1:50001-53000 --algo TestAssemble --stage readlist --min_base_qual 20 "$WORK/rl.txt"
[ $RC -eq 0 ] || fail "readlist: rc=$RC $(tail -2 "$WORK/rl.err")"
$PY "$HERE/asm_kgraph_check.py" readlist "$D/ref.fa" "$D/reads50.bam" "$WORK/rl.txt" 20 10 >"$WORK/rlc.txt" ||
  fail "readlist: $(cat "$WORK/rlc.txt")"

# The assembler: recall, determinism, shards.
probe rt8 -t 8 --algo TestAssemble --assembler rt --events "$WORK/ev8.vcf.gz" "$WORK/rt8.txt"
[ $RC -eq 0 ] || fail "rt -t 8: rc=$RC $(tail -2 "$WORK/rt8.err")"
probe rt1 -t 1 --algo TestAssemble --assembler rt --events "$WORK/ev1.vcf.gz" "$WORK/rt1.txt"
cmp -s "$WORK/rt1.txt" "$WORK/rt8.txt" || fail "rt out.txt differs between -t 1 and -t 8"
cmp -s "$WORK/ev1.vcf.gz" "$WORK/ev8.vcf.gz" || fail "rt events differ between -t 1 and -t 8"
probe s1 -t 2 --shard asm1:1-100050 --algo TestAssemble --assembler rt "$WORK/s1.txt"
probe s2 -t 2 --shard asm1:100051-200000,asm2,asm3 --algo TestAssemble --assembler rt "$WORK/s2.txt"
cat "$WORK/s1.txt" "$WORK/s2.txt" | cmp -s - "$WORK/rt8.txt" || fail "two shard runs do not concatenate to the whole"
for c in '"assemble"' '"checkGraph"' '"findHaplotype"' '"assemble_buildGraph"' '"assemble_kg_op1"' \
  '"assemble_kg_op2"' '"assemble_kg_op3"' '"assemble_sg_create"' '"assemble_sg_clean"' '"assemble_computecigar"'; do
  grep -q "^$c: " "$WORK/rt8.err" || { fail "no profile line $c"; break; }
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


# The k-mer size schedule on asm2: the reference's own 40-base tandem repeat
# repeats reference k-mers up to 75, so only 85 (repeats allowed) builds;
# around the 200-base duplication reads stitched at their shared unique
# k-mers close a cycle at every size up to 85, so the region keeps the
# reference alone.
mkdir -p "$WORK/ks"
sched() {
  local name=$1 iv=$2
  shift 2
  (cd "$WORK/ks" && rm -f ./*.dot && probe "$name" -t 1 --interval "$iv" --algo TestAssemble --assembler rt \
    --dump_graphs "$@")
  grep -o 'HCAssembler INFO :.*' "$WORK/$name.err" | sed 's/ in read threading assembler.*//' | tr '\n' ';'
}
got=$(sched tandem asm2:901-1200 "$WORK/ks1.txt")
[ "$got" = "HCAssembler INFO :Using kmer size of 85;" ] || fail "schedule at the tandem repeat: $got"
got=$(sched dup asm2:9001-9300 "$WORK/ks2.txt")
want=""
for k in 10 25 35 45 55 65 75 85; do want+="HCAssembler INFO :Not using kmer size of $k;"; done
[ "$got" = "$want" ] || fail "schedule at the duplication: $got"
got=$(sched dupfixed asm2:9001-9300 --dont_increase_kmer_sizes "$WORK/ks3.txt")
[ "$got" = "HCAssembler INFO :Not using kmer size of 10;HCAssembler INFO :Not using kmer size of 25;" ] ||
  fail "--dont_increase_kmer_sizes retries: $got"
fi

# Dumps: with --dump_graphs files in the working directory, all valid dot;
# with --debug 4 alone, every dump on the error stream and no file.
mkdir -p "$WORK/dg" "$WORK/dbg"
(cd "$WORK/dg" && probe dg -t 2 --interval asm1:50001-50300 --algo TestAssemble --assembler rt --dump_graphs \
  "$WORK/dg.txt")
ls "$WORK"/dg/asm1:49900-50200-sequenceGraph.10.0.0.raw_readthreading_graph.dot >/dev/null 2>&1 ||
  fail "no raw graph dump: $(ls "$WORK/dg" | head -3)"
for f in "$WORK"/dg/*.dot; do
  nop -p "$f" >/dev/null 2>&1 || { fail "Graphviz rejects $f"; break; }
done
(cd "$WORK/dbg" && probe dbg -t 2 --interval asm1:50001-50300 --algo TestAssemble --assembler rt --debug 4 \
  "$WORK/dbg.txt")
[ -z "$(ls "$WORK/dbg")" ] || fail "--debug 4 wrote files"
grep -q '^asm1:49900-50200-sequenceGraph.25.0.0.pruneLowWeightChains.dot$' "$WORK/dbg.err" ||
  fail "--debug 4: no dump name line"
cmp -s "$WORK/dbg.txt" "$WORK/dg.txt" || fail "the dumps change the haplotypes"

# Wrong options and a truncated BAM: a clear error and no output, at -t 1 and -t 8.
head -c 400000 "$D/reads50.bam" >"$WORK/trunc.bam"
for t in 1 8; do
  probe badk$t -t $t --algo TestAssemble --stage kgraph --kmer 0 "$WORK/bad.txt"
  [ $RC -ne 0 ] && grep -q -- "--kmer takes a number" "$WORK/badk$t.err" || fail "--kmer 0 at -t $t: rc=$RC"
  probe bads$t -t $t --algo TestAssemble --stage nothing "$WORK/bad.txt"
  [ $RC -ne 0 ] && grep -q "unknown stage 'nothing'" "$WORK/bads$t.err" || fail "bad stage at -t $t: rc=$RC"
  run trunc$t -t $t -r "$D/ref.fa" -i "$WORK/trunc.bam" --algo TestAssemble --assembler rt "$WORK/bad.txt"
  [ $RC -ne 0 ] && grep -q "trunc.bam" "$WORK/trunc$t.err" || fail "truncated BAM at -t $t: rc=$RC"
  [ -e "$WORK/bad.txt" ] && fail "output left behind by a failed run at -t $t"
done
finish
