#!/usr/bin/env bash
# Local assembly (read-threading, and multi-k-mer beside it) through the
# assembly probe: speed per region
# at several thread counts, the profile split, peak memory, recall against
# the truth beside freebayes and bcftools (context only: no peer assembles
# alone), the effect of dangling-branch recovery at 50x and at a 10x
# subsample, and a callgrind instruction count of one busy region.
#
#   bench/assembly.sh [DATA_DIR (build/testdata/asm)] [BUILD_DIR (build)] [FULL_DIR]
#
# FULL_DIR (default bench/data/full when it exists): the set of
# bench/gen-data.sh DIR full; its first 5 Mb of chr1 are timed the same way
# and scored against its truth.vcf.gz beside freebayes and bcftools.
# Shards of 15 kb, so the threads share the contigs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
D=${1:-$ROOT/build/testdata/asm}
B=${2:-$ROOT/build}
DT=$B/tests/driver_test
PY=/usr/bin/python3
WORK=$(mktemp -d /tmp/qv_asmbench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
REF=$D/ref.fa
BAM=$D/reads50.bam
RECALL="$PY $ROOT/tests/e2e/asm_recall.py --ref $REF --truth $D/truth.vcf.gz"

echo "== speed (reads50.bam, 300-base regions + 100 padding)"
for t in 1 2 8; do
  read -r wall cpu rss < <(measure "$DT -t $t --traverse_param 15000 -r $REF -i $BAM --algo TestAssemble --assembler rt --timing $WORK/tim$t.txt $WORK/out$t.txt 2>$WORK/err$t.txt")
  n=$(wc -l <"$WORK/tim$t.txt")
  read -r med p99 < <(cut -f2 "$WORK/tim$t.txt" | sort -n | awk '{a[NR]=$1} END {printf "%.3f %.3f\n", a[int((NR+1)/2)]/1000, a[int(NR*0.99+0.5)]/1000}')
  echo "-t $t: $n regions in $wall s wall ($cpu s cpu): $(awk -v n=$n -v w=$wall 'BEGIN {printf "%.0f", n/w}') regions/s, median $med ms, p99 $p99 ms per region, peak RSS $((rss / 1024)) MiB"
done
echo "profile split at -t 1 (cpu s):"
grep -E '^"(assemble|checkGraph|findHaplotype|assemble_buildGraph|assemble_kg_op[123]|assemble_sg_create|assemble_sg_clean|assemble_computecigar|assemble_addRead)":' "$WORK/err1.txt" |
  awk '{printf "  %-26s %s\n", $1, $4 + $6}'

echo "== recall (ours with and without dangling recovery, peers)"
$DT -t 8 -r "$REF" -i "$BAM" --algo TestAssemble --assembler rt --events "$WORK/ev.vcf.gz" "$WORK/o.txt" 2>/dev/null
$DT -t 8 -r "$REF" -i "$BAM" --algo TestAssemble --assembler rt --no_dangling --events "$WORK/evn.vcf.gz" "$WORK/on.txt" 2>/dev/null
read -r fbw _ _ < <(measure "freebayes -f $REF $BAM > $WORK/fb.vcf")
read -r bcw _ _ < <(measure "bcftools mpileup -f $REF $BAM 2>/dev/null | bcftools call -mv -o $WORK/bc.vcf 2>/dev/null")
echo "freebayes $fbw s wall, bcftools mpileup|call $bcw s wall (one process each)"
$RECALL --bam "$BAM" --events "$WORK/ev.vcf.gz" --peer freebayes="$WORK/fb.vcf" --peer bcftools="$WORK/bc.vcf" | grep -v '^    '
echo "-- without dangling recovery:"
$RECALL --bam "$BAM" --events "$WORK/evn.vcf.gz" | grep -v '^    '

echo "== 10x subsample"
samtools view -b -s 7.2 -o "$WORK/r10.bam" "$BAM" && samtools index "$WORK/r10.bam"
$DT -t 8 -r "$REF" -i "$WORK/r10.bam" --algo TestAssemble --assembler rt --events "$WORK/e10.vcf.gz" "$WORK/o10.txt" 2>/dev/null
$DT -t 8 -r "$REF" -i "$WORK/r10.bam" --algo TestAssemble --assembler rt --no_dangling --events "$WORK/e10n.vcf.gz" "$WORK/o10n.txt" 2>/dev/null
echo "-- with recovery (every region counted):"
$RECALL --bam "$WORK/r10.bam" --all --events "$WORK/e10.vcf.gz" | grep -v '^    '
echo "-- without:"
$RECALL --bam "$WORK/r10.bam" --all --events "$WORK/e10n.vcf.gz" | grep -v '^    '

echo "== multi-k-mer assembler (--assembler mk) beside rt: reads50.bam and the 2000x region"
for set in reads50 deep2000; do
  for asm in rt mk; do
    for t in 1 2 8; do
      read -r wall cpu rss < <(measure "$DT -t $t --traverse_param 15000 -r $REF -i $D/$set.bam --algo TestAssemble --assembler $asm --timing $WORK/mt$t.txt $WORK/mo$t.txt 2>$WORK/me$asm$t.txt")
      # Regions without reads cost nothing; the deep set has reads on asm3 only.
      awk -F'\t' -v s=$set 's == "reads50" || $1 ~ /^asm3:/' "$WORK/mt$t.txt" >"$WORK/mts$t.txt"
      n=$(wc -l <"$WORK/mts$t.txt")
      read -r med p99 < <(cut -f2 "$WORK/mts$t.txt" | sort -n | awk '{a[NR]=$1} END {printf "%.3f %.3f\n", a[int((NR+1)/2)]/1000, a[int(NR*0.99+0.5)]/1000}')
      echo "$set $asm -t $t: $n regions, $wall s wall ($cpu s cpu), median $med ms, p99 $p99 ms per region, peak RSS $((rss / 1024)) MiB"
    done
  done
  echo "mk profile split at -t 1 on $set (cpu s):"
  grep -E '^"(estimateParameter|assemble_buildGraph|assemble_kg_op1|assemble_convert_kmergarph|assemble_kp_fixup|assemble_kp_check|kmerpath_add_lower_path|kmerpath_connect|kmerpath_merge|selectHaplotype|assemble_computecigar)":' "$WORK/memk1.txt" |
    awk '{printf "  %-30s %s\n", $1, $4 + $6}'
done
$DT -t 8 -r "$REF" -i "$BAM" --algo TestAssemble --assembler mk --events "$WORK/evmk.vcf.gz" "$WORK/omk.txt" 2>/dev/null
echo "-- mk recall on reads50.bam:"
$RECALL --bam "$BAM" --events "$WORK/evmk.vcf.gz" | grep -v '^    '

FULL=${3:-$ROOT/bench/data/full}
if [ -f "$FULL/reads.bam" ]; then
  echo "== 5 Mb of the full set (chr1:1-5000000, ~30x)"
  for t in 1 2 8; do
    read -r wall cpu rss < <(measure "$DT -t $t --traverse_param 15000 -r $FULL/ref.fa -i $FULL/reads.bam --interval chr1:1-5000000 --algo TestAssemble --assembler rt --timing $WORK/ft$t.txt --events $WORK/fev$t.vcf.gz $WORK/fo$t.txt 2>$WORK/fe$t.txt")
    n=$(wc -l <"$WORK/ft$t.txt")
    echo "-t $t: $n regions in $wall s wall: $(awk -v n=$n -v w=$wall 'BEGIN {printf "%.0f", n/w}') regions/s, peak RSS $((rss / 1024)) MiB, median $(cut -f2 "$WORK/ft$t.txt" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]/1000}') ms"
  done
  read -r fbw _ _ < <(measure "freebayes -f $FULL/ref.fa -r chr1:1-5000000 $FULL/reads.bam > $WORK/ffb.vcf")
  read -r bcw _ _ < <(measure "bcftools mpileup -r chr1:1-5000000 -f $FULL/ref.fa $FULL/reads.bam 2>/dev/null | bcftools call -mv -o $WORK/fbc.vcf 2>/dev/null")
  echo "freebayes $fbw s, bcftools $bcw s wall"
  $PY "$ROOT/tests/e2e/asm_recall.py" --ref "$FULL/ref.fa" --truth "$FULL/truth.vcf.gz" --bam "$FULL/reads.bam" \
    --events "$WORK/fev8.vcf.gz" --peer freebayes="$WORK/ffb.vcf" --peer bcftools="$WORK/fbc.vcf" | grep -v '^    '
fi

if command -v valgrind >/dev/null; then
  echo "== callgrind, one busy region (asm1:55201-55500, -t 1)"
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$DT" -t 1 -r "$REF" -i "$BAM" \
    --interval asm1:55201-55500 --algo TestAssemble --assembler rt "$WORK/cg.txt" >/dev/null 2>"$WORK/cg.err"
  grep -m1 'Collected' "$WORK/cg.err" || true
fi
