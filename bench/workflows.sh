#!/usr/bin/env bash
# The germline workflow (workflows/germline.smk) scattered in PIECES pieces
# with `snakemake --cores CORES`, against the same steps run once over the
# whole genome as `driver -t CORES` commands in sequence, alternately, medians
# of ROUNDS runs; then what one job pays to start (reference, indexes, headers)
# from Snakemake's per-job statistics and from runs on an empty piece.
#
#   bench/workflows.sh [DATA_DIR] [--pieces N] [--cores N] [--rounds N]
#
# DATA_DIR: bench/gen-data.sh's full set (default build/bench-data/full; made
# when missing). The duplicate marking reads the raw reads.bam; the planted
# variants (truth.vcf.gz) are the known sites of recalibration.
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
DATA=$HERE/build/bench-data/full
PIECES=8 CORES=8 ROUNDS=3
while [ $# -gt 0 ]; do
  case "$1" in
    --pieces) PIECES=$2; shift 2 ;;
    --cores) CORES=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    -*) echo "usage: workflows.sh [DATA_DIR] [--pieces N] [--cores N] [--rounds N]" >&2; exit 1 ;;
    *) DATA=$1; shift ;;
  esac
done
DR=${DRIVER:-$HERE/build/driver}
[ -x "$DR" ] || { echo "workflows.sh: no driver at $DR" >&2; exit 1; }
bash "$HERE/bench/gen-data.sh" "$DATA" full
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv_wfbench.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
. "$HERE/bench/lib.sh"

# The whole-genome steps, as the workflow runs them per piece.
cat >"$WORK/whole.sh" <<SH
set -e
rm -rf "$WORK/whole" && mkdir -p "$WORK/whole" && cd "$WORK/whole"
$DR -t $CORES -r $DATA/ref.fa -i $DATA/reads.bam --algo LocusCollector --fun score_info score.txt.gz
$DR -t $CORES -r $DATA/ref.fa -i $DATA/reads.bam --algo Dedup --score_info score.txt.gz --metrics dedup_metrics.txt dedup.bam
$DR -t $CORES -r $DATA/ref.fa -i dedup.bam --algo QualCal -k $DATA/truth.vcf.gz recal.txt
$DR -t $CORES -r $DATA/ref.fa -i dedup.bam -q recal.txt --algo Zizudavovu --emit_mode gvcf s.g.vcf.gz
$DR -t $CORES -r $DATA/ref.fa --algo VURUzidud -v s.g.vcf.gz joint.vcf.gz
$DR -t $CORES -r $DATA/ref.fa -i dedup.bam --algo AlignmentStat aln.txt --algo MeanQualityByCycle mq.txt \
  --algo QualDistribution qd.txt --algo InsertSizeMetricAlgo is.txt --algo GCBias --summary gc_summary.txt gc.txt
SH
# The workflow: one-thread jobs, CORES of them at a time; the read metrics job
# takes every core (it has no sharded mode).
cat >"$WORK/config.yaml" <<YAML
driver: $DR
reference: $DATA/ref.fa
samples:
  s1: $DATA/reads.bam
known_sites: [$DATA/truth.vcf.gz]
pieces: $PIECES
threads: 1
sample_threads: $CORES
YAML
cat >"$WORK/flow.sh" <<SH
set -e
rm -rf "$WORK/flow" && mkdir -p "$WORK/flow"
snakemake -s $HERE/workflows/germline.smk --directory "$WORK/flow" --configfile "$WORK/config.yaml" \
  --cores $CORES -q --stats "$WORK/stats.json" >"$WORK/flow.log" 2>&1
SH

