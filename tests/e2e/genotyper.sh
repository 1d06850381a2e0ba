#!/usr/bin/env bash
# The pileup genotyper end to end: usage and option errors, validity of its
# VCF by bcftools, thread-count and shard independence, emit modes, given
# alleles, ploidies, and the indel and deletion rules on small synthetic
# inputs (tests/e2e/genotyper_fixture.py), whose expected values the fixture
# script works out on its own.
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/calling-quick
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init genotyper "$DRV"
unset QUORVANE_TMPDIR
W=$WORK
F=$W/fx
mkdir -p "$F"
$PY "$HERE/genotyper_fixture.py" "$F" || { fail "fixture"; finish; }
expect() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print }' "$F/expect.txt"; }
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(grep -iv '^[a-z_ ]*:.*calls\|^overall' "$W/$1.err" | tail -2)"; }
body() { bgzip -dc "$1" | grep -v '^##QuorvaneCommandLine'; }
recs() { bgzip -dc "$1" | grep -v '^#'; }
# site FILE: "POS REF ALT" of every record.
sites() { recs "$1" | cut -f2,4,5 | tr '\t' ' '; }

# Usage.
run help --help --algo Genotyper
head -3 "$W/help.err" >"$W/help.top"
printf '%s\n' "Usage for Genotyper:" "  driver -i input.bam -r reference.fasta [driver_options] \\" \
  "         --algo Genotyper [algo_options] output.vcf[.gz]" | cmp -s - "$W/help.top" || fail "usage lines: $(cat "$W/help.top")"
opts=$(sed -n '/^Options for Genotyper:/,$p' "$W/help.err" | grep -o -- '--[a-z_]*' | paste -sd' ')
[ "$opts" = "--annotation --dbsnp --var_type --call_conf --emit_conf --emit_mode --min_base_qual --ploidy --given" ] ||
  fail "options listed: $opts"

# Option and set-up errors: status 1, the message, no output.
cd "$F" || exit 1
R=(-r ref.fa)
I=(-i givenreads.bam)
err() {
  local name=$1 msg=$2
  shift 2
  rm -f "$W/e.vcf.gz"
  run "$name" "$@"
  [ $RC -eq 1 ] || fail "$name: status $RC"
  grep -qF -- "$msg" "$W/$name.err" || fail "$name: no '$msg' in: $(tail -2 "$W/$name.err")"
  [ ! -e "$W/e.vcf.gz" ] || fail "$name: left an output"
}
O=$W/e.vcf.gz
err ploidy0 "Genotyper: invalid ploidy 0" "${R[@]}" "${I[@]}" --algo Genotyper --ploidy 0 "$O"
err mbq256 "Genotyper: invalid min_base_qual 256" "${R[@]}" "${I[@]}" --algo Genotyper --min_base_qual 256 "$O"
err mbqneg "Genotyper: invalid min_base_qual -1" "${R[@]}" "${I[@]}" --algo Genotyper --min_base_qual -1 "$O"
err gvcf "Genotyper: unknown emit mode gvcf" "${R[@]}" "${I[@]}" --algo Genotyper --emit_mode gvcf "$O"
err vt4 "Genotyper: invalid variant type" "${R[@]}" "${I[@]}" --algo Genotyper --var_type 4 "$O"
err vt4noref "Genotyper: missing reference" "${I[@]}" --algo Genotyper --var_type 4 "$O"
err none "Genotyper: missing reference and bam input" --algo Genotyper "$O"
err noin "Genotyper: missing bam input" "${R[@]}" --algo Genotyper "$O"
err noout "Genotyper: missing output file" "${R[@]}" "${I[@]}" --algo Genotyper
err twoout "Genotyper: extra argument after output" "${R[@]}" "${I[@]}" --algo Genotyper "$O" "$W/f.vcf.gz"
err mergeref "Genotyper: --merge must not have input reference or bam files" "${R[@]}" --algo Genotyper --merge "$O" x.vcf.gz
err mergenone "Genotyper: no partial files for merge" --algo Genotyper --merge "$O"
err badlen "Genotyper: contigs in vcf bad.vcf.gz are not compatible with the reference" "${R[@]}" "${I[@]}" \
  --algo Genotyper --given bad.vcf.gz "$O"
err foo "Genotyper: unknown option" "${R[@]}" "${I[@]}" --algo Genotyper --foo "$O"
# A damaged given VCF fails the run at any thread count, leaving nothing.
head -c 150 given.vcf.gz >trunc.vcf.gz && cp given.vcf.gz.tbi trunc.vcf.gz.tbi
for t in 1 8; do
  rm -f "$O"
  run "trunc$t" -t $t "${R[@]}" "${I[@]}" --algo Genotyper --given trunc.vcf.gz "$O"
  [ $RC -ne 0 ] || fail "truncated given VCF at -t $t: status 0"
  grep -q "trunc.vcf.gz" "$W/trunc$t.err" || fail "truncated given VCF at -t $t: file not named: $(tail -1 "$W/trunc$t.err")"
  [ ! -e "$O" ] && [ ! -e "$O.tbi" ] || fail "truncated given VCF at -t $t: left an output"
