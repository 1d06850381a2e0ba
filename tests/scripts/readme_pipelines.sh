#!/usr/bin/env bash
# The README's worked pipelines run exactly as printed: every command between
# the pipeline markers (scripts/readme-pipeline.sh) runs in a folder where the
# README's file names are bound to a realistic quick set, with `driver` on
# PATH. A pipeline with no command fails, so the README cannot drift from what
# the driver accepts. The reads are cut to one stretch of a contig to keep the
# run short; the reference stays whole. The Python example of "More examples"
# runs as printed there too, with the script it names.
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

# pipeline NAME [DIR [MIN]]: runs each command in $WORK/DIR (default NAME),
# at least MIN of them (default 5); the first failure is reported with the
# command and its output.
pipeline() {
  local name=$1 dir=${2:-$1} min=${3:-5} n=0 title cmd t times=""
  local cmds
  cmds=$(bash "$QV_SRC/scripts/readme-pipeline.sh" "$name" "$QV_SRC/README.md") ||
    { fail "no commands for pipeline $name"; return; }
  while IFS=$'\t' read -r title cmd; do
    n=$((n + 1))
    t=$SECONDS
    if ! (cd "$WORK/$dir" && set -o pipefail && bash -c "$cmd") >"$WORK/$name.step$n.log" 2>&1; then
      tail -20 "$WORK/$name.step$n.log" >&2
      fail "$name step $n ($title): $cmd"
      return
    fi
    times="$times $((SECONDS - t))"
  done <<<"$cmds"
  [ "$n" -ge "$min" ] || fail "pipeline $name has only $n commands"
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

# The target-list example, on the deduplicated reads: 150-base targets every
# 2 kb of the reads' stretch.
awk 'BEGIN { for (s = 1000; s < 150000; s += 2000) printf "chr1\t%d\t%d\n", s, s + 150 }' >"$W/targets.bed"
pipeline targets germline 2
[ "$(bcftools view -H "$W/targets.vcf.gz" | wc -l)" -gt 0 ] || fail "targets: no call"
bcftools view -H "$W/targets.vcf.gz" | awk -F'\t' 'BEGIN { while ((getline < ARGV[1]) > 0) { b[++n] = $2; e[n] = $3 } ARGV[1] = "" }
  { ok = 0; for (i = 1; i <= n; i++) if ($2 > b[i] - 100 && $2 <= e[i] + 100) ok = 1; if (!ok) { print $1 ":" $2; exit 1 } }' \
  "$W/targets.bed" - >"$WORK/outside.txt" || fail "targets: a call outside the padded targets: $(cat "$WORK/outside.txt")"

# The Python example of "More examples", as printed, with its script the one
# this repository ships.
py=$(sed -n 's/^    \(driver .*--algo Python .*\)$/\1/p' "$QV_SRC/README.md" | sed 's/   *#.*//')
if [ "$(printf '%s\n' "$py" | grep -c .)" != 1 ]; then
  fail "not one Python example in the README: $py"
else
  ln -s deduped.bam "$W/a.bam" && ln -s deduped.bam.bai "$W/a.bam.bai"
  script=$(sed -E 's/.*--algo Python ([^ ]+).*/\1/' <<<"$py")
  [ -f "$QV_SRC/$script" ] || fail "the README's Python script $script is not in the repository"
  mkdir -p "$W/$(dirname "$script")" && ln -s "$QV_SRC/$script" "$W/$script"
  if ! (cd "$W" && bash -c "$py") >"$WORK/python.log" 2>&1; then
    tail -20 "$WORK/python.log" >&2
    fail "Python example: $py"
  fi
  # What the README says it prints: the depth at each position, as samtools
  # depth does.
  samtools depth -aa "$W/a.bam" | cmp -s - "$W/depth.txt" || fail "Python example: depth.txt is not samtools depth -aa"
fi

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
