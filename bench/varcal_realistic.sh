#!/usr/bin/env bash
# VarCal on real callers' output: the realistic set (default germline30 of
# scripts/gen-realistic-data.sh) called by freebayes and by bcftools
# mpileup | call -mv without any filter, both split and left-aligned with
# bcftools norm -m- -a. Every second planted variant (in file order) is the
# training and truth resource; the other half is held out and scored.
# SNPs and indels, tranches 99.0 and 90.0, five seeds; per tranche and seed
# recall and precision of the calls that pass, beside the best threshold on
# a single annotation at the same recall, then the agreement across seeds.
#   bench/varcal_realistic.sh [DIR] [SET] [extra VarCal options...]
# PRIOR (default 12) is the resource's prior. Sites of the resource get it,
# every other site the default 2: at prior 12 the resource sites gain 1.4 in
# VQSLOD over the held-out half, but the tranche cuts are found without that
# bonus, so recall on the held-out half and recall/tr (the resource half,
# bonus included) differ by it.
# DIR holds the generated sets (default /work/realistic-data); the call sets
# are cached in ${TMPDIR:-/tmp}/qv_varcal_calls/SET (deterministic; delete
# that folder to call again).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
DIR=${1:-/work/realistic-data}
SET=${2:-germline30}
echo "resource prior ${PRIOR:-12}; options: ${*:3}"
shift 2 || shift $# || true
S=$DIR/$SET
[ -f "$S/.complete" ] || { echo "no complete set $S (scripts/gen-realistic-data.sh $SET $DIR)" >&2; exit 1; }
cmake --build "$BUILD" --target driver >/dev/null
CALLS=${TMPDIR:-/tmp}/qv_varcal_calls/$SET
mkdir -p "$CALLS"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcreal.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
REF=$S/ref.fa
BAM=$S/reads.marked.bam

norm() { bcftools norm -m- -a -f "$REF" -Oz -o "$1" 2>/dev/null && tabix -f -p vcf "$1"; }
if [ ! -s "$CALLS/freebayes.vcf.gz.tbi" ]; then
  freebayes -f "$REF" "$BAM" | norm "$CALLS/freebayes.vcf.gz"
fi
if [ ! -s "$CALLS/bcftools.vcf.gz.tbi" ]; then
  bcftools mpileup -f "$REF" -a FORMAT/AD,FORMAT/DP "$BAM" 2>/dev/null | bcftools call -mv 2>/dev/null |
    norm "$CALLS/bcftools.vcf.gz"
fi
# Planted variants split in two halves by their order in the truth file.
bcftools norm -m- -a -f "$REF" "$S/truth.vcf.gz" 2>/dev/null | awk -v w="$WORK" '
  /^#/ { print > (w "/train.vcf"); print > (w "/held.vcf"); next }
  { n++; print > (w "/" (n % 2 ? "train" : "held") ".vcf") }'
for h in train held; do bgzip -f "$WORK/$h.vcf" && tabix -p vcf "$WORK/$h.vcf.gz"; done

SEEDS=(47382911 1 2 3 4)
declare -A ANN=(
  [freebayes]="DP MQM SAP EPP AB QA"
  [bcftools]="DP MQ MQ0F VDB SGB RPBZ MQBZ BQBZ SCBZ"
)
for caller in freebayes bcftools; do
  for type in SNP INDEL; do
    args=()
    for a in ${ANN[$caller]}; do args+=(--annotation "$a"); done
    for seed in "${SEEDS[@]}"; do
      o=$WORK/$caller.$type.$seed
      if ! "$BUILD/driver" -r "$REF" -t 8 --algo VarCal --vcf "$CALLS/$caller.vcf.gz" --var_type "$type" \
        --resource "$WORK/train.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=${PRIOR:-12} \
        "${args[@]}" --tranche 99.0 --tranche 90.0 --srand "$seed" --tranches_file "$o.tranches" "$@" \
        "$o.vcf.gz" 2>"$o.err"; then
        echo "$caller $type seed $seed: VarCal failed: $(grep -v '^\[' "$o.err" | tail -2)" >&2
        continue
      fi
      bcftools query -f '%CHROM\t%POS\t%INFO/END\t%INFO/VQSLOD\n' "$o.vcf.gz" > "$o.lod"
      grep -E '^(Warning|positive|negative)' "$o.err" | sed "s/^/  $caller $type $seed: /" >&2 || true
    done
  done
done
/usr/bin/python3 "$ROOT/bench/varcal_realistic.py" "$WORK" "$CALLS" "${SEEDS[*]}" \
  "freebayes:${ANN[freebayes]}" "bcftools:${ANN[bcftools]}"