done
# Accepted forms.
for a in "--min_base_qual 0" "--emit_mode ALL" "--var_type BOTH" "--var_type 3" "--given extra.vcf.gz"; do
  # shellcheck disable=SC2086
  run acc "${R[@]}" "${I[@]}" --interval chr1:250-270 --algo Genotyper $a "$W/acc.vcf.gz"
  ok acc
done

# Deletions at a SNP site: 19 reads and 1 deletion is called, 18 and 2 not.
P=$(expect snpdel_pos)
for c in ok no; do
  run "sd$c" "${R[@]}" -i "snpdel_$c.bam" --algo Genotyper "$W/sd$c.vcf.gz"
  ok "sd$c"
done
recs "$W/sdok.vcf.gz" | cut -f2 | grep -qx "$P" || fail "19 reads and 1 deletion: no call at $P"
[ -z "$(recs "$W/sdno.vcf.gz")" ] || fail "18 reads and 2 deletions: called"

# Discovered indels: 4 reads make no candidate, 5 do; contig-start anchors;
# two candidates at one anchor.
for b in ind4 ind5 anchor twocand; do
  run "$b" "${R[@]}" -i "$b.bam" --algo Genotyper --var_type indel "$W/$b.vcf.gz"
  ok "$b"
done
[ -z "$(recs "$W/ind4.vcf.gz")" ] || fail "4 deletion reads: called"
[ "$(sites "$W/ind5.vcf.gz")" = "$(expect ind_pos) $(expect ind_ref) $(expect ind_alt)" ] ||
  fail "5 deletion reads: $(sites "$W/ind5.vcf.gz")"
[ "$(recs "$W/anchor.vcf.gz" | cut -f1,2,4,5 | tr '\t' ' ')" = "chrB 81 $(expect anchorB_ref) $(expect anchorB_alt)" ] ||
  fail "contig-start anchors: $(recs "$W/anchor.vcf.gz" | cut -f1-5)"
[ "$(sites "$W/twocand.vcf.gz")" = "$(expect two_pos) $(expect two_ref) $(expect two_alt)" ] ||
  fail "two candidates at one anchor: $(sites "$W/twocand.vcf.gz")"
for b in spanA spanB; do
  run "$b" "${R[@]}" -i "$b.bam" --algo Genotyper --var_type indel "$W/$b.vcf.gz"
  ok "$b"
  [ "$(sites "$W/$b.vcf.gz")" = "$(expect span_site)" ] || fail "$b: insertion at the span end: $(sites "$W/$b.vcf.gz")"
done
# A reference call in confident mode: REF as long as the longest deletion
# plus one, no ALT.
run refcall "${R[@]}" -i fakedel.bam --algo Genotyper --var_type indel --emit_mode confident "$W/refcall.vcf.gz"
ok refcall
[ "$(sites "$W/refcall.vcf.gz")" = "$(expect ind_pos) $(expect ind_ref) ." ] || fail "indel reference call: $(sites "$W/refcall.vcf.gz")"
bcftools norm -c e -f ref.fa "$W/twocand.vcf.gz" -o /dev/null 2>"$W/n.err" || fail "twocand REF: $(head -1 "$W/n.err")"

# Pileup rows: overlapping mates, a read capped by its mapping quality, an N
# base; reference N positions get no record even in all mode.
run pile "${R[@]}" -i pile.bam --interval chr1:690-710,chr1:1440-1560 --algo Genotyper --emit_mode all "$W/pile.vcf.gz"
ok pile
got=$(recs "$W/pile.vcf.gz" | awk -v p="$(expect pile_pos)" '$2 == p { n = split($9, k, ":"); split($10, v, ":"); for (i = 1; i <= n; i++) if (k[i] == "PL") print v[i] }')
[ "$got" = "$(expect pile_pl)" ] || fail "pileup PL at $(expect pile_pos): '$got', want $(expect pile_pl)"
[ "$(recs "$W/pile.vcf.gz" | awk '$2 >= 1501 && $2 <= 1510' | wc -l)" = 0 ] || fail "records at reference N"
[ "$(recs "$W/pile.vcf.gz" | wc -l)" = $((21 + 121 - 10)) ] || fail "all mode: $(recs "$W/pile.vcf.gz" | wc -l) records"

