#!/usr/bin/env bash
# Split-by-sample VCF outputs end to end (test algorithm TestVcfEmit): a real
# 3-sample call set split in merge mode and joined back on RECID, the
# indexes of every output against tabix, traversal at 1 and 8 threads and
# sharded runs merged into split outputs, records longer than the 64 KB
# buffer, and the failures that must leave none of the outputs behind.
set -u
T=${QV_DRIVER_TEST:?}
D=${QV_TESTDATA:?}
REF=$D/ref.fa
CALLS=$D/calls3.vcf.gz
PY=/usr/bin/python3
CHECK=$(dirname "$0")/vcf_split_check.py
. "$(dirname "$0")/e2e_lib.sh"
e2e_init vsplit "$T"
unset QUORVANE_TMPDIR
run() {
  e2e_run "$@"
  [ $RC -ne 124 ] || fail "$1: timed out"
}
W=$WORK
SPLIT=(--split "$W/g1.vcf.gz=0,2" --split "$W/g2.vcf.gz=1")
gone() {  # every output of prefix $1 and its index removed
  local f
  for f in "$1main.vcf.gz" "$1g1.vcf.gz" "$1g2.vcf.gz"; do
    [ ! -e "$f" ] && [ ! -e "$f.tbi" ] || fail "$2: $f or its index left behind"
  done
}

# 1. A real call set, split in merge mode.
run split --algo TestVcfEmit --merge "${SPLIT[@]}" "$W/main.vcf.gz" "$CALLS"
[ $RC -eq 0 ] || fail "split rc=$RC: $(tail -2 "$W/split.err")"
for f in main g1 g2; do
  bcftools view "$W/$f.vcf.gz" >/dev/null 2>"$W/bv.err" || fail "bcftools view $f: $(head -2 "$W/bv.err")"
done
bgzip -dc "$W/main.vcf.gz" | grep -qx $'#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO' || fail "main #CHROM line"
bgzip -dc "$W/main.vcf.gz" |
  grep -qx '##INFO=<ID=RECID,Number=1,Type=Integer,Description="ID to link records split by sample">' ||
  fail "RECID definition"
[ "$(bcftools query -l "$W/g1.vcf.gz" | paste -sd,)" = sample1,sample3 ] || fail "g1 samples"
[ "$(bcftools query -l "$W/g2.vcf.gz" | paste -sd,)" = sample2 ] || fail "g2 samples"
cmp -s <(bgzip -dc "$W/main.vcf.gz" | grep -v '^#' | cut -f8 | sed 's/^RECID=[0-9]*;\{0,1\}//') \
  <(bgzip -dc "$CALLS" | grep -v '^#' | cut -f8) || fail "main INFO is not RECID plus the input INFO"
# RECIDs in file order, group placeholders, and the join on RECID.
$PY "$CHECK" join "$W/main.vcf.gz" sample1,sample2,sample3 "$W/g1.vcf.gz" "$W/g2.vcf.gz" >"$W/join.txt" \
  2>"$W/join.err" || fail "join: $(cat "$W/join.err")"
bcftools query -f '%CHROM\t%POS[\t%GT:%AD:%DP]\n' "$CALLS" >"$W/query.txt"
cmp -s "$W/join.txt" "$W/query.txt" || fail "joined groups differ from the call set's sample columns"

# 2. Indexes: every output's entries carry the site's extent; region queries.
for f in main g1 g2; do
  $PY "$CHECK" index "$W/main.vcf.gz" "$W/$f.vcf.gz" >/dev/null 2>"$W/idx.err" || fail "index $f: $(cat "$W/idx.err")"
