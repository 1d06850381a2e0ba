#!/usr/bin/env bash
# The haplotype caller's haplotype BAM (--bam_output) on the quick calling
# set, read back with samtools: sorted and indexed, haplotype and read
# records as documented, each region once across 50-kb shard borders, the
# same at -t 1 and -t 8, calls unchanged by it; the haplotype-count
# statistics; the bit-16 traces; and a BAM path that cannot be written.
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/calling-quick
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init hap_bam "$DRV"
unset QUORVANE_TMPDIR dbgloc
W=$WORK
A=Zizudavovu
RI=(-r "$Q/ref.fa" -i "$Q/s1.bam")
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }
body() { bcftools view -H "$1"; }

run t8 -t 8 --traverse_param 50000 "${RI[@]}" --algo $A --bam_output "$W/h8.bam" "$W/z8.vcf.gz"
ok t8
run t1 -t 1 --traverse_param 50000 "${RI[@]}" --algo $A --bam_output "$W/h1.bam" "$W/z1.vcf.gz"
ok t1
B=$W/h8.bam
samtools quickcheck "$B" || fail "quickcheck"
[ -s "$B.bai" ] || fail "no index"
samtools idxstats "$B" >"$W/idx" 2>&1 || fail "idxstats: $(head -2 "$W/idx")"
n=$(samtools view -c "$B" chr1:100000-200000 2>/dev/null)
[ "${n:-0}" -gt 0 ] || fail "region query gave ${n:-nothing}"
samtools view "$B" >"$W/h8.sam"
samtools view "$W/h1.bam" | cmp -s - "$W/h8.sam" || fail "records differ between -t 1 and -t 8"
# samtools sort keeps equal positions in input order: a sorted file comes
# back as it was.
samtools sort -O sam "$B" 2>/dev/null | grep -v '^@' | cmp -s - "$W/h8.sam" || fail "not coordinate-sorted"
awk -F'\t' '$1 == "HAPLOTYPE" {
    h++
    if ($2 != 64 || $5 != 60 || $9 != 0 || NF != 12 || $12 !~ /^ZH:Z:A[0-9]+_[0-9]+_H[0-9]+$/) { print; exit 1 }
    if ($11 !~ /^o+$/) { print; exit 1 }
  }
  $1 != "HAPLOTYPE" {
    r++
    if (NF != 13 || $12 !~ /^ZH:Z:A[0-9]+_[0-9]+_H-?[0-9]+$/ || $13 !~ /^ZR:Z:A[0-9]+_[0-9]+_H-?[0-9]+_R[0-9]+$/) { print; exit 1 }
    z = substr($13, 6)
    sub(/_R[0-9]+$/, "", z)
    if (substr($12, 6) != z) { print; exit 1 }
  }
  $5 > 254 { print; exit 1 }
  END { if (h == 0 || r == 0) exit 1 }' "$W/h8.sam" >"$W/bad" || fail "record shape: $(head -c 300 "$W/bad")"
dups=$(grep -o 'ZR:Z:[^[:space:]]*' "$W/h8.sam" | sort | uniq -d | head -3)
[ -z "$dups" ] || fail "a region written twice: $dups"
# Reads left out of the likelihoods keep their own mapping quality; every
# mapped read of a called region appears.
grep -q 'ZH:Z:A[0-9]*_[0-9]*_H-1' "$W/h8.sam" || fail "no read without a best haplotype"
# The BAM changes nothing in the calls.
run plain -t 8 --traverse_param 50000 "${RI[@]}" --algo $A "$W/p.vcf.gz"
ok plain
cmp -s <(body "$W/p.vcf.gz") <(body "$W/z8.vcf.gz") || fail "calls differ with --bam_output"
cmp -s <(body "$W/z1.vcf.gz") <(body "$W/z8.vcf.gz") || fail "calls differ between -t 1 and -t 8"
ls "$W" | grep -q '_[0-9]' && fail "part files left: $(ls "$W" | grep '_[0-9]' | head -3)"

# Haplotype counts of the regions that reached genotyping.
run m8 -t 8 "${RI[@]}" --algo $A --output_assemble_metric "$W/m.vcf.gz"
ok m8
run m1 -t 1 "${RI[@]}" --algo $A --output_assemble_metric "$W/m.vcf.gz"
ok m1
cmp -s "$W/m1.out" "$W/m8.out" || fail "statistics differ between -t 1 and -t 8"
awk 'prev == "hist_hcnt : " { n = split($0, v, "\t"); for (i = 1; i <= n; i++) s += v[i] }
     prev == "hist_poor_read_ratio : " { n = split($0, v, "\t"); for (i = 1; i <= n; i++) p += v[i] }
     { prev = $0 }
     END { if (s == 0 || p == 0) exit 1 }' "$W/m8.out" || fail "hist_hcnt or hist_poor_read_ratio empty"
[ "$(awk 'prev == "hist_hcnt : " { print NF } { prev = $0 }' FS='\t' "$W/m8.out")" -ge 129 ] || fail "hist_hcnt bins"

# Bit 16: haplotype lines and one line per scored read.
dbgloc='chr1:100001-110000#16' e2e_run dbg -t 4 "${RI[@]}" --algo $A "$W/d.vcf.gz"
ok dbg
grep -qP '^REF\t[0-9]+\t[0-9]+\t[0-9MIDS]+\t[ACGTN]+$' "$W/dbg.err" || fail "no REF line"
grep -qP '^HAP\t[0-9]+\t[0-9]+\t[0-9MIDS]+\t[ACGTN]+$' "$W/dbg.err" || fail "no HAP line"
grep -qP '^[^\t]+\t[0-9]+\t[0-9]+\t[0-9MIDSH]+(\t-?[0-9]+\.[0-9]+)+$' "$W/dbg.err" || fail "no read line"

# An output directory that does not exist: an error naming it, nothing left.
for t in 1 8; do
  run nodir$t -t $t "${RI[@]}" --algo $A --bam_output "$W/missing/h.bam" "$W/e.vcf.gz"
  [ $RC -ne 0 ] || fail "unwritable BAM -t $t: status 0"
  grep -q "$W/missing/h.bam" "$W/nodir$t.err" || fail "unwritable BAM -t $t: $(tail -1 "$W/nodir$t.err")"
  [ ! -e "$W/e.vcf.gz" ] || fail "unwritable BAM -t $t: VCF left"
done
finish
