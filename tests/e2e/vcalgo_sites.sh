#!/usr/bin/env bash
# The variant-calling base end to end through the sites-table test caller
# (TestVariantCaller): output header, thread-count independence, sharded
# runs merged, QUAL and the emit modes against the exact allele-count model,
# GVCF reference blocks across shard borders, dbSNP marking, the annotation
# option, split-by-sample outputs and the failures that leave no output.
set -u
T=${QV_DRIVER_TEST:?}
D=${QV_TESTDATA:?}
REF=$D/ref.fa
DATA=${QV_SRC:?}/tests/data/vcall
PY=/usr/bin/python3
HERE=$(dirname "$0")
. "$HERE/e2e_lib.sh"
e2e_init vcalgo "$T"
unset QUORVANE_TMPDIR
W=$WORK
run() {
  e2e_run "$@"
  [ $RC -ne 124 ] || fail "$1: timed out"
}
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(grep -v '^[a-z ]*:' "$W/$1.err" | tail -2)"; }
body() { bgzip -dc "$1" | grep -v '^##QuorvaneCommandLine'; }
recs() { bgzip -dc "$1" | grep -v '^#'; }
EMIT=$DATA/emit_sites.tsv
GV=$DATA/gvcf_sites.tsv
S=(--samples S1,S2 --sites "$EMIT")

# 1. Header.
run h8 -t 8 -r "$REF" --algo TestVariantCaller "$W/o8.vcf.gz" "${S[@]}"
ok h8
bcftools view "$W/o8.vcf.gz" >/dev/null 2>"$W/bv.err" || fail "bcftools view: $(head -2 "$W/bv.err")"
bgzip -dc "$W/o8.vcf.gz" >"$W/o8.vcf"
[ "$(head -1 "$W/o8.vcf")" = "##fileformat=VCFv4.2" ] || fail "first header line"
for c in chr1:2500000 chr2:300000 chr3:16500; do
  grep -qx "##contig=<ID=${c%:*},length=${c#*:},assembly=unknown>" "$W/o8.vcf" || fail "contig line $c"
done
grep -qx "##reference=file://$REF" "$W/o8.vcf" || fail "reference line"
grep -qE "^##QuorvaneCommandLine.TestVariantCaller=<ID=TestVariantCaller,Version=\"quorvane-genomics-201711.01\",Date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\",CommandLine=\"$T -t 8 -r $REF --algo TestVariantCaller $W/o8.vcf.gz --samples S1,S2 --sites $EMIT\">\$" \
  "$W/o8.vcf" || fail "command-line line: $(grep QuorvaneCommandLine "$W/o8.vcf")"
for f in GT AD DP GQ PL; do grep -q "^##FORMAT=<ID=$f," "$W/o8.vcf" || fail "FORMAT $f"; done
[ "$(grep -c '^##INFO=' "$W/o8.vcf")" -eq 17 ] || fail "17 INFO definitions expected"
grep -qx $'#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2' "$W/o8.vcf" || fail "#CHROM line"
! grep -q '^##FILTER=<ID=LowQual' "$W/o8.vcf" || fail "LowQual defined at 30/30"
for a in "--call_conf 30 --emit_conf 10" "--emit_mode all"; do
  run lq -r "$REF" --algo TestVariantCaller "$W/lq.vcf.gz" "${S[@]}" $a
  ok lq
  bgzip -dc "$W/lq.vcf.gz" | grep -qx '##FILTER=<ID=LowQual,Description="Low quality">' || fail "no LowQual line with $a"
done
for p in human_g1k_v37.fasta:b37 GRCh38.fa:hg38 x_hg19_hg38.fa:hg19; do
  ln -sf "$(readlink -f "$REF")" "$W/${p%:*}"
  ln -sf "$(readlink -f "$REF").fai" "$W/${p%:*}.fai"
  run asm -r "$W/${p%:*}" --algo TestVariantCaller "$W/asm.vcf.gz" "${S[@]}"
  ok asm
  bgzip -dc "$W/asm.vcf.gz" | grep -q "^##contig=<ID=chr1,length=2500000,assembly=${p#*:}>" || fail "assembly of ${p%:*}"
done

