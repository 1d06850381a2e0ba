#!/usr/bin/env bash
# The joint genotyper's set-up end to end: usage, option and input errors
# (status 1, the message, no output), the input list (options first, then
# positional, then standard input), the merged header (sample order, ploidy
# tables, GVCF-only lines removed, duplicate names), thread-count
# independence and the per-input statistics.
set -u
DRV=${QV_DRIVER:?}
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init joint "$DRV"
unset QUORVANE_TMPDIR
W=$WORK
F=$W/fx
mkdir -p "$F"
$PY "$HERE/joint_caller_fixture.py" "$F" || { fail "fixture"; finish; }
cd "$F" || exit 1
samtools faidx ref.fa
for f in *.vcf; do
  bgzip -f "$f" && tabix -f -p vcf "$f.gz" || fail "index $f"
done
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }
samples() { bcftools query -l "$1" | paste -sd,; }

# Usage: both forms joined by "Or,", the listed options, the hidden ones not.
run help --help --algo VURUzidud
printf '%s\n' "Usage for VURUzidud:" "  driver -r reference.fasta [driver_options] \\" \
  "         --algo VURUzidud -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]" "Or," \
  "  driver -r reference.fasta [driver_options] \\" \
  "         --algo VURUzidud [algo_options] output.vcf[.gz] input.g.vcf[.gz] ..." |
  cmp -s - <(head -6 "$W/help.err") || fail "usage lines: $(head -6 "$W/help.err")"
opts=$(sed -n '/^Options for VURUzidud:/,$p' "$W/help.err" | grep -o -- '--[a-z_]*' | paste -sd' ')
[ "$opts" = "--annotation --dbsnp --vcf --call_conf --emit_conf --emit_mode --max_alt_alleles" ] ||
  fail "options listed: $opts"

O=$W/e.vcf.gz
# Each error at -t 1 and -t 8 (under the sanitizers at one of them in turn);
# LAST is the log of its last run.
NERR=0
err() {
  local name=$1 msg=$2
  shift 2
  NERR=$((NERR + 1))
  for t in $(case_threads $NERR 1 8); do
    LAST=$W/$name$t.err
    rm -f "$O"
    run "$name$t" -t $t "$@"
    # Options, inputs and their headers are checked at set-up (status 1);
    # a bad record is met inside a task (255).
    case " ${WANT:-1} " in *" $RC "*) ;; *) fail "$name -t $t: status $RC" ;; esac
    grep -qF -- "$msg" "$W/$name$t.err" || fail "$name -t $t: no '$msg' in: $(tail -2 "$W/$name$t.err")"
    [ ! -e "$O" ] || fail "$name -t $t: left an output"
  done
}
R=(-r ref.fa)
err noin "VURUzidud: missing input vcf files" "${R[@]}" --algo VURUzidud "$O"
err noref "VURUzidud: missing reference" --algo VURUzidud "$O" a.g.vcf.gz
err noout "VURUzidud: missing output file" "${R[@]}" --algo VURUzidud
err gvcf "VURUzidud: unknown emit mode gvcf" "${R[@]}" --algo VURUzidud --emit_mode gvcf "$O" a.g.vcf.gz
err maxalt "VURUzidud: invalid max_alt_alleles -1" "${R[@]}" --algo VURUzidud --max_alt_alleles -1 "$O" a.g.vcf.gz
err foo "VURUzidud: unknown option" "${R[@]}" --algo VURUzidud --foo "$O" a.g.vcf.gz
err mergeref "VURUzidud: --merge must not have input reference or bam files" "${R[@]}" --algo VURUzidud --merge "$O" p1.vcf.gz
err mergenone "VURUzidud: no partial files for merge" --algo VURUzidud --merge "$O"
# An output that is one of the inputs (a GVCF, a partial file) is refused at
# set-up, in one line saying which of the two came first, and the input
# stays as it was.
cp a.g.vcf.gz own.g.vcf.gz
n=0
while IFS='|' read -r args line; do
  n=$((n + 1))
  for t in $(case_threads $n 1 8); do
    # shellcheck disable=SC2086
    run own$t -t $t $args
    [ $RC -eq 1 ] && grep -qxF "Error: VURUzidud: own.g.vcf.gz $line: give the output another name" "$W/own$t.err" ||
      fail "own '$args' -t $t: status $RC: $(tail -2 "$W/own$t.err")"
    cmp -s a.g.vcf.gz own.g.vcf.gz || fail "own '$args' -t $t: the input changed"
  done
