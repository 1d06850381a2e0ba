#!/usr/bin/env bash
# The haplotype caller's GVCF output end to end on the quick calling set:
# header, validity under bcftools, every base stated once (whole contigs,
# intervals, small shards, sharded runs merged), identical bodies across
# threads and shard layouts, confidence against the planted truth, ploidy 3
# blocks, a stretch without usable reads, cohort tools reading the output
# (bcftools merge --gvcf, the joint genotyper), and the inactive stretches
# stated in pieces of at most max_region_size (tests/e2e/gvcf_check.py).
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/calling-quick
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
CHECK="$PY $HERE/gvcf_check.py"
. "$HERE/e2e_lib.sh"
e2e_init hap_gvcf "$DRV"
unset QUORVANE_TMPDIR dbgloc
W=$WORK
A=Zizudavovu
R=(-r "$Q/ref.fa")
I=(-i "$Q/s1.bam")
WHOLE="chr1:1-225000 chr2:1-75000"
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }
body() { bcftools view -H "$1" 2>/dev/null; }
tile() {
  local f=$1
  shift
  # shellcheck disable=SC2086
  $CHECK tile "$f" "$@" --nonref 2>"$f.tile" || fail "tiling of $(basename "$f"): $(head -3 "$f.tile")"
}
# gvcf NAME DRIVER_ARGS... [-- ALGO_ARGS...]
gvcf() {
  local name=$1 d=() a=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do d+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  a=("$@")
  run "$name" "${d[@]}" --algo $A --emit_mode gvcf "${a[@]}" "$W/$name.g.vcf.gz"
  ok "$name"
}

# 1. Header and validity.
gvcf g8 -t 8 "${R[@]}" "${I[@]}"
G=$W/g8.g.vcf.gz
bcftools view -h "$G" >"$W/g.h"
grep -q '^##ALT=<ID=NON_REF,' "$W/g.h" || fail "no NON_REF ALT line"
grep -q '^##INFO=<ID=END,' "$W/g.h" || fail "no END INFO line"
grep -q '^##FORMAT=<ID=PGT,' "$W/g.h" && grep -q '^##FORMAT=<ID=PID,' "$W/g.h" || fail "no PGT/PID lines"
[ "$(grep -c '^##GVCFBlock' "$W/g.h")" = 65 ] || fail "GVCFBlock lines: $(grep -c '^##GVCFBlock' "$W/g.h")"
[ "$(grep '^##GVCFBlock' "$W/g.h" | head -1)" = "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)" ] ||
  fail "first band: $(grep '^##GVCFBlock' "$W/g.h" | head -1)"
[ "$(grep '^##GVCFBlock' "$W/g.h" | tail -1)" = "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)" ] ||
  fail "last band: $(grep '^##GVCFBlock' "$W/g.h" | tail -1)"
bcftools view "$G" >/dev/null 2>&1 || fail "bcftools view"
bcftools norm -f "$Q/ref.fa" -c e "$G" -Ou -o /dev/null 2>"$W/norm.err" || fail "block REF bases: $(head -2 "$W/norm.err")"
[ -s "$G.tbi" ] || fail "no index"
[ "$(body "$G" | awk '$5 != "<NON_REF>"' | wc -l)" -gt 300 ] || fail "too few variant records"

# 2. Every base stated once, and the same body whatever the threads or
# shard layout.
tile "$G" $WHOLE
if full_form; then
gvcf g1 -t 1 "${R[@]}" "${I[@]}"
body "$W/g1.g.vcf.gz" | cmp -s - <(body "$G") || fail "-t 1 and -t 8 bodies differ"
gvcf tp -t 8 "${R[@]}" "${I[@]}" --traverse_param 50000
tile "$W/tp.g.vcf.gz" $WHOLE
body "$W/tp.g.vcf.gz" | cmp -s - <(body "$G") || fail "50-kb shards change the body"
fi
gvcf iv -t 8 "${R[@]}" "${I[@]}" --interval chr1:10001-60000,chr2:1001-5000
tile "$W/iv.g.vcf.gz" chr1:10001-60000 chr2:1001-5000
body "$W/iv.g.vcf.gz" | awk '$1 == "chr1" && ($2 < 10001 || $2 > 60000) || $1 == "chr2" && ($2 < 1001 || $2 > 5000)' |
  grep -q . && fail "records outside the intervals"
parts=()
i=0
for s in chr1:1-100000 chr1:100001-200000 chr1:200001-225000,chr2; do
  i=$((i + 1))
  gvcf "s$i" -t 4 "${R[@]}" "${I[@]}" --shard "$s"
  parts+=("$W/s$i.g.vcf.gz")
done
zgrep -q '^#FGQB' "$W/s1.g.vcf.gz" || fail "no #FGQB line in a partial GVCF"
run m --algo $A --merge "$W/m.g.vcf.gz" "${parts[@]}"
ok m
tile "$W/m.g.vcf.gz" $WHOLE
body "$W/m.g.vcf.gz" | cmp -s - <(body "$G") || fail "merged shards differ from one run"

# The sanitizer build runs the ploidy-3 and joint-genotyping checks on chr2
# (every path, a quarter of the genome).
WIN=() P3=$WHOLE
if ! full_form; then WIN=(--interval chr2) P3=chr2:1-75000; fi

