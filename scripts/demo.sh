#!/usr/bin/env bash
# The main job on generated data: builds `driver`, makes (once, cached) a
# 1.5 Mb genome with 30x paired reads, planted SNPs and indels and about 8%
# unflagged duplicates, then runs the README's germline pipeline on it
# exactly as printed there (scripts/readme-pipeline.sh) and scores the result:
# duplicates marked against planted, SNP and indel precision and recall
# against the planted truth inside the callable regions.
#
#   bash scripts/demo.sh            (after bash scripts/install-deps.sh)
#
# DATA: where the generated set is cached (default build/realistic-data);
# OUT: the demo's work folder (default build/demo-out), emptied on each run.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
DATA=${DATA:-$SRC/build/realistic-data}
OUT=${OUT:-$SRC/build/demo-out}
STAMP=.quorvane-demo
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f s", b - a }'; }
say() { echo "demo: $*"; }

# A folder the demo did not make is never emptied.
if [ -e "$OUT" ] && [ ! -e "$OUT/$STAMP" ]; then
  say "$OUT exists and is not a demo folder; name another with OUT=..." >&2
  exit 1
fi
rm -rf "$OUT"
mkdir -p "$OUT/logs"
touch "$OUT/$STAMP"

t=$(now)
say "building driver (a first build takes minutes: see the README; log in $OUT/logs/build.log)"
TARGETS=driver bash scripts/build.sh >"$OUT/logs/build.log" 2>&1 ||
  { tail -30 "$OUT/logs/build.log" >&2; say "build failed" >&2; exit 1; }
say "build: $(since "$t")"
D=$SRC/build/driver
"$D" --version

t=$(now)
say "generating the data set (once; cached in $DATA/demo)"
QV_DRIVER=$D QV_GEN_THREADS=$(nproc) bash scripts/gen-realistic-data.sh demo "$DATA" >"$OUT/logs/data.log" 2>&1 ||
  { tail -30 "$OUT/logs/data.log" >&2; say "data generation failed" >&2; exit 1; }
say "data: $(since "$t")"

# The README's file names, bound to the generated set. The known sites stand
# in for dbSNP: nine in ten of the planted variants.
S=$DATA/demo
for f in ref.fa ref.fa.fai ref.dict; do ln -s "$S/$f" "$OUT/$f"; done
ln -s "$S/reads.raw.bam" "$OUT/sample.bam"
ln -s "$S/reads.raw.bam.bai" "$OUT/sample.bam.bai"
/usr/bin/python3 scripts/make_dbsnp.py --omit-every 10 "$S/ref.fa" "$OUT/dbsnp.vcf.gz" "$S/truth.vcf.gz"
tabix -f -p vcf "$OUT/dbsnp.vcf.gz"
mkdir -p "$OUT/bin"
ln -s "$D" "$OUT/bin/driver"

cmds=$(bash scripts/readme-pipeline.sh germline)
n=$(printf '%s\n' "$cmds" | wc -l)
i=0
tp=$(now)
while IFS=$'\t' read -r title cmd; do
  i=$((i + 1))
  t=$(now)
  if ! (cd "$OUT" && PATH="$OUT/bin:$PATH" && set -o pipefail && bash -c "$cmd") >"$OUT/logs/step$i.log" 2>&1; then
    tail -30 "$OUT/logs/step$i.log" >&2
    say "step $i failed: $cmd" >&2
    exit 1
  fi
  say "[$i/$n] $title ($(since "$t"))"
done <<<"$cmds"
pipeline_time=$(since "$tp")

# The summary.
read -r planted pairs < <(/usr/bin/python3 scripts/planted_duplicates.py "$S/reads.raw.bam")
marked=$(samtools view -c -f 0x441 -F 0x900 "$OUT/deduped.bam")
acc=$(bash scripts/calling-accuracy.sh "$OUT/ref.fa" "$S/truth.vcf.gz" "$OUT/calls.vcf.gz" "$S/callable.bed")
echo
echo "demo summary ($(nproc) cores; pipeline $pipeline_time)"
awk -v m="$marked" -v p="$planted" -v n="$pairs" 'BEGIN {
  printf "  duplicates: %d read pairs marked, %d planted (%+.1f%%), of %d pairs\n", m, p, (p ? 100 * (m - p) / p : 0), n }'
printf '%s\n' "$acc" | awk -F'\t' '$1 == "SNP" || $1 == "INDEL" {
  printf "  %-5s  precision %s  recall %s  (TP %s, FP %s, FN %s; inside callable.bed)\n", $1, $5, $6, $2, $3, $4 }'
echo "  outputs in $OUT: deduped.bam, recal.txt, sample.g.vcf.gz, calls.vcf.gz, *_metrics.txt,"
echo "    calls_metrics.variant_calling_{summary,detail}_metrics; each step's log in logs/"