done <<EOF2
-r ref.fa --algo VURUzidud own.g.vcf.gz a.g.vcf.gz own.g.vcf.gz|is read by this run (VURUzidud); writing it would destroy it
--algo VURUzidud --merge own.g.vcf.gz own.g.vcf.gz|is already an output of this run (VURUzidud); writing it would destroy what this run reads
EOF2
rm -f own.g.vcf.gz
err plain "VURUzidud: Input file plain.vcf.gz is not a gvcf file" "${R[@]}" --algo VURUzidud "$O" a.g.vcf.gz plain.vcf.gz
# A file that opened but does not fit is named for what it is, not as one
# that failed to open.
! grep -qF "VURUzidud: Failed to open some input vcf files" "$LAST" || fail "plain: a false open failure line"
err alien "VURUzidud: contigs in vcf alien.g.vcf.gz are not compatible with the reference" \
  "${R[@]}" --algo VURUzidud "$O" alien.g.vcf.gz
! grep -qF "VURUzidud: Failed to open some input vcf files" "$LAST" || fail "alien: a false open failure line"
err missing "VURUzidud: Failed to open some input vcf files" "${R[@]}" --algo VURUzidud "$O" nothere.g.vcf.gz
err dupname "VURUzidud: Duplicate sample names" "${R[@]}" --algo VURUzidud "$O" a.g.vcf.gz dup.g.vcf.gz
for f in a.g.vcf.gz dup.g.vcf.gz; do
  [ "$(grep -cF "VURUzidud: sample name A in $f is a duplicate" "$LAST")" = 1 ] || fail "dupname line for $f"
done
# The same path twice: one warning, both inputs kept, so their names repeat.
err duppath "VURUzidud: Duplicate sample names" "${R[@]}" --algo VURUzidud "$O" a.g.vcf.gz a.g.vcf.gz
[ "$(grep -cF "Warning: VURUzidud: input file a.g.vcf.gz specified more than once" "$LAST")" = 1 ] ||
  fail "duplicate path warning"

# Sample order: option inputs, then positional ones; multi-sample inputs in
# column order; the same for any thread count, more threads than inputs too
# (under the sanitizers one and eight threads).
TS="1 2 8"
full_form || TS="1 8"
for t in $TS; do
  run order$t -t $t "${R[@]}" --algo VURUzidud "$W/o$t.vcf.gz" m.g.vcf.gz -v b.g.vcf.gz -v a.g.vcf.gz
  ok order$t
  [ "$(samples "$W/o$t.vcf.gz")" = "B,A,M1,M2" ] || fail "order -t $t: $(samples "$W/o$t.vcf.gz")"
  [ -e "$W/o$t.vcf.gz.tbi" ] || fail "order -t $t: no index"
done
cmp -s <(bgzip -dc "$W/o1.vcf.gz" | grep -v '^##Quorvane') <(bgzip -dc "$W/o8.vcf.gz" | grep -v '^##Quorvane') ||
  fail "-t 1 and -t 8 differ"
H=$(bcftools view -h "$W/o8.vcf.gz")
for gone in '##GVCFBlock' '##ALT=<ID=NON_REF' '##INFO=<ID=END' '##FILTER=<ID=LowQual'; do
  ! grep -qF "$gone" <<<"$H" || fail "header keeps $gone"
