#!/usr/bin/env bash
# The README's worked pipelines run exactly as printed: every command between
# the pipeline markers (scripts/readme-pipeline.sh) runs in a folder where the
# README's file names are bound to a realistic quick set, with `driver` on
# PATH. A pipeline with no command fails, so the README cannot drift from what
# the driver accepts. The reads are cut to one stretch of a contig to keep the
# run short; the reference stays whole.
set -u
R=${QV_TESTDATA:?}/realistic
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init readme
mkdir -p "$WORK/bin"
ln -s "${QV_DRIVER:?}" "$WORK/bin/driver"
export PATH="$WORK/bin:$PATH"

# bind_ref DIR SUB: the reference of DIR as ref.fa (+ .fai, .dict) in $WORK/SUB.
bind_ref() {
  local d=$1 f
  for f in ref.fa ref.fa.fai ref.dict; do ln -s "$d/$f" "$WORK/$2/$f"; done
}
# cut_bam IN OUT REGION: the reads of IN in REGION (mates outside it dropped).
cut_bam() {
  samtools view -b -o "$2" "$1" "$3" && samtools index "$2"
}

# pipeline NAME: runs each command in $WORK/NAME; the first failure is reported
# with the command and its output.
pipeline() {
  local name=$1 n=0 title cmd t times=""
  local cmds
  cmds=$(bash "$QV_SRC/scripts/readme-pipeline.sh" "$name" "$QV_SRC/README.md") ||
    { fail "no commands for pipeline $name"; return; }
  while IFS=$'\t' read -r title cmd; do
    n=$((n + 1))
    t=$SECONDS
    if ! (cd "$WORK/$name" && set -o pipefail && bash -c "$cmd") >"$WORK/$name.step$n.log" 2>&1; then
      tail -20 "$WORK/$name.step$n.log" >&2
      fail "$name step $n ($title): $cmd"
      return
    fi
    times="$times $((SECONDS - t))"
  done <<<"$cmds"
  [ "$n" -ge 5 ] || fail "pipeline $name has only $n commands"
  echo "$name: $n commands ran (seconds each:$times)"
}

G=$R/germline30-quick
mkdir -p "$WORK/germline"
bind_ref "$G" germline
cut_bam "$G/reads.raw.bam" "$WORK/germline/sample.bam" chr1:1-150000
ln -s "$G/truth.vcf.gz" "$WORK/germline/dbsnp.vcf.gz"
ln -s "$G/truth.vcf.gz.tbi" "$WORK/germline/dbsnp.vcf.gz.tbi"
pipeline germline
# What the steps promise: duplicates flagged, a GVCF and a call set with
# records, metrics tables written.
W=$WORK/germline
[ "$(samtools view -c -f 1024 "$W/deduped.bam")" -gt 0 ] || fail "germline: no duplicate flagged"
[ "$(bcftools view -H "$W/calls.vcf.gz" | wc -l)" -gt 10 ] || fail "germline: fewer than 10 calls"
for f in aln_metrics.txt is_metrics.txt gc_metrics.txt gc_summary.txt qd_metrics.txt \
  calls_metrics.variant_calling_summary_metrics recal.txt dedup_metrics.txt; do
  [ -s "$W/$f" ] || fail "germline: $f missing or empty"
done

T=$R/tn-quick
mkdir -p "$WORK/somatic"
bind_ref "$T" somatic
cut_bam "$T/tumor.raw.bam" "$WORK/somatic/tumor.bam" chr1:1-50000
cut_bam "$T/normal.raw.bam" "$WORK/somatic/normal.bam" chr1:1-50000
ln -s "$T/truth_germline.vcf.gz" "$WORK/somatic/dbsnp.vcf.gz"
ln -s "$T/truth_germline.vcf.gz.tbi" "$WORK/somatic/dbsnp.vcf.gz.tbi"
pipeline somatic
W=$WORK/somatic
[ "$(bcftools view -H -f PASS "$W/somatic.vcf.gz" | wc -l)" -gt 0 ] || fail "somatic: no PASS call"
[ -s "$W/ravov.call_stats.txt" ] || fail "somatic: no call statistics"
finish
