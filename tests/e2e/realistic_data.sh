#!/usr/bin/env bash
# The realistic quick sets: a second generation of each gives the same
# reference, repeats, low-coverage stretches, truth and haplotypes (the reads
# come from them under fixed seeds), and each set passes its sanity checks
# (realistic_data.py).
set -u
R=${QV_TESTDATA:?}/realistic
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init realistic_data

for s in germline30-quick:germline tn-quick:tn; do
  set=${s%%:*} kind=${s##*:}
  [ -f "$R/$set/.complete" ] || { fail "$set: no data set"; continue; }
  $PY "$HERE/realistic_data.py" "$R/$set" "$kind" || fail "$set: sanity"
  bash "$QV_SRC/scripts/gen-realistic-data.sh" "$set" "$WORK" --truth >/dev/null 2>&1 || fail "$set: second generation"
  A=$WORK/$set
  n=0
  cd "$R/$set" || continue
  for f in ref.fa repeats.bed lowcov.bed truth.vcf.gz truth_germline.vcf.gz truth_somatic.vcf.gz truth/hap_*.vcf.gz \
    truth/clones.tsv; do
    [ -e "$f" ] || continue
    n=$((n + 1))
    case "$f" in
      *.gz) cmp -s <(bgzip -dc "$f") <(bgzip -dc "$A/$f") || fail "$set: $f differs" ;;
      *) cmp -s "$f" "$A/$f" || fail "$set: $f differs" ;;
    esac
  done
  [ "$n" -ge 5 ] || fail "$set: $n files compared"
  [ ! -e "$A/reads.raw.bam" ] && [ ! -e "$A/tumor.raw.bam" ] && [ ! -e "$A/.complete" ] || fail "$set: --truth made reads or a stamp"
done
finish