done
bgzip -dc "$W/main.vcf.gz" | bgzip >"$W/copy.vcf.gz" && tabix -p vcf "$W/copy.vcf.gz"
bgzip -dc "$W/main.vcf.gz" | grep -v '^#' >"$W/main.txt"
# 20 regions around records, 10 starting inside multi-base records.
{
  awk 'NR % 137 == 5 {print $1 ":" ($2 > 300 ? $2 - 300 : 1) "-" $2 + 2000}' "$W/main.txt" | head -20
  awk 'length($4) > 1 {print $1 ":" $2 + 1 "-" $2 + 1 + NR % 50}' "$W/main.txt" | head -10
} >"$W/regions"
[ "$(wc -l <"$W/regions")" -eq 30 ] || fail "30 regions expected"
inside=$($PY "$CHECK" regions "$W/main.vcf.gz" "$W/copy.vcf.gz" "$W/regions" "$W/g1.vcf.gz" "$W/g2.vcf.gz" \
  2>"$W/reg.err") || fail "region queries: $(cat "$W/reg.err")"
[ "${inside:-0}" -ge 5 ] || fail "only $inside regions start inside a record"

# 3. Traversal: 1 and 8 threads, sharded partials merged into split outputs.
for t in 1 8; do
  run "t$t" -t $t -r "$REF" --algo TestVcfEmit --samples 3 --density 100 \
    --split "$W/t$t.g1.vcf.gz=0,2" --split "$W/t$t.g2.vcf.gz=1" "$W/t$t.main.vcf.gz"
  [ $RC -eq 0 ] || fail "traversal -t $t rc=$RC: $(tail -2 "$W/t$t.err")"
done
for f in main g1 g2; do
  cmp -s <(bgzip -dc "$W/t1.$f.vcf.gz") <(bgzip -dc "$W/t8.$f.vcf.gz") || fail "-t 1 and -t 8 differ: $f"
  $PY "$CHECK" index "$W/t8.main.vcf.gz" "$W/t8.$f.vcf.gz" >/dev/null 2>"$W/idx.err" || fail "index t8 $f: $(cat "$W/idx.err")"
done
[ "$(bgzip -dc "$W/t8.main.vcf.gz" | grep -vc '^#')" -gt 1000 ] || fail "traversal wrote few records"
$PY "$CHECK" join "$W/t8.main.vcf.gz" sample1,sample2,sample3 "$W/t8.g1.vcf.gz" "$W/t8.g2.vcf.gz" \
  >/dev/null 2>"$W/join.err" || fail "traversal join: $(cat "$W/join.err")"
parts=()
i=0
for S in chr1:1-1250000 chr1:1250001-2500000,chr2 chr3; do
  i=$((i + 1))
  run "p$i" -t 4 -r "$REF" --shard "$S" --algo TestVcfEmit --samples 3 --density 100 \
    --split "$W/p$i.g1.vcf.gz=0,2" "$W/p$i.vcf.gz"
  [ $RC -eq 0 ] || fail "shard $S rc=$RC: $(tail -2 "$W/p$i.err")"
  [ ! -e "$W/p$i.g1.vcf.gz" ] || fail "a sharded run split its output"
  [ "$(bcftools query -l "$W/p$i.vcf.gz" | wc -l)" -eq 3 ] || fail "partial $i is not whole"
  parts+=("$W/p$i.vcf.gz")
done
run merge --algo TestVcfEmit --merge --split "$W/m.g1.vcf.gz=0,2" --split "$W/m.g2.vcf.gz=1" \
  "$W/m.main.vcf.gz" "${parts[@]}"
[ $RC -eq 0 ] || fail "merge of partials rc=$RC: $(tail -2 "$W/merge.err")"
for f in main g1 g2; do
  cmp -s <(bgzip -dc "$W/m.$f.vcf.gz" | grep -v '^##') <(bgzip -dc "$W/t1.$f.vcf.gz" | grep -v '^##') ||
    fail "merged split $f differs from the unsharded split"
done