echo "# germline workflow: $PIECES pieces, --cores $CORES, against whole-genome -t $CORES ($(nproc) processors; load $(cut -d' ' -f1-3 /proc/loadavg))"
mapfile -t res < <(round_robin "$ROUNDS" "bash $WORK/whole.sh" "bash $WORK/flow.sh")
read -r ww wc wm <<<"${res[0]}"
read -r fw fc fm <<<"${res[1]}"
printf '| run | wall s | CPU s | peak RSS MB |\n|---|---|---|---|\n'
printf '| whole genome, -t %s, steps in sequence | %s | %s | %d |\n' "$CORES" "$ww" "$wc" $((wm / 1024))
printf '| workflow, %s pieces, --cores %s | %s | %s | %d |\n' "$PIECES" "$CORES" "$fw" "$fc" $((fm / 1024))
awk -v a="$fw" -v b="$ww" 'BEGIN { printf "workflow / whole: %.2fx wall\n", a / b }'

# Per-job times of the last workflow run, by rule: how much each kind of job
# costs, against the whole-genome step's share.
echo
echo "# workflow jobs by rule (last run; Snakemake --stats)"
/usr/bin/python3 - "$WORK/stats.json" <<'PY'
import json, sys
st = json.load(open(sys.argv[1]))
print("| rule | mean s | min s | max s |\n|---|---|---|---|")
for rule, v in sorted(st.get("rules", {}).items()):
    print(f"| {rule} | {v['mean-runtime']:.1f} | {v['min-runtime']:.1f} | {v['max-runtime']:.1f} |")
print(f"total {st.get('total_runtime', 0):.1f} s")
PY

# Start-up of one job: each step on a 1-kb piece of the smallest contig (the
# reference, indexes and headers are loaded all the same), and a merge of the
# workflow's GVCF parts.
echo
echo "# start-up of one job (one thread, a 1-kb piece; medians of $ROUNDS)"
last=$(awk 'NR == 1 || $2 < m { m = $2; c = $1 } END { print c }' "$DATA/ref.fa.fai")
S="--shard $last:1-1000"
F=$WORK/flow/results/s1
cat >"$WORK/startup.tsv" <<TSV
LocusCollector	$DR -t 1 -r $DATA/ref.fa -i $DATA/reads.bam $S --algo LocusCollector --fun score_info $WORK/su.score.txt.gz
Dedup (all pieces' scores)	$DR -t 1 -r $DATA/ref.fa -i $DATA/reads.bam $S --algo Dedup $(for p in "$F"/pieces/*.score.txt.gz; do printf -- '--score_info %s ' "$p"; done)--metrics $WORK/su.dm.txt $WORK/su.dedup.bam
QualCal	$DR -t 1 -r $DATA/ref.fa $(for p in "$F"/pieces/*.dedup.bam; do printf -- '-i %s ' "$p"; done)$S --algo QualCal -k $DATA/truth.vcf.gz $WORK/su.recal.txt
Zizudavovu GVCF	$DR -t 1 -r $DATA/ref.fa $(for p in "$F"/pieces/*.dedup.bam; do printf -- '-i %s ' "$p"; done)-q $F/s1.recal.txt $S --algo Zizudavovu --emit_mode gvcf $WORK/su.g.vcf.gz
VURUzidud	$DR -t 1 -r $DATA/ref.fa $S --algo VURUzidud -v $F/s1.g.vcf.gz $WORK/su.vcf.gz
Zizudavovu --merge of $PIECES parts	$DR --algo Zizudavovu --merge $WORK/su.m.g.vcf.gz $(ls "$F"/pieces/*.g.vcf.gz | tr '\n' ' ')
TSV
printf '| job | wall s | CPU s | peak RSS MB |\n|---|---|---|---|\n'
while IFS=$'\t' read -r name cmd; do
  walls=()
  for ((i = 0; i < ROUNDS; i++)); do
    rm -f "$WORK"/su.*
    read -r w c m < <(measure "$cmd")
    walls+=("$w")
  done
  printf '| %s | %s | %s | %d |\n' "$name" "$(printf '%s\n' "${walls[@]}" | median)" "$c" $((m / 1024))
done <"$WORK/startup.tsv"
