#!/usr/bin/env bash
# The second haplotype caller end to end on the quick calling set: usage,
# the variant-type choice (snp and indel runs split the default run, an
# unknown word calls nothing, bnd adds the breakend header lines), phasing
# in variant mode, single breakends on a generated insertion, the
# chimeric-read filter, and thread-count independence.
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/calling-quick
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init velkaris "$DRV"
unset QUORVANE_TMPDIR dbgloc
W=$WORK
A=Velkaris
IN=(-r "$Q/ref.fa" -i "$Q/s1.bam")
# The sanitizer build calls chr2 only: every option path, a quarter of the
# genome.
full_form || IN+=(--interval chr2)
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }
body() { bcftools view -H "$1" 2>/dev/null; }
call() { # NAME THREADS [options...]: $W/NAME.vcf.gz
  local name=$1 t=$2
  shift 2
  run "$name" -t "$t" "${IN[@]}" --algo $A "$@" "$W/$name.vcf.gz"
  ok "$name"
}

# Usage: the fixed lines, then the sixteen visible options in table order.
run help --help --algo $A
printf '%s\n' "Usage for $A:" "  driver -i input.bam -r reference.fasta [driver_options] \\" \
  "         --algo $A [algo_options] output.vcf[.gz]" "" "Options for $A:" |
  cmp -s - <(head -5 "$W/help.err") || fail "usage lines: $(head -5 "$W/help.err")"
opts=$(sed -n "/^Options for $A:/,\$p" "$W/help.err" | grep -o -- '--[a-z_]*' | paste -sd' ')
[ "$opts" = "--annotation --dbsnp --var_type --call_conf --emit_conf --emit_mode --filter_chimeric_reads --given --gq_bands --min_base_qual --pcr_indel_model --phasing --ploidy --prune_factor --trim_adaptor --trim_soft_clip" ] ||
  fail "options listed: $opts"

# Phasing needs a diploid sample in every emit mode, at any thread count.
THREADS="1 8"
full_form || THREADS=8
for t in $THREADS; do
  rm -f "$W/e.vcf.gz"
  run ph$t -t $t "${IN[@]}" --algo $A --phasing 1 --ploidy 1 "$W/e.vcf.gz"
  [ $RC -eq 1 ] || fail "phasing with ploidy 1 -t $t: status $RC"
  grep -qF "$A: phasing is only support for diploid samples" "$W/ph$t.err" || fail "phasing message -t $t"
  [ ! -e "$W/e.vcf.gz" ] || fail "phasing -t $t left an output"
done

# The default run: valid VCF, the reference agrees, phased hets in variant
# mode, the same body at one and eight threads.
call d1 1
body "$W/d1.vcf.gz" >"$W/d1.body"
[ -s "$W/d1.body" ] || fail "default run wrote no record"
if full_form; then
  call d8 8
  cmp -s "$W/d1.body" <(body "$W/d8.vcf.gz") || fail "bodies differ between -t 1 and -t 8"
fi
bcftools norm -c e -f "$Q/ref.fa" -Ou -o /dev/null "$W/d1.vcf.gz" 2>"$W/norm.err" || fail "bcftools norm: $(tail -1 "$W/norm.err")"
bcftools view -h "$W/d1.vcf.gz" >"$W/d1.h"
grep -q '^##FORMAT=<ID=PGT,' "$W/d1.h" && grep -q '^##FORMAT=<ID=PID,' "$W/d1.h" || fail "no PGT/PID header in variant mode"
grep -q 'SVTYPE\|BNDHAP' "$W/d1.h" && fail "breakend lines without bnd"
n=$(bcftools query -f '[%PID]\n' "$W/d1.vcf.gz" | grep -vc '^\.$')
[ "$n" -ge 2 ] || fail "only $n phased records"
if full_form; then
  call p0 3 --phasing 0
  bcftools view -h "$W/p0.vcf.gz" | grep -q 'ID=PGT,\|ID=PID,' && fail "PGT/PID header with --phasing 0"
  body "$W/p0.vcf.gz" | grep -q 'PGT\|PID' && fail "PGT/PID values with --phasing 0"
fi

# Variant types: snp and indel runs are the split of the default run; case
# and order do not matter; an unknown word leaves nothing to call.
sites() { body "$1" | cut -f1-5 | sort; }
call snp 3 --var_type snp
call ind 3 --var_type indel
call both 3 --var_type Indel,SNP
call sv 3 --var_type sv
call bnd 3 --var_type bnd
[ "$(bcftools view -H -v indels,mnps,other "$W/snp.vcf.gz" | wc -l)" = 0 ] || fail "non-SNP records with var_type snp"
[ "$(bcftools view -H -v snps,mnps "$W/ind.vcf.gz" | wc -l)" = 0 ] || fail "SNP records with var_type indel"
[ -s "$W/snp.vcf.gz" ] && [ "$(body "$W/snp.vcf.gz" | wc -l)" -gt 0 ] || fail "no SNP called"
[ "$(body "$W/ind.vcf.gz" | wc -l)" -gt 0 ] || fail "no indel called"
cmp -s <(sites "$W/d1.vcf.gz") <(sort <(sites "$W/snp.vcf.gz") <(sites "$W/ind.vcf.gz")) ||
  fail "snp and indel runs are not the split of the default run"