# 2. Threads, shards and merge.
run h1 -t 1 -r "$REF" --algo TestVariantCaller "$W/o1.vcf.gz" "${S[@]}"
ok h1
cmp -s <(body "$W/o1.vcf.gz") <(body "$W/o8.vcf.gz") || fail "-t 1 and -t 8 differ"
grep -qx "output file size: $(stat -c %s "$W/o8.vcf.gz")" "$W/h8.err" || fail "output file size statistic"
parts=()
i=0
for sh in chr1:1-2500,chr1:2501-2500000 chr2 chr3,NO_COOR; do
  i=$((i + 1))
  run "p$i" -t 4 -r "$REF" --shard "$sh" --algo TestVariantCaller "$W/p$i.vcf.gz" "${S[@]}"
  ok "p$i"
  parts+=("$W/p$i.vcf.gz")
done
run m --algo TestVariantCaller --merge "$W/m.vcf.gz" "${parts[@]}"
ok m
cmp -s <(body "$W/m.vcf.gz") <(body "$W/o8.vcf.gz") || fail "merged shards differ from the unsharded run"
grep -qx "input file size: $(stat -c %s "${parts[@]}" | paste -sd' ')" "$W/m.err" || fail "input file size statistic"

# 3. QUAL and the emit decision.
for m in variant confident all; do
  run "e$m" -t 2 -r "$REF" --algo TestVariantCaller "$W/e$m.vcf.gz" "${S[@]}" --emit_mode $m
  ok "e$m"
  n=$($PY "$HERE/vcalgo_qual_check.py" "$EMIT" "$W/e$m.vcf.gz" 2>"$W/q.err") || fail "QUAL ($m): $(cat "$W/q.err")"
  [ "${n:-0}" -ge 3 ] || fail "QUAL ($m): only ${n:-0} records checked"
done
[ "$(recs "$W/evariant.vcf.gz" | cut -f2 | paste -sd,)" = 1000,4000,5000,7000 ] || fail "variant mode sites"
[ "$(recs "$W/econfident.vcf.gz" | cut -f2 | paste -sd,)" = 1000,3000,4000,5000,7000 ] || fail "confident mode sites"
[ "$(recs "$W/eall.vcf.gz" | cut -f2 | paste -sd,)" = 1000,2000,3000,4000,5000,6000,7000,8000 ] || fail "all mode sites"
recs "$W/evariant.vcf.gz" | grep -q $'^chr1\t1000\t.\tA\tG\t.*\tGT:GQ:PL\t0/1:' || fail "dropped ALT or renumbered GT"
recs "$W/econfident.vcf.gz" | grep -q $'^chr1\t3000\t.\tG\t\\.\t' || fail "non-variant site in confident mode"
recs "$W/eall.vcf.gz" | grep -q $'^chr1\t2000\t.*\tLowQual\t.*\t\\./\\.:\\.:\\.$' || fail "sample without likelihoods"
recs "$W/eall.vcf.gz" | grep -q $'^chr1\t6000\t.\tA\t\\.\t\\.\t' || fail "NaN QUAL in all mode"
recs "$W/evariant.vcf.gz" | grep -q $'^chr1\t7000\t.*[\t;]XX=1\tGT:GQ:PL:ZZ\t0/1:90:90,0,90:3\t' || fail "caller's values kept"
for cc in "10 30 PASSED" "30 10 LowQual" "30 30 none"; do
  set -- $cc
  run conf -r "$REF" --algo TestVariantCaller "$W/c.vcf.gz" "${S[@]}" --call_conf $1 --emit_conf $2
  ok conf
  got=$(recs "$W/c.vcf.gz" | awk -F'\t' '$2 == 2000 {print ($7 == "." ? "PASSED" : $7)}')
  [ "${got:-none}" = "$3" ] || fail "call_conf $1 emit_conf $2: ${got:-none}, expected $3"
done
printf '##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2500000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1000\t.\tA\tG,T\t.\t.\t.\nchr1\t8000\t.\tC\tG,A\t.\t.\t.\n' |
  bgzip >"$W/given.vcf.gz" && tabix -p vcf "$W/given.vcf.gz"