# Given alleles, all mode: the records, trimmed and filtered as given.
run given "${R[@]}" "${I[@]}" --algo Genotyper --var_type both --emit_mode all --given given.vcf.gz "$W/g.vcf.gz"
ok given
sites "$W/g.vcf.gz" >"$W/g.sites"
for k in g_snp g_shift g_del g_multi g_first g_lower g_noreads; do
  grep -qxF "$(expect $k)" "$W/g.sites" || fail "given $k: no '$(expect $k)' in $(paste -sd';' "$W/g.sites")"
done
for p in $(expect g_noallele); do
  [ "$(recs "$W/g.vcf.gz" | awk -v p="$p" '$2 == p { print $5 " " $6 }')" = ". ." ] || fail "given no-allele position $p"
done
[ "$(recs "$W/g.vcf.gz" | awk '$2 == 1801 { print $6 }')" = "." ] || fail "given indel without reads: QUAL not ."
[ "$(cut -d' ' -f1 "$W/g.sites" | paste -sd' ')" = "261 282 291 301 311 321 331 341 1801" ] ||
  fail "given positions: $(cut -d' ' -f1 "$W/g.sites" | paste -sd' ')"
bcftools view "$W/g.vcf.gz" >/dev/null 2>"$W/gv.err" || fail "given output: $(head -1 "$W/gv.err")"
# Variant mode: only the given het SNP is called.
run givenv "${R[@]}" "${I[@]}" --algo Genotyper --var_type both --given given.vcf.gz "$W/gv.vcf.gz"
ok givenv
[ "$(sites "$W/gv.vcf.gz")" = "$(expect g_snp)" ] || fail "given, variant mode: $(sites "$W/gv.vcf.gz" | paste -sd';')"
cd "$W" || exit 1
if [ -n "${QV_GENOTYPER_FIXTURES_ONLY:-}" ]; then finish; exit 0; fi

# The quick calling set.
QR=$Q/ref.fa
QB=$Q/s1.bam
run snp -t 8 -r "$QR" -i "$QB" --algo Genotyper "$W/snp.vcf.gz"
ok snp
[ "$(recs "$W/snp.vcf.gz" | awk 'length($4) != 1 || length($5) != 1' | wc -l)" = 0 ] || fail "default run wrote non-SNP records"
[ "$(recs "$W/snp.vcf.gz" | wc -l)" -gt 100 ] || fail "few SNP calls"
$PY "$HERE/vcall_evidence_check.py" "$W/snp.vcf.gz" pileup --genotyper "$QB" >"$W/ev.txt" 2>&1 ||
  fail "SNP AD/DP against the reads: $(tail -3 "$W/ev.txt")"
for t in 1 8; do
  run "b$t" -t $t -r "$QR" -i "$QB" --algo Genotyper --var_type both "$W/b$t.vcf.gz"
  ok "b$t"
done
run btp -t 8 -r "$QR" -i "$QB" --traverse_param 50000 --algo Genotyper --var_type both "$W/btp.vcf.gz"
ok btp
cmp -s <(body "$W/b1.vcf.gz") <(body "$W/b8.vcf.gz") || fail "-t 1 and -t 8 differ"
cmp -s <(body "$W/b1.vcf.gz") <(body "$W/btp.vcf.gz") || fail "--traverse_param 50000 differs"
[ "$(recs "$W/b8.vcf.gz" | awk 'length($4) != length($5)' | wc -l)" -gt 20 ] || fail "few indel calls"
bcftools view "$W/b8.vcf.gz" >/dev/null 2>"$W/bv.err" || fail "bcftools view: $(head -2 "$W/bv.err")"
bcftools norm -c e -f "$QR" "$W/b8.vcf.gz" -o /dev/null 2>"$W/norm.err" || fail "REF differs from the reference: $(head -2 "$W/norm.err")"
[ "$(recs "$W/b8.vcf.gz" | cut -f9 | sort -u)" = "GT:AD:DP:GQ:PL" ] || fail "FORMAT: $(recs "$W/b8.vcf.gz" | cut -f9 | sort -u | paste -sd' ')"
$PY - "$W/b8.vcf.gz" <<'PYEOF' >"$W/pl.txt" 2>&1 || fail "PL per genotype: $(tail -1 "$W/pl.txt")"
import sys
import pysam
for rec in pysam.VariantFile(sys.argv[1]):
    k = len(rec.alleles)
    for s in rec.samples.values():
        pl = s.get("PL")
        if pl is None or pl[0] is None:
            continue
        if len(pl) != k * (k + 1) // 2 or min(pl) != 0:
            sys.exit("%s:%d PL %s" % (rec.chrom, rec.pos, pl))