# 4. Records longer than the buffer: a 100 000-character INFO value, and
# long deletions whose END reaches across index windows.
$PY - "$D/ref.fa.fai" "$W/long.vcf" <<'PYEOF'
import random, sys
rnd = random.Random(7)
fai, out = sys.argv[1], sys.argv[2]
with open(out, "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for line in open(fai):
        name, length = line.split("\t")[:2]
        f.write("##contig=<ID=%s,length=%s>\n" % (name, length))
    f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n')
    f.write('##INFO=<ID=LONG,Number=1,Type=String,Description="Long">\n')
    f.write('##INFO=<ID=X,Number=1,Type=Integer,Description="X">\n')
    f.write('##ALT=<ID=DEL,Description="Deletion">\n')
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3\n")
    pos = 100
    for k in range(300):
        pos += rnd.randint(50, 9000)
        if k == 150:
            info = "LONG=" + "x" * 100000
        elif k % 7 == 0:
            info = "X=1;END=%d" % (pos + rnd.randint(20000, 60000))
        else:
            info = "."
        alt = "<DEL>" if "END" in info else "T"
        gts = "\t".join(rnd.choice(["0/0", "0/1", "1/1"]) for _ in range(3))
        f.write("chr1\t%d\t.\tA\t%s\t30\t.\t%s\tGT\t%s\n" % (pos, alt, info, gts))
PYEOF
bgzip -f "$W/long.vcf" && tabix -p vcf "$W/long.vcf.gz"
run long -t 1 --algo TestVcfEmit --merge --split "$W/l1.g1.vcf.gz=0,2" --split "$W/l1.g2.vcf.gz=1" \
  "$W/l1.main.vcf.gz" "$W/long.vcf.gz"
[ $RC -eq 0 ] || fail "long records rc=$RC: $(tail -2 "$W/long.err")"
[ "$(bgzip -dc "$W/l1.main.vcf.gz" | awk -F'\t' 'length($8) > 100000' | wc -l)" -eq 1 ] ||
  fail "the long INFO was not routed whole"
$PY "$CHECK" join "$W/l1.main.vcf.gz" s1,s2,s3 "$W/l1.g1.vcf.gz" "$W/l1.g2.vcf.gz" | cut -f3- >"$W/ljoin.txt"
cmp -s "$W/ljoin.txt" <(bcftools query -f '[%GT:.:.\t]\n' "$W/long.vcf.gz" | sed 's/\t$//') ||
  fail "long records: join differs"
for f in main g1 g2; do
  $PY "$CHECK" index "$W/l1.main.vcf.gz" "$W/l1.$f.vcf.gz" >/dev/null 2>"$W/idx.err" ||
    fail "long records index $f: $(cat "$W/idx.err")"
done
# Group lines carry the deletions' END, so tabix indexes and filters them by
# their whole extent too: its own index of a group file passes the check, and
# without the END entries it would not (the check is sharp).
bgzip -dc "$W/l1.g1.vcf.gz" | bgzip >"$W/lg1copy.vcf.gz" && tabix -p vcf "$W/lg1copy.vcf.gz"
$PY "$CHECK" index "$W/l1.main.vcf.gz" "$W/lg1copy.vcf.gz" >/dev/null 2>"$W/idx.err" ||
  fail "tabix's index of a group file: $(cat "$W/idx.err")"
bgzip -dc "$W/l1.g1.vcf.gz" | sed 's/;END=[0-9]*//' | bgzip >"$W/lg1bare.vcf.gz" && tabix -p vcf "$W/lg1bare.vcf.gz"
! $PY "$CHECK" index "$W/l1.main.vcf.gz" "$W/lg1bare.vcf.gz" >/dev/null 2>&1 || fail "index check accepts a POS-only index"
# Region queries that start inside a deletion return it from every output,
# through tabix (pysam) and through the driver's own reader (unit tests).
bgzip -dc "$W/l1.main.vcf.gz" | bgzip >"$W/l1copy.vcf.gz" && tabix -p vcf "$W/l1copy.vcf.gz"
bgzip -dc "$W/l1.main.vcf.gz" | awk -F'\t' '$8 ~ /END=/ {print $1 ":" $2 + 1000 "-" $2 + 1100}' >"$W/lregions"
[ "$(wc -l <"$W/lregions")" -ge 30 ] || fail "few deletions to query"
inside=$($PY "$CHECK" regions "$W/l1.main.vcf.gz" "$W/l1copy.vcf.gz" "$W/lregions" "$W/l1.g1.vcf.gz" \
  "$W/l1.g2.vcf.gz" 2>"$W/lreg.err") || fail "long records region queries: $(cat "$W/lreg.err")"
[ "${inside:-0}" -eq "$(wc -l <"$W/lregions")" ] || fail "only $inside of the regions start inside a deletion"

# 5. Failures leave none of the outputs or their indexes.
N=57
bgzip -dc "$CALLS" | awk -v n=$N 'BEGIN {OFS = "\t"} /^#/ {print; next} {k++} k == n + 1 {NF--} {print}' |
  bgzip >"$W/bad.vcf.gz"
tabix -p vcf "$W/bad.vcf.gz"
for t in 1 8; do
  run "bad$t" -t $t --algo TestVcfEmit --merge --split "$W/b.g1.vcf.gz=0,2" --split "$W/b.g2.vcf.gz=1" \
    "$W/b.main.vcf.gz" "$W/bad.vcf.gz"
  [ $RC -ne 0 ] || fail "a missing sample column passed (-t $t)"
  grep -qx "TestVcfEmit: corrupted temp file, wrong number of sample columns at record $N" "$W/bad$t.err" ||
    fail "missing column message (-t $t): $(head -2 "$W/bad$t.err")"
  grep -qx "Error: TestVcfEmit: Error splitting output" "$W/bad$t.err" || fail "split error (-t $t)"
  gone "$W/b." "corrupted input -t $t"
done
# Reference blocks of partial GVCFs cannot be split.
for i in 1 2; do
  run "gp$i" -t 4 -r "$REF" --shard "$([ $i = 1 ] && echo chr2:1-150000 || echo chr2:150001-300000)" \
    --algo TestVcfEmit --gvcf --density 200 "$W/gp$i.vcf.gz"
  [ $RC -eq 0 ] || fail "gvcf partial $i rc=$RC"
done
run gsplit --algo TestVcfEmit --merge --split "$W/gb.g1.vcf.gz=0" "$W/gb.main.vcf.gz" "$W/gp1.vcf.gz" "$W/gp2.vcf.gz"
[ $RC -ne 0 ] || fail "GVCF blocks were split"
grep -qx "TestVcfEmit: cannot split GVCF reference blocks" "$W/gsplit.err" || fail "GVCF message: $(head -2 "$W/gsplit.err")"
grep -qx "Error: TestVcfEmit: Error splitting output" "$W/gsplit.err" || fail "GVCF split error"
[ ! -e "$W/gb.main.vcf.gz" ] && [ ! -e "$W/gb.g1.vcf.gz" ] || fail "GVCF split left outputs"
# A group output that cannot be created.
if [ "$(id -u)" -eq 0 ]; then
  touch "$W/plainfile"
  NOPE=$W/plainfile/g2.vcf.gz  # root writes anywhere: a file as the directory
else
  mkdir -p "$W/ro" && chmod 555 "$W/ro"
  NOPE=$W/ro/g2.vcf.gz
fi
for t in 1 8; do
  run "nope$t" -t $t -r "$REF" --algo TestVcfEmit --samples 3 --split "$W/n.g1.vcf.gz=0,2" --split "$NOPE=1" \
    "$W/n.main.vcf.gz"
  [ $RC -ne 0 ] || fail "unwritable group path passed (-t $t)"
  grep -qx "Error: TestVcfEmit: Failed to open output file $NOPE" "$W/nope$t.err" ||
    fail "group open message (-t $t): $(head -2 "$W/nope$t.err")"
  gone "$W/n." "unwritable group -t $t"
done
finish