done
grep -q '^input file size: [0-9]* [0-9]* [0-9]*$' "$W/order8.err" || fail "input file size: $(grep 'input file size' "$W/order8.err")"
[ "$(grep 'input file size' "$W/order8.err" | cut -d' ' -f4-)" = "$(stat -c %s b.g.vcf.gz a.g.vcf.gz m.g.vcf.gz | paste -sd' ')" ] ||
  fail "input file sizes not in input order"

# Many inputs: above 100 the header merge says what it does; the sample order
# is the input order for any thread count, more threads than inputs too.
mkdir -p many
for i in $(seq 0 100); do
  bcftools reheader -s <(echo "n$i") -o "many/n$i.g.vcf.gz" a.g.vcf.gz && tabix -p vcf "many/n$i.g.vcf.gz" || fail "copy $i"
done
want=$(seq 0 100 | sed 's/^/n/' | paste -sd,)
for t in $TS; do
  run many$t -t $t "${R[@]}" --algo VURUzidud "$W/many$t.vcf.gz" many/n{0..100}.g.vcf.gz
  ok many$t
  [ "$(samples "$W/many$t.vcf.gz")" = "$want" ] || fail "many -t $t: sample order"
  grep -qx "Preparing input files" "$W/many$t.err" && grep -qx "Merging input headers" "$W/many$t.err" ||
    fail "many -t $t: no progress lines"
done
run hundred -t 8 "${R[@]}" --algo VURUzidud "$W/hundred.vcf.gz" many/n{0..99}.g.vcf.gz
ok hundred
! grep -q "Preparing input files\|Merging input headers" "$W/hundred.err" || fail "100 inputs: progress lines"

# uniquify_samples keeps both columns of a repeated name.
run uniq -t 8 "${R[@]}" --algo VURUzidud --uniquify_samples "$W/u.vcf.gz" a.g.vcf.gz a.g.vcf.gz
ok uniq
n=$(bcftools query -l "$W/u.vcf.gz" | sort -u | wc -l)
[ "$n" = 2 ] && [ "$(bcftools query -l "$W/u.vcf.gz" | head -1)" = A ] || fail "uniquify: $(samples "$W/u.vcf.gz")"