PYEOF
run p1 -t 4 -r "$QR" -i "$QB" --shard chr1:1-100000 --algo Genotyper --var_type both "$W/p1.vcf.gz"
ok p1
run p2 -t 4 -r "$QR" -i "$QB" --shard chr1:100001-225000,chr2 --algo Genotyper --var_type both "$W/p2.vcf.gz"
ok p2
run m --algo Genotyper --merge "$W/m.vcf.gz" "$W/p1.vcf.gz" "$W/p2.vcf.gz"
ok m
cmp -s <(body "$W/m.vcf.gz" | grep -v '^#') <(body "$W/b8.vcf.gz" | grep -v '^#') || fail "merged shards differ from the unsharded run"

# Emit modes.
run all -r "$QR" -i "$QB" --interval chr1:1001-2000 --algo Genotyper --emit_mode all "$W/all.vcf.gz"
ok all
nonN=$(samtools faidx "$QR" chr1:1001-2000 | grep -v '^>' | tr -d '\nNn' | wc -c)
recs "$W/all.vcf.gz" | cut -f2 >"$W/all.pos"
[ "$(wc -l <"$W/all.pos")" = "$nonN" ] || fail "all mode: $(wc -l <"$W/all.pos") records for $nonN non-N positions"
sort -n -u -c "$W/all.pos" 2>/dev/null || fail "all mode: positions out of order or repeated"
[ "$(recs "$W/all.vcf.gz" | awk '$5 == "." && $6 != "." && $10 ~ /^\.\/\./' | wc -l)" = 0 ] || fail "all mode: positions without data carry a QUAL"
run conf -r "$QR" -i "$QB" --interval chr1:1001-20000 --algo Genotyper --emit_mode confident "$W/conf.vcf.gz"
ok conf
[ "$(recs "$W/conf.vcf.gz" | awk '$5 == "."' | wc -l)" -gt 100 ] || fail "confident mode: no reference records"
[ "$(recs "$W/snp.vcf.gz" | awk '$5 == "."' | wc -l)" = 0 ] || fail "variant mode wrote reference records"
# Low base qualities only: a position with depth but no data is not called.
run mbq -r "$QR" -i "$QB" --interval chr1:1-20000 --algo Genotyper --min_base_qual 255 "$W/mbq.vcf.gz"
ok mbq
[ -z "$(recs "$W/mbq.vcf.gz")" ] || fail "bases below min_base_qual gave records"

# Ploidies.
for p in 1 3; do
  run "pl$p" -r "$QR" -i "$QB" --interval chr1:1-100000 --algo Genotyper --ploidy $p "$W/pl$p.vcf.gz"
  ok "pl$p"
  bcftools view "$W/pl$p.vcf.gz" >/dev/null 2>"$W/plv.err" || fail "ploidy $p: $(head -1 "$W/plv.err")"
  $PY - "$W/pl$p.vcf.gz" $p <<'PYEOF' >"$W/plc.txt" 2>&1 || fail "ploidy $p: $(tail -1 "$W/plc.txt")"
import math
import sys
import pysam
p = int(sys.argv[2])
n = 0
for rec in pysam.VariantFile(sys.argv[1]):
    for s in rec.samples.values():
        if len(s["GT"]) != p:
            sys.exit("%d: GT %s" % (rec.pos, s["GT"]))
        if len(s["PL"]) != math.comb(len(rec.alleles) - 1 + p, p):
            sys.exit("%d: PL %s" % (rec.pos, s["PL"]))
        n += 1
if n < 20:
    sys.exit("%d calls" % n)
PYEOF
done

# Given alleles of the quick set: LowQual lines ignored, and the truth
# genotypes recovered at the given truth sites.
run qg -t 8 -r "$QR" -i "$QB" --algo Genotyper --var_type both --given "$Q/given.vcf.gz" "$W/qg.vcf.gz"
ok qg
$PY - "$W/qg.vcf.gz" "$Q/given.vcf.gz" "$Q/truth_s1.vcf.gz" <<'PYEOF' >"$W/qg.txt" 2>&1 || fail "given set: $(tail -1 "$W/qg.txt")"
import sys
import pysam
calls = {(r.chrom, r.pos): r for r in pysam.VariantFile(sys.argv[1])}
allowed = set()
for r in pysam.VariantFile(sys.argv[2]):
    if list(r.filter) in ([], ["PASS"]):
        for k in range(len(r.ref)):
            allowed.add((r.chrom, r.pos + k))
bad = [k for k in calls if k not in allowed]
if bad:
    sys.exit("records outside the usable given lines: %s" % bad[:5])
same = total = 0
for t in pysam.VariantFile(sys.argv[3]):
    c = calls.get((t.chrom, t.pos))
    if c is None or c.alleles != t.alleles:
        continue
    total += 1
    same += sorted(c.samples[0]["GT"]) == sorted(t.samples[0]["GT"])
if total < 20 or same < 0.99 * total:
    sys.exit("GT concordance %d/%d" % (same, total))
print(same, total)
PYEOF
finish