# 3. Confidence against the planted truth (left-aligned like the calls).
run v -t 8 "${R[@]}" "${I[@]}" "${WIN[@]}" --algo $A "$W/v.vcf.gz"
ok v
if full_form; then
bcftools norm -f "$Q/ref.fa" -m -any "$Q/truth_s1.vcf.gz" -Oz -o "$W/truth.vcf.gz" 2>/dev/null
bcftools norm -f "$Q/ref.fa" -a -m -any "$W/v.vcf.gz" -Oz -o "$W/vn.vcf.gz" 2>/dev/null
bcftools norm -f "$Q/ref.fa" -a -m -any "$G" -Oz -o "$W/gn.vcf.gz" 2>/dev/null
$CHECK confidence "$G" "$W/truth.vcf.gz" "$Q/callable_s1.bed" "$W/gn.vcf.gz" "$W/vn.vcf.gz" >"$W/conf.txt" 2>&1 ||
  fail "confidence: $(grep -v '^\[' "$W/conf.txt" | tail -3)"
fi

# 4. Ploidy 3: ploidy-3 genotypes and four PL values in every block.
gvcf p3 -t 8 "${R[@]}" "${I[@]}" "${WIN[@]}" -- --ploidy 3
# shellcheck disable=SC2086
tile "$W/p3.g.vcf.gz" $P3
bcftools query -f '%ALT[\t%GT\t%PL]\n' "$W/p3.g.vcf.gz" >"$W/p3.txt"
awk -F'\t' '$1 == "<NON_REF>" && ($2 != "0/0/0" || split($3, a, ",") != 4) { print; exit 1 }' "$W/p3.txt" >"$W/p3.bad" ||
  fail "ploidy-3 block: $(cat "$W/p3.bad")"
awk -F'\t' '$1 != "<NON_REF>" && $2 !~ /^[0-9]\/[0-9]\/[0-9]$/' "$W/p3.txt" | grep -q . && fail "ploidy-3 GT"

# 5. Cohort tools read the output: bcftools merge of two samples, and the
# joint genotyper giving the variant-mode calls.
bcftools reheader -s <(echo s2) -o "$W/s2.g.vcf.gz" "$G" && tabix -f -p vcf "$W/s2.g.vcf.gz"
bcftools merge --gvcf "$Q/ref.fa" "$G" "$W/s2.g.vcf.gz" -Oz -o "$W/merged.vcf.gz" 2>"$W/merge.err" || fail "bcftools merge --gvcf: $(head -2 "$W/merge.err")"
[ -n "$(bcftools view -H "$W/merged.vcf.gz" 2>/dev/null | head -1)" ] || fail "bcftools merge output empty"
run j -t 8 "${R[@]}" "${WIN[@]}" --algo VURUzidud -v "$G" "$W/j.vcf.gz"
ok j
sites() { bcftools query -f '%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n' "$1"; }
sites "$W/j.vcf.gz" | cmp -s - <(sites "$W/v.vcf.gz") || fail "joint genotyping of the GVCF differs from variant mode"

# 6. A stretch whose reads all have MAPQ 10: blocks only, without depth.
$PY "$HERE/hap_gvcf_fixture.py" "$Q/s1.bam" "$W/mq.bam" chr1:150001-152000 || fail "MAPQ fixture"
gvcf mq -t 8 "${R[@]}" -i "$W/mq.bam" --interval chr1:140001-160000
tile "$W/mq.g.vcf.gz" chr1:140001-160000
bcftools query -r chr1:150001-152000 -f '%POS\t%ALT[\t%DP]\n' "$W/mq.g.vcf.gz" >"$W/mq.txt"
[ -s "$W/mq.txt" ] || fail "MAPQ stretch not stated"
awk -F'\t' '$1 >= 150001 && ($2 != "<NON_REF>" || $3 != 0)' "$W/mq.txt" | grep -q . &&
  fail "MAPQ stretch: $(awk -F'\t' '$1 >= 150001 && ($2 != "<NON_REF>" || $3 != 0)' "$W/mq.txt" | head -2)"

# 7. Without active regions the traversal is stated in contiguous inactive
# pieces of at most max_region_size, traced under dbgloc.
F=$W/fx
$PY "$HERE/hap_scan_fixture.py" "$F" || fail "scan fixture"
dbgloc='*' e2e_run fxr -t 1 -r "$F/ref.fa" -i "$F/ref.bam" --algo $A --emit_mode gvcf "$W/fx.g.vcf.gz"
ok fxr
len=$(cut -f2 "$F/ref.fa.fai" | head -1)
tile "$W/fx.g.vcf.gz" "$(cut -f1 "$F/ref.fa.fai" | head -1):1-$len"
grep '^@' "$W/fxr.err" | sed 's/^@[^:]*:\([0-9]*\)-\([0-9]*\) .*/\1 \2/' |
  awk -v len="$len" '{ if ($1 != e + 1 || $2 - $1 + 1 > 300) bad = 1; e = $2 }
       END { exit bad || e != len }' || fail "inactive pieces: $(grep '^@' "$W/fxr.err" | head -3)"
# The first piece reads from the contig start, not 100 bases before it.
[ "$(grep -m1 '^@' "$W/fxr.err")" = "@c:1-300 c:1-400" ] || fail "first piece: $(grep -m1 '^@' "$W/fxr.err")"
# A region whose assembly yields no haplotype (the soft-clip fixture) is
# stated by blocks over its whole span.
dbgloc='*' e2e_run fxc -t 1 -r "$F/ref.fa" -i "$F/clip.bam" --algo $A --emit_mode gvcf "$W/fxc.g.vcf.gz"
ok fxc
grep -q '^assemble_region: 1 calls' "$W/fxc.err" || fail "clip fixture: no assembled region"
grep -q '^#' "$W/fxc.err" && fail "clip fixture: haplotypes found"
tile "$W/fxc.g.vcf.gz" "c:1-$len"
body "$W/fxc.g.vcf.gz" | awk '$5 != "<NON_REF>"' | grep -q . && fail "clip fixture: a variant record"
finish
