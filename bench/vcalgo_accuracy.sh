#!/usr/bin/env bash
# Sanity of QUAL, priors and emitting: the SNPs of the test caller's pileup
# mode on deep.bam (~30x over chr2) against dwgsim's planted truth, beside
# `bcftools mpileup | bcftools call -mv` and freebayes on the same sets.
# Scored by scripts/calling-accuracy.sh inside the callable mask (positions
# with >= 10 reads of MAPQ >= 20, `samtools depth -a -Q 20`) less 10 bases
# around every planted indel, QUAL >= 30 on every side.
#   bench/vcalgo_accuracy.sh [DATA_DIR]   (default <build>/testdata)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
D=${1:-$ROOT/$BUILD/testdata}
bash "$ROOT/scripts/gen-testdata.sh" "$D" >/dev/null
cmake --build "$ROOT/$BUILD" --target driver_test >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/qvvcacc.XXXXXX")
trap 'rm -rf "$W"' EXIT
REF=$D/ref.fa BAM=$D/deep/deep.bam TRUTH=$D/deep/deep.truth.vcf.gz
samtools depth -a -Q 20 -r chr2 "$BAM" | awk '$3 >= 10 {print $1 "\t" $2 - 1 "\t" $2}' >"$W/depth.bed"
bcftools view -H -v indels "$TRUTH" | awk '{s = $2 - 11; if (s < 0) s = 0; print $1 "\t" s "\t" $2 + length($4) + 9}' >"$W/indels.bed"
/usr/bin/python3 - "$W/depth.bed" "$W/indels.bed" "$W/mask.bed" <<'PY'
import sys
bad = {}
for line in open(sys.argv[2]):
    c, b, e = line.split()
    for p in range(int(b), int(e)):
        bad.setdefault(c, set()).add(p)
out, run = [], None
for line in open(sys.argv[1]):
    c, b, _ = line.split()
    p = int(b)
    if p in bad.get(c, ()):
        continue
    if run and run[0] == c and run[2] == p:
        run[2] = p + 1
    else:
        if run:
            out.append(run)
        run = [c, p, p + 1]
if run:
    out.append(run)
with open(sys.argv[3], "w") as f:
    for c, b, e in out:
        f.write("%s\t%d\t%d\n" % (c, b, e))
PY
"$ROOT/$BUILD/tests/driver_test" -t 8 -r "$REF" -i "$BAM" --interval chr2 --algo TestVariantCaller "$W/ours.vcf.gz" 2>/dev/null
bcftools mpileup -f "$REF" -r chr2 "$BAM" 2>/dev/null | bcftools call -mv -Oz -o "$W/bcf.vcf.gz" 2>/dev/null
freebayes -f "$REF" -r chr2 "$BAM" | bgzip >"$W/fb.vcf.gz"
printf '%-10s %6s %6s %6s %9s %9s\n' caller TP FP FN precision recall
for c in ours bcf fb; do
  bcftools view -i 'QUAL>=30' -v snps -Oz -o "$W/$c.q30.vcf.gz" "$W/$c.vcf.gz" && tabix -f -p vcf "$W/$c.q30.vcf.gz"
  bash "$ROOT/scripts/calling-accuracy.sh" "$REF" "$TRUTH" "$W/$c.q30.vcf.gz" "$W/mask.bed" >"$W/$c.acc"
  awk -v c="$c" '$1 == "SNP" {printf "%-10s %6s %6s %6s %9s %9s\n", c, $2, $3, $4, $5, $6}' "$W/$c.acc"
done