run given -r "$REF" --algo TestVariantCaller "$W/gv.vcf.gz" "${S[@]}" --given "$W/given.vcf.gz" --emit_mode all
ok given
recs "$W/gv.vcf.gz" | grep -q $'^chr1\t1000\t.\tA\tG,T\t' || fail "given alleles dropped"
recs "$W/gv.vcf.gz" | grep -q $'^chr1\t8000\t.\tC\tG,A\t' || fail "given alleles of a site without a passing ALT"
printf 'site chr2 900 A A. 2:-9,0,-9 2:-9,0,-9\n' >"$W/bnd.tsv"
run bnd -r "$REF" --algo TestVariantCaller "$W/bnd.vcf.gz" --samples S1,S2 --sites "$W/bnd.tsv" --var_type snp,indel,bnd
ok bnd
bgzip -dc "$W/bnd.vcf.gz" | grep -qx '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">' || fail "SVTYPE line"
bgzip -dc "$W/bnd.vcf.gz" | grep -qx '##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Aligned part of the breakend haplotype">' || fail "BNDHAP line"
recs "$W/bnd.vcf.gz" | grep -q $'[\t;]SVTYPE=BND[;\t]' || fail "SVTYPE=BND"

# 4. GVCF blocks.
G=(--samples S1 --sites "$GV" --emit_mode gvcf)
run g1 -t 1 -r "$REF" --algo TestVariantCaller "$W/g1.vcf.gz" "${G[@]}"
ok g1
run g8 -t 8 -r "$REF" --algo TestVariantCaller "$W/g8.vcf.gz" "${G[@]}"
ok g8
cmp -s <(body "$W/g1.vcf.gz") <(body "$W/g8.vcf.gz") || fail "GVCF -t 1 and -t 8 differ"
bgzip -dc "$W/g1.vcf.gz" >"$W/g1.vcf"
[ "$(grep -c '^##GVCFBlock' "$W/g1.vcf")" -eq 65 ] || fail "65 band lines expected"
grep -qx '##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)' "$W/g1.vcf" || fail "first band line"
grep -qx '##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)' "$W/g1.vcf" || fail "last band line"
grep -qx '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">' "$W/g1.vcf" || fail "NON_REF line"
grep -qx '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">' "$W/g1.vcf" || fail "END line"
bcftools view "$W/g1.vcf.gz" >/dev/null 2>"$W/bv.err" || fail "bcftools view GVCF"
blocks() { bcftools query -i 'INFO/END>0' -f '%POS\t%END\t[%GQ\t%DP\t%MIN_DP\t%PL]\n' "$1"; }
cmp -s <(blocks "$W/g1.vcf.gz") <(grep -v '^#' "$DATA/gvcf_blocks.tsv") || fail "blocks differ from the expected table: $(blocks "$W/g1.vcf.gz" | head -3)"
parts=()
i=0
for sh in chr1,chr2,chr3:1-5000 chr3:5001-6150 chr3:6151-16500; do
  i=$((i + 1))
  run "gp$i" -t 4 -r "$REF" --shard "$sh" --algo TestVariantCaller "$W/gp$i.vcf.gz" "${G[@]}"
  ok "gp$i"
  parts+=("$W/gp$i.vcf.gz")
done
run gm --algo TestVariantCaller --merge "$W/gm.vcf.gz" "${parts[@]}"
ok gm
cmp -s <(body "$W/gm.vcf.gz") <(body "$W/g1.vcf.gz") || fail "merged GVCF differs from the unsharded one"
run gb -r "$REF" --algo TestVariantCaller "$W/gb.vcf.gz" "${G[@]}" --gq_bands 1-10,20
ok gb
[ "$(bgzip -dc "$W/gb.vcf.gz" | grep '^##GVCFBlock' | cut -d= -f1 | paste -sd,)" = \
  "##GVCFBlock0-1,##GVCFBlock1-2,##GVCFBlock2-3,##GVCFBlock3-4,##GVCFBlock4-5,##GVCFBlock5-6,##GVCFBlock6-7,##GVCFBlock7-8,##GVCFBlock8-9,##GVCFBlock9-20,##GVCFBlock20-2147483647" ] ||
  fail "band lines of 1-10,20"
