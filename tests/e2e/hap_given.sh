#!/usr/bin/env bash
# The haplotype caller with given alleles on the quick calling set: a record
# at given PASS sites only, the decoys written as 0/0 LowQual and never PASS,
# the genotypes of the true given sites, and, with --emit_mode all, a site
# given without alternate written with ALT and QUAL ".".
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/calling-quick
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init hap_given "$DRV"
unset QUORVANE_TMPDIR dbgloc
W=$WORK
A=Zizudavovu
RI=(-r "$Q/ref.fa" -i "$Q/s1.bam")
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }
body() { bcftools view -H "$1"; }

for t in 1 8; do
  run g$t -t $t "${RI[@]}" --algo $A --given "$Q/given.vcf.gz" "$W/g$t.vcf.gz"
  ok g$t
done
cmp -s <(body "$W/g1.vcf.gz") <(body "$W/g8.vcf.gz") || fail "given calls differ between -t 1 and -t 8"
G=$W/g8.vcf.gz
bcftools view "$G" >/dev/null 2>"$W/bv.err" && [ ! -s "$W/bv.err" ] || fail "bcftools view: $(head -2 "$W/bv.err")"
zcat "$Q/given.vcf.gz" | awk '!/^#/ && ($7 == "PASS" || $7 == ".") { print $1 ":" $2 }' | sort >"$W/sites"
body "$G" | awk '{ print $1 ":" $2 }' | sort >"$W/pos"
[ -s "$W/pos" ] || fail "no records"
extra=$(comm -13 "$W/sites" "$W/pos" | head -3)
[ -z "$extra" ] || fail "records off the given sites: $extra"
[ "$(uniq -d "$W/pos" | wc -l)" -eq 0 ] || fail "a site written twice"
# Given sites that are not in the truth (decoys): 0/0 and LowQual.
zcat "$Q/truth_s1.vcf.gz" | awk '!/^#/ { print $1 ":" $2 }' | sort >"$W/truth"
bcftools query -f '%CHROM:%POS\t%FILTER\t[%GT]\n' "$G" | sort >"$W/calls"
join -v1 "$W/calls" "$W/truth" | awk '$2 != "LowQual" || $3 != "0/0"' >"$W/decoys"
[ ! -s "$W/decoys" ] || fail "decoys called: $(head -2 "$W/decoys")"
[ "$(join -v1 "$W/calls" "$W/truth" | wc -l)" -gt 0 ] || fail "no decoy written"
# Genotypes at the true given sites (the truth is phased).
bcftools query -f '%CHROM:%POS\t[%GT]\n' "$Q/truth_s1.vcf.gz" | tr '|' '/' | sed 's#1/0#0/1#' | sort >"$W/tgt"
join "$W/calls" "$W/tgt" | awk '{ n++; if ($3 == $4) ok++ } END { if (n < 50 || ok < 0.99 * n) { print ok "/" n; exit 1 } }' \
  >"$W/conc" || fail "genotype concordance $(cat "$W/conc")"

# Sites given without alternate.
bgzip -c "$QV_SRC/tests/data/hap_caller/given_noalt.vcf" >"$W/noalt.vcf.gz" && tabix -p vcf "$W/noalt.vcf.gz"
run all -t 8 "${RI[@]}" --algo $A --given "$W/noalt.vcf.gz" --emit_mode all "$W/a.vcf.gz"
ok all
got=$(body "$W/a.vcf.gz" | cut -f1,2,4-6 | paste -sd' ')
[ "$got" = "$(printf 'chr1\t773\tT\t.\t. chr1\t5582\tC\tA\t639.77 chr1\t9000\tA\t.\t.')" ] || fail "emit all: $got"
# Every read over the given site counts: the AD of chr1:5582 is the pileup's.
want=$(samtools mpileup -Q0 -r chr1:5582-5582 -f "$Q/ref.fa" "$Q/s1.bam" 2>/dev/null |
  awk '{ b = toupper($5); print gsub(/[.,]/, "", b) "," gsub(/A/, "", b) }')
got=$(bcftools query -r chr1:5582 -f '[%AD]' "$W/a.vcf.gz")
[ "$got" = "$want" ] || fail "AD at chr1:5582: $got, the reads show $want"
run var -t 8 "${RI[@]}" --algo $A --given "$W/noalt.vcf.gz" "$W/v.vcf.gz"
ok var
[ "$(body "$W/v.vcf.gz" | cut -f2 | paste -sd' ')" = "5582" ] || fail "variant mode wrote a site without alternate"
finish