# The input list from standard input: CRLF lines, a path over 1023
# characters; a "-" elsewhere is a path.
long=$F
while [ ${#long} -le 1100 ]; do long=$long/dddddddddddddddddddddddddddddddddddddddddddddddddd; done
mkdir -p "$long" && cp a.g.vcf.gz a.g.vcf.gz.tbi "$long/"
printf '%s\n%s\r\n' b.g.vcf.gz "$long/a.g.vcf.gz" >"$W/list.txt"
timeout 120 "$DRV" -t 2 "${R[@]}" --algo VURUzidud "$W/s.vcf.gz" - <"$W/list.txt" >"$W/stdin.out" 2>"$W/stdin.err"
RC=$?
ok stdin
[ "$(samples "$W/s.vcf.gz")" = "B,A" ] || fail "stdin list: $(samples "$W/s.vcf.gz")"
err dash "VURUzidud: Failed to open some input vcf files" "${R[@]}" --algo VURUzidud "$O" - a.g.vcf.gz

# Genotyping: alleles merged against the longest REF, each sample's PL
# re-expressed over them (blocks and missing alleles through <NON_REF>); the
# same records for any thread count; bcftools accepts the REF.
for t in 1 8; do
  run geno$t -t $t "${R[@]}" --algo VURUzidud "$W/g$t.vcf.gz" sa.g.vcf.gz sb.g.vcf.gz sc.g.vcf.gz
  ok geno$t
done
got=$(bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%INFO\t[%GT:%PL\t]\n' "$W/g8.vcf.gz" | sed 's/\t$//')
[ "$got" = "$(cat expect.txt)" ] || fail "joint record: $got"
cmp -s <(bcftools view -H "$W/g1.vcf.gz") <(bcftools view -H "$W/g8.vcf.gz") || fail "geno: -t 1 and -t 8 differ"
bcftools norm -f ref.fa -c e -Ou "$W/g8.vcf.gz" >/dev/null 2>"$W/norm.err" || fail "bcftools norm: $(tail -1 "$W/norm.err")"
! bcftools view -H "$W/g8.vcf.gz" | cut -f5 | grep -q '<' || fail "symbolic ALT written"
# Ploidy from each input's first GT: four alleles give five PL values for one
# ALT; a first record without GT leaves the samples diploid.
run ploidy -t 8 "${R[@]}" --algo VURUzidud "$W/p.vcf.gz" sa.g.vcf.gz b.g.vcf.gz m.g.vcf.gz
ok ploidy
got=$(bcftools query -f '[%PL\t]\n' "$W/p.vcf.gz" | awk -F'\t' '{ for (i = 1; i < NF; i++) printf "%d ", split($i, x, ","); print "" }')
[ "$got" = "3 5 1 1 " ] || fail "PL counts per sample: $got"
# Without GT a column has no likelihoods: a no-call of the table's ploidy.
got=$(bcftools query -f '[%GT ]\n' "$W/p.vcf.gz")
[ "$got" = "0/1 0/0/0/0 ./. ./. " ] || fail "GT per sample: $got"
# Edge cases of the merge: spanning deletions kept and dropped, "<*:DEL>", a
# site left with only "*", trimming, AD/SAC/DP remapped, MIN_DP, the allele
# limit by score, a site without depth, reference-only sites.
while IFS=$'\t' read -r name opts inputs query expect; do
  [ "$opts" = - ] && opts=
  # shellcheck disable=SC2086
  run "case_$name" -t 2 "${R[@]}" --algo VURUzidud $opts "$W/c_$name.vcf.gz" $inputs
  ok "case_$name"
  got=$(bcftools query -f "$query\n" "$W/c_$name.vcf.gz" | sed 's/ *$//' | paste -sd'|')
  [ "$got" = "$expect" ] || fail "case $name: got '$got', want '$expect'"
  bcftools norm -f ref.fa -c e -Ou "$W/c_$name.vcf.gz" >/dev/null 2>"$W/c_$name.norm" ||
    fail "case $name: bcftools norm: $(tail -1 "$W/c_$name.norm")"
done <cases.tsv
[ "$(wc -l <cases.tsv)" -ge 7 ] || fail "case table"

# A deletion at 60 reaching across a shard border: "*" at 61 is kept for any
# shard layout, with two --shard runs joined by --merge too, and no position
# is written twice.
SP=(ep.g.vcf.gz eq.g.vcf.gz er.g.vcf.gz)
body() { bcftools view -H "$1" | grep -v '^##Quorvane'; }
for tp in 60 61 1000; do
  run "border$tp" -t 3 --traverse_param $tp "${R[@]}" --algo VURUzidud "$W/b$tp.vcf.gz" "${SP[@]}"
  ok "border$tp"
  cmp -s <(body "$W/c_spankept.vcf.gz") <(body "$W/b$tp.vcf.gz") || fail "border: --traverse_param $tp differs"
  [ -z "$(bcftools view -H "$W/b$tp.vcf.gz" | cut -f1,2 | uniq -d)" ] || fail "border $tp: repeated positions"
done
for cut in 60 61; do
  run "sh1_$cut" -t 2 --shard "chr1:1-$cut" "${R[@]}" --algo VURUzidud "$W/sh1.vcf.gz" "${SP[@]}"
  ok "sh1_$cut"
  run "sh2_$cut" -t 2 --shard "chr1:$((cut + 1))-300" "${R[@]}" --algo VURUzidud "$W/sh2.vcf.gz" "${SP[@]}"
  ok "sh2_$cut"
  run "shm_$cut" --algo VURUzidud --merge "$W/shm$cut.vcf.gz" "$W/sh1.vcf.gz" "$W/sh2.vcf.gz"
  ok "shm_$cut"
  cmp -s <(body "$W/c_spankept.vcf.gz") <(body "$W/shm$cut.vcf.gz") || fail "border: shards cut after $cut differ"
done

# A PL list of the wrong length stops the run, naming file and position.
WANT=255 err badpl "VURUzidud: wrong number of PL values in bad.g.vcf.gz at chr1:10" "${R[@]}" --algo VURUzidud "$O" sa.g.vcf.gz bad.g.vcf.gz
for k in AD SAC; do
  f=bad$(tr A-Z a-z <<<"$k").g.vcf.gz
  WANT=255 err "bad$k" "VURUzidud: wrong number of $k values in $f at chr1:10" "${R[@]}" --algo VURUzidud "$O" sa.g.vcf.gz "$f"
done

# GVCFs with real reference blocks from the test caller, one per sample:
# every record has both samples and no symbolic ALT; bodies are the same
# for any thread count and shard size; each sample's own calls keep their
# genotype in the joint VCF.
DT=${QV_DRIVER_TEST:?}
T=${QV_TESTDATA:?}
for k in 1 2; do
  bam=$T/reads.bam
  [ $k = 2 ] && bam=$T/reads2.bam
  timeout 120 "$DT" -t 4 -r "$T/ref.fa" -i "$bam" --algo TestVariantCaller "$W/r$k.g.vcf.gz" --emit_mode gvcf \
    >/dev/null 2>"$W/r$k.err" || fail "test caller gvcf $k: $(tail -1 "$W/r$k.err")"
done
RT=(-r "$T/ref.fa")
run real1 -t 1 "${RT[@]}" --algo VURUzidud "$W/j1.vcf.gz" "$W/r1.g.vcf.gz" "$W/r2.g.vcf.gz"
ok real1
# Under the sanitizers 50-kb shards: 57 borders instead of 563, each of them
# a reopening of both inputs that costs far more there.
TP=5000
full_form || TP=50000
run real8 -t 8 --traverse_param $TP "${RT[@]}" --algo VURUzidud "$W/j8.vcf.gz" -v "$W/r1.g.vcf.gz" "$W/r2.g.vcf.gz"
ok real8
cmp -s <(bcftools view -H "$W/j1.vcf.gz") <(bcftools view -H "$W/j8.vcf.gz") || fail "real: -t 1 and sharded -t 8 differ"
n=$(bcftools view -H "$W/j1.vcf.gz" | wc -l)
[ "$n" -gt 100 ] || fail "real: only $n records"
bcftools view -H "$W/j1.vcf.gz" | awk -F'\t' 'NF != 11 || $5 ~ /</ { bad++ } END { exit bad > 0 }' ||
  fail "real: records with a symbolic ALT or a missing sample column"
[ -z "$(bcftools view -H "$W/j1.vcf.gz" | cut -f1,2 | uniq -d)" ] || fail "real: repeated positions"
bcftools norm -f "$T/ref.fa" -c e -Ou "$W/j1.vcf.gz" >/dev/null 2>"$W/norm2.err" || fail "real norm: $(tail -1 "$W/norm2.err")"
for k in 1 2; do
  s=$(bcftools query -l "$W/r$k.g.vcf.gz")
  agree=$(join <(bcftools query -i 'ALT!="<NON_REF>"' -f '%POS\t%REF\t[%GT]\n' "$W/r$k.g.vcf.gz" | sort -k1,1) \
    <(bcftools query -s "$s" -f '%POS\t%REF\t[%GT]\n' "$W/j1.vcf.gz" | sort -k1,1) |
    awk '{ n++; if ($2 == $4 && $3 == $5) a++ } END { print (n > 0 && a >= 0.99 * n) ? "yes" : "no " a "/" n }')
  [ "$agree" = yes ] || fail "real: sample $s calls kept: $agree"
done

finish
