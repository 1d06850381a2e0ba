#!/usr/bin/env bash
# Stop signals end a run without leaving anything it made: SIGINT, SIGTERM,
# SIGHUP and SIGQUIT remove its outputs, indexes, part files and job
# directory, and the run ends by the signal (status 128 + signal).
set -u
. "$(dirname "$0")/e2e_lib.sh"
e2e_init signals
. "$(dirname "$0")/signals_lib.sh"
T=${QV_DRIVER_TEST:?} D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
ulimit -c 0
for f in "$DATA/ref.fa" "$DATA/reads.bam" "$DATA/calling-quick/s1.bam" "$DATA/somatic/tn/tn.bam"; do
  [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }
done

# The test algorithm makes part files on every pool thread until signalled.
threads="1 8"
full_form || threads=8
for t in $threads; do
  for sig in INT TERM HUP QUIT; do
    DELAY=0.3 signal_case "loop_t${t}_$sig" $sig "$T" -t "$t" -r "$DATA/ref.fa" -i "$DATA/cram/sub.bam" \
      --algo TestPartLoop out.txt
  done
done

# Real writers, one signal each, rotated.
Q=$DATA/calling-quick S=$DATA/somatic/tn
# ReadWriter on one thread gets two inputs, so that the run outlasts the
# wait for its first part file on a busy machine.
DELAY=0 signal_case readwriter_bam INT "$D" -t 1 -r "$S/ref.fa" -i "$S/tn.bam" -i "$S/three.bam" \
  --algo ReadWriter out.bam
if full_form; then
  DELAY=0 signal_case readwriter_cram TERM "$D" -t 8 -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
    --algo ReadWriter out.cram
  "$D" -t 8 -r "$DATA/ref.fa" -i "$DATA/reads.bam" --algo LocusCollector --fun score_info "$WORK/score.txt.gz" \
    >"$WORK/lc.err" 2>&1 || fail "LocusCollector: $(tail -c 600 "$WORK/lc.err")"
  # Dedup at -t 8 can end on a quiet machine before its first part file is
  # seen; on one thread its shards come one after the other, each with its
  # part file, and the stop-signal path is the same.
  DELAY=0 signal_case dedup HUP "$D" -t 1 -r "$DATA/ref.fa" -i "$DATA/reads.bam" \
    --algo Dedup --score_info "$WORK/score.txt.gz" --metrics m.txt out.bam
  DELAY=0 signal_case hap_gvcf QUIT "$D" -t 8 -r "$Q/ref.fa" -i "$Q/s1.bam" \
    --algo Zizudavovu --emit_mode gvcf out.g.vcf.gz
  DELAY=0 signal_case somatic INT "$D" -t 8 -r "$S/ref.fa" -i "$S/tn.bam" --algo DAzideduvedu \
    --tumor_sample TUMOR --normal_sample NORMAL --area_info area.txt out.vcf.gz
fi
finish