# GQ 20 to 99 are one band now: the stretches from 4001 to 6400 join.
[ "$(blocks "$W/gb.vcf.gz" | cut -f1,2 | paste -sd' ')" = $'101\t400 501\t599 601\t700 4001\t6400 10001\t16500' ] ||
  fail "blocks of bands 1-10,20: $(blocks "$W/gb.vcf.gz" | cut -f1,2 | paste -sd' ')"
run g2s -r "$REF" --algo TestVariantCaller "$W/g2s.vcf.gz" --samples S1,S2 --sites "$GV" --emit_mode gvcf
[ $RC -ne 0 ] || fail "two samples in gvcf mode passed"
grep -qx "TestVariantCaller: Only a single sample is allowed in GVCF emit mode" "$W/g2s.err" || fail "gvcf sample message"
[ ! -e "$W/g2s.vcf.gz" ] || fail "gvcf failure left an output"

# 5. dbSNP.
awk -F'\t' '{printf "##contig=<ID=%s,length=%s>\n", $1, $2}' "$REF.fai" >"$W/contigs.txt"
{
  echo '##fileformat=VCFv4.2'
  cat "$W/contigs.txt"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  printf 'chr1\t1000\trs1\tA\tT,G\t.\t.\t.\n'
  printf 'chr1\t5000\trs50\tAC\tG\t.\t.\t.\n'
  printf 'chr1\t5000\trs51\tA\tG\t.\t.\t.\n'
  printf 'chr1\t7000\trs7\tAT\tAG\t.\t.\t.\n'
} | bgzip >"$W/dbsnp.vcf.gz" && tabix -p vcf "$W/dbsnp.vcf.gz"
sed 's/length=2500000/length=2500001/' <(bgzip -dc "$W/dbsnp.vcf.gz") | bgzip >"$W/badlen.vcf.gz" && tabix -p vcf "$W/badlen.vcf.gz"
run db -r "$REF" --algo TestVariantCaller "$W/db.vcf.gz" "${S[@]}" -d "$W/dbsnp.vcf.gz"
ok db
bgzip -dc "$W/db.vcf.gz" | grep -qx '##INFO=<ID=DB,Number=0,Type=Flag,Description="dbSNP membership">' || fail "DB line"
[ "$(recs "$W/db.vcf.gz" | awk -F'\t' '{print $2 ":" $3 ":" ($8 ~ /(^|;)DB(;|$)/)}' | paste -sd,)" = \
  "1000:rs1:1,4000:.:0,5000:rs51:1,7000:.:0" ] || fail "dbSNP marking: $(recs "$W/db.vcf.gz" | cut -f2,3,8 | paste -sd' ')"
run dbbad -r "$REF" --algo TestVariantCaller "$W/dbbad.vcf.gz" "${S[@]}" -d "$W/badlen.vcf.gz"
[ $RC -ne 0 ] || fail "dbSNP of another reference passed"
grep -qx "TestVariantCaller: contigs in vcf $W/badlen.vcf.gz are not compatible with the reference" "$W/dbbad.err" ||
  fail "dbSNP contig message: $(tail -1 "$W/dbbad.err")"
[ ! -e "$W/dbbad.vcf.gz" ] || fail "dbSNP failure left an output"

