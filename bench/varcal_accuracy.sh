#!/usr/bin/env bash
# VarCal on the realistic call set of scripts/gen-model-data.sh (simulated
# reads with a high error rate, bcftools calls without a quality cut):
# precision of the calls at or above the 99.00 tranche cut-off against the
# unfiltered call set, and the share of held-out truth calls (truth sites
# not used for training) that fall below the cut-off.
#   bench/varcal_accuracy.sh [DATA_DIR] [extra VarCal options...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
DATA=${1:-${TMPDIR:-/tmp}/qv_model_data}
shift || true
REF=$BUILD/testdata/ref.fa
cmake --build "$BUILD" --target driver >/dev/null
bash "$ROOT/scripts/gen-testdata.sh" "$BUILD/testdata"
bash "$ROOT/scripts/gen-model-data.sh" "$DATA" "$REF"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcacc.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$BUILD/driver" -r "$REF" -t 8 --algo VarCal --vcf "$DATA/s1.calls.vcf.gz" --var_type BOTH \
  --resource "$DATA/s1.train.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=12 \
  --annotation DP --annotation VDB --annotation SGB --annotation RPBZ --annotation BQBZ \
  --tranches_file "$WORK/o.tranches" "$@" "$WORK/recal.vcf.gz" 2>"$WORK/err" || { tail -3 "$WORK/err"; exit 1; }
grep -E 'training data size' "$WORK/err"
cut=$(awk -F, '$1 == "99.00" { print $6 }' "$WORK/o.tranches")
bcftools query -f '%CHROM\t%POS\t%INFO/VQSLOD\n' "$WORK/recal.vcf.gz" > "$WORK/lod.tsv"
bcftools query -f '%CHROM\t%POS\n' "$DATA/s1.truth.vcf.gz" > "$WORK/truth.tsv"
bcftools query -f '%CHROM\t%POS\n' "$DATA/s1.heldout.vcf.gz" > "$WORK/held.tsv"
awk -v cut="$cut" '
  FILENAME ~ /truth.tsv$/ { T[$1 ":" $2] = 1; next }
  FILENAME ~ /held.tsv$/ { H[$1 ":" $2] = 1; next }
  { n++; t = ($1 ":" $2) in T; nt += t
    if ($3 >= cut) { k++; kt += t }
    if (($1 ":" $2) in H) { h++; if ($3 < cut) hb++ } }
  END { printf "calls %d; precision unfiltered %.4f, at the 99.00 tranche (VQSLOD >= %s) %.4f over %d calls\n", n, nt / n, cut, kt / k, k
        printf "held-out truth calls below the cut-off: %d of %d (%.2f%%, target <= 3%%)\n", hb, h, 100 * hb / h }' \
  "$WORK/truth.tsv" "$WORK/held.tsv" "$WORK/lod.tsv"