# The phasing of a record depends on the other calls of its region, so the
# split is compared on sites; the both-types run must match in full.
cmp -s "$W/d1.body" <(body "$W/both.vcf.gz") || fail "var_type Indel,SNP differs from the default"
[ "$(body "$W/sv.vcf.gz" | wc -l)" = 0 ] || fail "records with var_type sv"
bcftools view -h "$W/sv.vcf.gz" | grep -q 'SVTYPE\|BNDHAP' && fail "breakend lines with var_type sv"
bcftools view -h "$W/bnd.vcf.gz" >"$W/bnd.h"
grep -qxF '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">' "$W/bnd.h" || fail "SVTYPE line"
grep -qxF '##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Aligned part of the breakend haplotype">' "$W/bnd.h" ||
  fail "BNDHAP line"

# Accepted without effect: adaptor trimming and a negative assembly quality
# floor (the latter only has to run).
if full_form; then
  call ta 3 --trim_adaptor
  cmp -s "$W/d1.body" <(body "$W/ta.vcf.gz") || fail "trim_adaptor changed the output"
  call mq 3 --min_base_qual_as -5
fi

# Breakends: a donor with a 300-base piece of chr2 inserted into chr1 after
# position 110000, reads of a 20-kb window aligned to the unchanged
# reference. Both junctions and both ends of the piece get a breakend ALT
# with its BNDHAP value; other records carry neither SVTYPE nor BNDHAP.
/usr/bin/python3 - "$Q/ref.fa" "$W/donor.fa" <<'PY'
import sys, pysam
fa = pysam.FastaFile(sys.argv[1])
c1 = fa.fetch("chr1")
donor = c1[100000:110000] + fa.fetch("chr2")[30000:30300] + c1[110000:120000]
with open(sys.argv[2], "w") as out:
    out.write(">donor\n" + "\n".join(donor[i:i + 60] for i in range(0, len(donor), 60)) + "\n")
PY
(cd "$W" && dwgsim -o 1 -z 7 -N 2000 -1 150 -2 150 -d 400 -s 40 -e 0.002 -E 0.002 -r 0 -y 0 donor.fa sim >/dev/null 2>&1) &&
  bwa mem -t 2 -v 1 -R '@RG\tID:b\tSM:b' "$Q/ref.fa" "$W/sim.bwa.read1.fastq.gz" "$W/sim.bwa.read2.fastq.gz" 2>/dev/null |
  samtools sort -o "$W/bnd.bam" - 2>/dev/null && samtools index "$W/bnd.bam" || fail "breakend fixture"
IN=(-r "$Q/ref.fa" -i "$W/bnd.bam")
call b1 1 --var_type snp,indel,bnd
bcftools view "$W/b1.vcf.gz" >/dev/null 2>&1 || fail "bcftools cannot read the breakend output"
bcftools query -f '%CHROM\t%POS\t%ALT\t%INFO/SVTYPE\t%INFO/BNDHAP\n' "$W/b1.vcf.gz" >"$W/b1.tsv"
/usr/bin/python3 - "$W/b1.tsv" <<'PY' || fail "breakend records: $(cat "$W/b1.tsv")"
import re, sys
junctions = [("chr1", 110000), ("chr1", 110001), ("chr2", 30001), ("chr2", 30300)]
near = set()
ok = True
for line in open(sys.argv[1]):
    chrom, pos, alt, svtype, bndhap = line.rstrip("\n").split("\t")
    alts = alt.split(",")
    bnd = [bool(re.fullmatch(r"[ACGT]+\.|\.[ACGT]+", a)) for a in alts]
    if not any(bnd):
        if svtype != "." or bndhap != ".":
            print("SVTYPE or BNDHAP without a breakend:", line, file=sys.stderr); ok = False
        continue
    values = bndhap.split(",")
    if svtype != "BND" or len(values) != len(alts):
        print("bad breakend INFO:", line, file=sys.stderr); ok = False
        continue
    for b, v in zip(bnd, values):
        if not re.fullmatch(r"([ACGTN]+\|([0-9]+[MIDNSHP=XB])+)?", v) or (b and not v):
            print("bad BNDHAP value:", v, file=sys.stderr); ok = False
    for j in junctions:
        if chrom == j[0] and abs(int(pos) - j[1]) <= 5:
            near.add(j)
if len(near) != len(junctions):
    print("junctions without a breakend:", set(junctions) - near, file=sys.stderr); ok = False