# 7. The annotation option.
run an1 -r "$REF" --algo TestVariantCaller "$W/an1.vcf.gz" "${S[@]}" --annotation none,DP
ok an1
[ "$(bgzip -dc "$W/an1.vcf.gz" | grep '^##INFO=' | cut -d, -f1 | paste -sd,)" = "##INFO=<ID=DP" ] || fail "none,DP"
run an2 -r "$REF" --algo TestVariantCaller "$W/an2.vcf.gz" "${S[@]}" --annotation '!DP,DP,'
ok an2
bgzip -dc "$W/an2.vcf.gz" | grep -q '^##INFO=<ID=DP,' || fail "!DP,DP"
run an3 -r "$REF" --algo TestVariantCaller "$W/an3.vcf.gz" "${S[@]}" --annotation 'BOGUS,!NOPE'
[ $RC -ne 0 ] || fail "unknown annotations passed"
[ "$(grep '^TestVariantCaller' "$W/an3.err")" = "TestVariantCaller: unknown annotation BOGUS
TestVariantCaller: unknown annotation NOPE
TestVariantCaller: unknown annotations" ] || fail "unknown annotation messages: $(cat "$W/an3.err")"

# 8. Split groups.
cut -d' ' -f1-6 "$EMIT" | awk '/^site/ {print $0, $6} !/^site/' >"$W/three.tsv"
S3=(--samples sample1,sample2,sample3 --sites "$W/three.tsv" --emit_mode all)
printf 'g1.vcf.gz\tsample1\tsample3\n# a comment\n\ng2.vcf.gz\tsample2\n' | sed "s|^g|$W/g|" >"$W/groups.txt"
run sp -t 4 -r "$REF" --algo TestVariantCaller "$W/sp.vcf.gz" "${S3[@]}" --split_by_sample "$W/groups.txt"
ok sp
run un -t 4 -r "$REF" --algo TestVariantCaller "$W/un.vcf.gz" "${S3[@]}"
ok un
bgzip -dc "$W/sp.vcf.gz" | grep -q '^##INFO=<ID=RECID,' || fail "RECID definition"
$PY "$HERE/vcf_split_check.py" join "$W/sp.vcf.gz" sample1,sample2,sample3 "$W/g1.vcf.gz" "$W/g2.vcf.gz" \
  | cut -f1-2 >"$W/join.txt" 2>"$W/join.err" || fail "join: $(cat "$W/join.err")"
[ "$(bcftools query -l "$W/g1.vcf.gz" | paste -sd,)" = sample1,sample3 ] || fail "g1 samples"
cmp -s <(bgzip -dc "$W/g1.vcf.gz" | grep -v '^#' | cut -f10-) <(recs "$W/un.vcf.gz" | cut -f10,12) || fail "g1 columns differ from the unsplit run"
cmp -s <(bgzip -dc "$W/g2.vcf.gz" | grep -v '^#' | cut -f10-) <(recs "$W/un.vcf.gz" | cut -f11) || fail "g2 columns differ from the unsplit run"
tr -d '\r' <"$W/groups.txt" | sed 's/$/\r/' >"$W/crlf.txt"
run crlf -r "$REF" --algo TestVariantCaller "$W/crlf.vcf.gz" "${S3[@]}" --split_by_sample "$W/crlf.txt"
ok crlf
printf 'g3.vcf.gz\tsample1\n\tsample2\tsample3\n' | sed "s|^g|$W/g|" >"$W/cont.txt"
run cont -r "$REF" --algo TestVariantCaller "$W/cont.vcf.gz" "${S3[@]}" --split_by_sample "$W/cont.txt"
ok cont
[ "$(bcftools query -l "$W/g3.vcf.gz" | paste -sd,)" = sample1,sample2,sample3 ] || fail "a line starting with a tab extends the group"
splitfail() {  # name file expected-lines
  run "$1" -r "$REF" --algo TestVariantCaller "$W/$1.vcf.gz" "${S3[@]}" --split_by_sample "$2"
  [ $RC -ne 0 ] || fail "$1 passed"
  [ "$(grep '^TestVariantCaller' "$W/$1.err")" = "$3" ] || fail "$1 messages: $(grep '^TestVariantCaller' "$W/$1.err")"
  [ ! -e "$W/$1.vcf.gz" ] || fail "$1 left an output"
}
printf '# c\n\n\tsample1\n' >"$W/bad1.txt"
splitfail bad1 "$W/bad1.txt" "TestVariantCaller: Missing split group name at line 3 in file $W/bad1.txt
TestVariantCaller: failed to load split config file $W/bad1.txt"
splitfail nope "$W/nope.txt" "TestVariantCaller: failed to open split config file $W/nope.txt, No such file or directory"
printf 'g1.vcf.gz\tsample1\tsX\ng2.vcf.gz\tsample1\ng3.vcf.gz\n' >"$W/bad2.txt"
splitfail bad2 "$W/bad2.txt" "TestVariantCaller: unknown sample name 'sX' in split group 'g1.vcf.gz'
TestVariantCaller: sample name 'sample1' in both split group 'g2.vcf.gz' and 'g1.vcf.gz'
TestVariantCaller: empty split group 'g3.vcf.gz'
TestVariantCaller: sample name 'sample2' not in any split group
TestVariantCaller: sample name 'sample3' not in any split group
TestVariantCaller: split group configuration error"
[ ! -e g1.vcf.gz ] || fail "a failed split made a group output"
parts=()
i=0
for sh in chr1:1-4500 chr1:4501-2500000,chr2 chr3; do
  i=$((i + 1))
  run "sp$i" -t 2 -r "$REF" --shard "$sh" --algo TestVariantCaller "$W/sp$i.vcf.gz" "${S3[@]}" --split_by_sample "$W/groups.txt"
  ok "sp$i"
  parts+=("$W/sp$i.vcf.gz")
done
[ "$(bcftools query -l "$W/sp1.vcf.gz" | wc -l)" -eq 3 ] || fail "a sharded run split its output"
rm -f "$W"/g1.vcf.gz* "$W"/g2.vcf.gz*
run spm --algo TestVariantCaller --merge "$W/spm.vcf.gz" "${parts[@]}" --split_by_sample "$W/groups.txt"
ok spm
cmp -s <(body "$W/spm.vcf.gz") <(body "$W/sp.vcf.gz") || fail "merged split main differs"
[ -s "$W/g1.vcf.gz.tbi" ] || fail "merged split lacks g1"

# A malformed site row, read where the walk reaches it: the run fails at any
# thread count and leaves no output.
{ cat "$EMIT"; printf 'site\tchr3\t9000\tA\tG\t2;0,-1,-3\n'; } >"$W/badsite.tsv"
for t in 1 8; do
  run bs$t -t $t -r "$REF" --algo TestVariantCaller "$W/bs$t.vcf.gz" --samples S1,S2 --sites "$W/badsite.tsv"
  [ $RC -ne 0 ] && grep -q "^TestVariantCaller: bad sites table line $(wc -l <"$W/badsite.tsv")$" "$W/bs$t.err" ||
    fail "bad site row -t $t rc=$RC"
  [ ! -e "$W/bs$t.vcf.gz" ] && [ ! -e "$W/bs$t.vcf.gz.tbi" ] || fail "bad site row left an output (-t $t)"
done
# A table that cannot be read (a folder) is an error, not an empty table.
run bsd -r "$REF" --algo TestVariantCaller "$W/bsd.vcf.gz" --samples S1 --sites "$W"
[ $RC -ne 0 ] && grep -q "^TestVariantCaller: cannot read sites table $W$" "$W/bsd.err" || fail "folder as table rc=$RC"
[ ! -e "$W/bsd.vcf.gz" ] || fail "unreadable table left an output"

# A table of several MB is located in pieces by the pool's threads: the
# stretches land in the same blocks, and a bad row is named by its line
# counted over all the pieces.
awk '{print; printf "#"; for (i = 0; i < 8000; i++) printf "padding text between rows, "; print ""}' "$GV" \
  >"$W/padded.tsv"
run gp1 -t 1 -r "$REF" --algo TestVariantCaller "$W/gp1.vcf.gz" --samples S1 --sites "$GV" --emit_mode gvcf
ok gp1
run gp8 -t 8 -r "$REF" --algo TestVariantCaller "$W/gp8.vcf.gz" --samples S1 --sites "$W/padded.tsv" --emit_mode gvcf
ok gp8
cmp -s <(body "$W/gp1.vcf.gz") <(body "$W/gp8.vcf.gz") || fail "GVCF from a table located in pieces differs"
{ cat "$W/padded.tsv"; printf 'ref chr3 900 800 20 0,-1,-5\n'; } >"$W/badpad.tsv"
run bp8 -t 8 -r "$REF" --algo TestVariantCaller "$W/bp8.vcf.gz" --samples S1 --sites "$W/badpad.tsv" --emit_mode gvcf
[ $RC -ne 0 ] && grep -q "^TestVariantCaller: bad sites table line $(wc -l <"$W/badpad.tsv")$" "$W/bp8.err" ||
  fail "bad stretch row in a table located in pieces rc=$RC"
[ ! -e "$W/bp8.vcf.gz" ] || fail "bad stretch row left an output"

finish
