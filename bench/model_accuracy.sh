#!/usr/bin/env bash
# The model-based filter on the realistic call sets of scripts/gen-model-data.sh:
# TNModelTrain on sample 1 (truth and calls normalised with bcftools norm),
# TNModelApply on sample 2, scored against sample 2's truth: recall and
# precision of the PASS set against the unfiltered calls and against the
# QUAL threshold of the same recall, and the ROC AUC of ML_PROB beside that
# of scikit-learn's RandomForestClassifier trained on the same rows.
# Also times training and applying at -t 1 and -t 8.
#   bench/model_accuracy.sh [DATA_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
DATA=${1:-${TMPDIR:-/tmp}/qv_model_data}
REF=$BUILD/testdata/ref.fa
cmake --build "$BUILD" --target driver >/dev/null
bash "$ROOT/scripts/gen-testdata.sh" "$BUILD/testdata" base
bash "$ROOT/scripts/gen-model-data.sh" "$DATA" "$REF"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvmodel.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FEATURES='QUAL,DP,MQ,MQ0F,SGB,VDB,RPBZ,MQBZ,BQBZ,SCBZ,AD<0>[1]/AD<0>'
for s in s1 s2; do
  for k in calls truth; do
    bcftools norm -m -any -f "$REF" -Oz -o "$WORK/n.vcf.gz" "$DATA/$s.$k.vcf.gz" 2>/dev/null
    bcftools reheader --fai "$REF.fai" -o "$WORK/$s.$k.vcf.gz" "$WORK/n.vcf.gz"
    tabix -p vcf "$WORK/$s.$k.vcf.gz"
  done
done
cat > "$WORK/params.json" <<JSON
{"TruthVCF": "$WORK/s1.truth.vcf.gz", "InputVCF": "$WORK/s1.calls.vcf.gz",
 "Model_Params_File": "$WORK/model", "Tuning_Info": "$WORK/tuning.txt", "Features": "$FEATURES"}
JSON
for t in 1 8; do
  /usr/bin/time -f "train -t $t: %e s wall, %U s user, %M KB" \
    "$BUILD/driver" -t $t -r "$REF" --algo TNModelTrain -p "$WORK/params.json" 2>&1 >/dev/null | grep -E '^train|rror' || true
done
for t in 1 8; do
  /usr/bin/time -f "apply -t $t: %e s wall" \
    "$BUILD/driver" -t $t -r "$REF" --algo TNModelApply -m "$WORK/model" -v "$WORK/s2.calls.vcf.gz" "$WORK/out.vcf.gz" \
    2>&1 >/dev/null | grep -E '^apply|rror' || true
done
grep 'Best cutoff' "$WORK/tuning.txt"
Q='%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO/DP\t%INFO/MQ\t%INFO/MQ0F\t%INFO/SGB\t%INFO/VDB\t%INFO/RPBZ\t%INFO/MQBZ\t%INFO/BQBZ\t%INFO/SCBZ\t[%AD]\n'
bcftools query -f "$Q" "$WORK/s1.calls.vcf.gz" > "$WORK/s1.rows"
bcftools query -f "$Q" "$WORK/s2.calls.vcf.gz" > "$WORK/s2.rows"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$WORK/s1.truth.vcf.gz" > "$WORK/s1.truth"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$WORK/s2.truth.vcf.gz" > "$WORK/s2.truth"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%FILTER\t%INFO/ML_PROB\n' "$WORK/out.vcf.gz" > "$WORK/s2.scored"
/usr/bin/python3 "$ROOT/bench/model_accuracy.py" "$WORK"