sys.exit(0 if ok else 1)
PY
# GVCF mode: a breakend record's BNDHAP holds one value per ALT but the last,
# <NON_REF>, which stands for no haplotype; bcftools splits such a record
# into one record per ALT, each breakend keeping its value.
run bg -t 3 "${IN[@]}" --interval chr1:109901-110100 --algo $A --var_type snp,indel,bnd --emit_mode gvcf "$W/bg.vcf.gz"
ok bg
bcftools view -H -i 'INFO/SVTYPE="BND"' "$W/bg.vcf.gz" | cut -f5,8 >"$W/bg.tsv"
[ -s "$W/bg.tsv" ] || fail "no breakend record in GVCF mode"
awk -F'\t' '{n = split($1, a, ","); m = 0
  if (match($2, /(^|;)BNDHAP=[^;]*/)) m = split(substr($2, RSTART, RLENGTH), v, ",")
  if (a[n] != "<NON_REF>" || m != n - 1) print}' "$W/bg.tsv" | grep -q . &&
  fail "GVCF breakend records: $(head -3 "$W/bg.tsv")"
bcftools norm -m- -Ov -o "$W/bg.split.vcf" "$W/bg.vcf.gz" 2>"$W/bg.norm.err" || fail "bcftools norm -m-: $(tail -1 "$W/bg.norm.err")"
grep -q 'Could not\|Error' "$W/bg.norm.err" && fail "bcftools norm -m-: $(head -1 "$W/bg.norm.err")"
bcftools query -i 'INFO/SVTYPE="BND"' -f '%ALT\t%INFO/BNDHAP\n' "$W/bg.split.vcf" >"$W/bg.split.tsv"
awk -F'\t' '$1 ~ /^[ACGT]+\.$|^\.[ACGT]+$/ {b++; if ($2 !~ /\|/) bad++} END {exit !(b > 0 && bad == 0)}' \
  "$W/bg.split.tsv" || fail "split breakend records: $(head -3 "$W/bg.split.tsv")"
if full_form; then
  call b8 8 --var_type snp,indel,bnd
  cmp -s <(body "$W/b1.vcf.gz") <(body "$W/b8.vcf.gz") || fail "breakend bodies differ between -t 1 and -t 8"
  call b0 3
  body "$W/b0.vcf.gz" | cut -f5 | grep -q '\.' && fail "a breakend ALT without bnd in var_type"
fi

# Chimeric reads: every other read over chr1:3600-3900 gets its mate moved to
# chr2. By default they count in DP there; the filter leaves them out of the
# calls and of the GVCF reference blocks.
/usr/bin/python3 - "$Q/s1.bam" "$W/chim.bam" <<'PY'
import sys, pysam
src = pysam.AlignmentFile(sys.argv[1])
out = pysam.AlignmentFile(sys.argv[2], "wb", template=src)
n = 0
for r in src:
    if r.reference_name == "chr1" and r.is_paired and not r.mate_is_unmapped and \
            r.reference_start < 3900 and r.reference_end and r.reference_end > 3600:
        n += 1
        if n % 2 == 0:
            r.next_reference_id = 1
            r.next_reference_start = 1000
            r.is_proper_pair = False
            r.template_length = 0
    out.write(r)
out.close()
PY
samtools index "$W/chim.bam"
IN=(-r "$Q/ref.fa" -i "$W/chim.bam")
full_form || IN+=(--interval chr1:1-20000)
dp() { bcftools query -r chr1:3600-3900 -f '[%DP]\n' "$1" | awk '{s += $1} END {print s + 0}'; }
call c0 3
call c1 3 --filter_chimeric_reads
a=$(dp "$W/c0.vcf.gz") b=$(dp "$W/c1.vcf.gz")
[ "$a" -gt 0 ] && [ "$b" -lt "$a" ] || fail "DP near the chimeric reads: $a by default, $b filtered"
! full_form || [ "$(dp "$W/d1.vcf.gz")" = "$a" ] ||
  fail "chimeric reads did not count by default: $a against $(dp "$W/d1.vcf.gz")"
call g0 3 --emit_mode gvcf
call g1 3 --emit_mode gvcf --filter_chimeric_reads
bcftools view -h "$W/g0.vcf.gz" | grep -q '^##FORMAT=<ID=PGT,' || fail "no PGT in GVCF mode"
gdp() { bcftools query -r chr1:3600-3900 -i 'ALT="<NON_REF>"' -f '[%MIN_DP]\n' "$1" | awk '{s += $1} END {print s + 0}'; }
a=$(gdp "$W/g0.vcf.gz") b=$(gdp "$W/g1.vcf.gz")
[ "$a" -gt 0 ] && [ "$b" -lt "$a" ] || fail "block MIN_DP near the chimeric reads: $a by default, $b filtered"
finish
