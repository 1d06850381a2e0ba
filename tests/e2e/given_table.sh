#!/usr/bin/env bash
# Given alleles, the same cases for every caller that reads them: a record
# whose REF is not the reference is skipped with one warning line (count and
# first record), the other records are called as from a file without it, a
# lower-case REF is the same REF, a given MNP under a single read gets
# finite PLs and is written as one allele; at -t 1 and -t 8.
# shellcheck disable=SC2086
set -u
DRV=${QV_DRIVER:?}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init given_table "$DRV"
unset QUORVANE_TMPDIR
W=$WORK
/usr/bin/python3 "$HERE/given_table_fixture.py" "$W" || { fail "fixture"; finish; }
for f in given good; do
  bgzip -f "$W/$f.vcf" && tabix -p vcf "$W/$f.vcf.gz" || fail "index $f"
done
body() { bcftools view -H "$1"; }
# caller, its options ("-" for none), records expected (POS:GT, in order)
# with the whole file.
while IFS='|' read -r algo opts want; do
  [ "$opts" = - ] && opts=
  for t in 1 8; do
    run "$algo$t" -t $t -r "$W/ref.fa" -i "$W/reads.bam" --algo "$algo" $opts --given "$W/given.vcf.gz" "$W/$algo$t.vcf.gz"
    [ $RC -eq 0 ] || { fail "$algo -t $t: rc=$RC $(tail -2 "$W/$algo$t.err")"; continue; }
    warn=$(grep -c 'Warning' "$W/$algo$t.err")
    grep -qxF "Warning: $algo: 2 records of $W/given.vcf.gz skipped, their REF is not the reference sequence; first at c1:1101" \
      "$W/$algo$t.err" && [ "$warn" = 1 ] || fail "$algo -t $t: warning: $(grep Warning "$W/$algo$t.err")"
  done
  cmp -s <(body "$W/${algo}1.vcf.gz") <(body "$W/${algo}8.vcf.gz") || fail "$algo: -t 1 and -t 8 differ"
  got=$(bcftools query -f '%POS:[%GT]\n' "$W/${algo}8.vcf.gz" | paste -sd' ')
  [ "$got" = "$want" ] || fail "$algo: records $got, want $want"
  # Each record writes the given alleles as they are (REF matched without
  # regard to case): a given MNP is one ALT of two bases.
  bcftools query -f '%POS\t%REF\t%ALT\n' "$W/${algo}8.vcf.gz" >"$W/$algo.alleles"
  bad=$(awk -F'\t' 'NR == FNR { if (!/^#/) a[$2] = toupper($4) "\t" $5; next }
    !($1 in a) || toupper($2) "\t" $3 != a[$1]' <(bgzip -dc "$W/good.vcf.gz") "$W/$algo.alleles")
  [ -z "$bad" ] || fail "$algo: records not written as given: $bad"
  # Every PL finite: the largest well below the 32-bit clamp.
  big=$(bcftools query -f '[%PL]\n' "$W/${algo}8.vcf.gz" | tr ',' '\n' | grep -E '^[0-9]+$' | sort -n | tail -1)
  [ "${big:-0}" -lt 100000 ] || fail "$algo: PL $big"
  run "${algo}good" -t 8 -r "$W/ref.fa" -i "$W/reads.bam" --algo "$algo" $opts --given "$W/good.vcf.gz" "$W/${algo}g.vcf.gz"
  ! grep -q Warning "$W/${algo}good.err" || fail "$algo: a warning for a clean file"
  cmp -s <(body "$W/${algo}8.vcf.gz") <(body "$W/${algo}g.vcf.gz") || fail "$algo: the good records are called differently"
done <<'TABLE'
Genotyper|-|2201:0/1
Zizudavovu|-|1051:0/0 2201:0/1 2351:0/0
Velkaris|-|1051:0/0 2201:0/1 2351:0/0
Pelwick|--tumor_sample s|1051:0/1 2201:0/1 2351:0/1
TABLE

# The combined caller's tumor genotype is 0/1 at every record it writes
# (it reports a site, not a genotype call), so the table's 0/1 holds without
# alternate reads; what the reads say is in AD: the counts of reads carrying
# the given REF and the given ALT over the whole allele, taken here from the
# reads with pysam.
/usr/bin/python3 - "$W/reads.bam" "$W/good.vcf.gz" >"$W/ad.want" <<'PY'
import sys, pysam
bam = pysam.AlignmentFile(sys.argv[1])
for rec in pysam.VariantFile(sys.argv[2]):
    ref, alt = rec.ref.upper(), rec.alts[0]
    counts = [0, 0]
    for r in bam.fetch(rec.chrom, rec.start, rec.stop):
        pairs = dict((rp, qp) for qp, rp in r.get_aligned_pairs(matches_only=True))
        if not all(p in pairs for p in range(rec.start, rec.stop)):
            continue
        seq = ''.join(r.query_sequence[pairs[p]] for p in range(rec.start, rec.stop))
        if seq == ref:
            counts[0] += 1
        elif seq == alt:
            counts[1] += 1
    print(f'{rec.pos}:{counts[0]},{counts[1]}')
PY
bcftools query -f '%POS:[%AD]\n' "$W/Pelwick8.vcf.gz" | cmp -s "$W/ad.want" - ||
  fail "Pelwick: AD $(bcftools query -f '%POS:[%AD]\n' "$W/Pelwick8.vcf.gz" | paste -sd' '), from the reads $(paste -sd' ' "$W/ad.want")"
finish
