#!/usr/bin/env bash
# TNcnv's het-site pileup beside samtools mpileup, in one run:
#   bench/tncnv_pileup.sh [ROUNDS]
# A tumor/normal pair made from the benchmark BAM (bench/gen-data.sh; full
# when present, else quick) under two sample names, 20 000 targets of 200 bp
# (bench/cnv_counts.py). Time to the het files: the driver's wall time less
# its finishing step (its "done" profile line), at 1, 2 and 8 threads,
# against `samtools mpileup -l targets.bed -q 30 -Q 20 -B N.bam T.bam`
# (one thread; it piles up every target base too). Then the finishing step
# alone: wall time split between SNP segmentation and the modellers.
# Median wall seconds, CPU seconds and peak RSS (kB) over ROUNDS (default 3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ROUNDS=${1:-3}
cmake --build "$BUILD" --target driver >/dev/null
DRV=$BUILD/driver
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvtncnv.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
MODE=quick
[ -f "$BUILD/bench-data/full/.complete" ] && MODE=full
bash "$ROOT/bench/gen-data.sh" "$BUILD/bench-data/$MODE" "$MODE" >/dev/null
B=$BUILD/bench-data/$MODE
/usr/bin/python3 "$ROOT/bench/cnv_counts.py" "$WORK/c" 20000 1 "$B/ref.fa.fai" >/dev/null
T=$WORK/c/targets.bed
samtools addreplacerg -r '@RG\tID:N\tSM:N' -o "$WORK/N.bam" "$B/reads.bam"
samtools addreplacerg -r '@RG\tID:T\tSM:T' -o "$WORK/T.bam" "$B/reads.bam"
samtools index "$WORK/N.bam"
samtools index "$WORK/T.bam"
# A flat tangent-normal file and one neutral segment per contig over it.
/usr/bin/python3 - "$T" "$WORK/tn.tsv" "$WORK/T.seg" <<'PY'
import sys
rows = [l.split()[:4] for l in open(sys.argv[1])]
with open(sys.argv[2], "w") as f:
    f.write("contig\tstart\tstop\tname\tT\n")
    for c, b, e, n in rows:
        f.write("%s\t%d\t%s\t%s\t%.6f\n" % (c, int(b) + 1, e, n, 0.0))
with open(sys.argv[3], "w") as f:
    f.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n")
    runs = []
    for r in rows:
        if runs and runs[-1][0][0] == r[0]:
            runs[-1].append(r)
        else:
            runs.append([r])
    for run in runs:
        f.write("T\t%s\t%d\t%s\t%d\t0.000000\t0\n" % (run[0][0], int(run[0][1]) + 1, run[-1][2], len(run)))
PY
echo "data: $MODE ($(du -h "$B/reads.bam" | cut -f1) BAM, twice), $(wc -l <"$T") targets"
TN="--algo TNcnv --tumor_sample T --normal_sample N --tan_normal $WORK/tn.tsv --cnv $WORK/T.seg"
echo "== pileup to the het files (median wall s, cpu s, peak RSS kB; driver lines are whole runs)"
for t in 1 2 8; do
  "$DRV" -t $t -r "$B/ref.fa" -i "$WORK/N.bam" -i "$WORK/T.bam" --interval "$T" $TN "$WORK/o$t" \
    >/dev/null 2>"$WORK/o$t.err" || true
  printf 'finishing step at -t %s: %s s; het sites: %s\n' "$t" \
    "$(awk '$1 == "done:" {print $8}' "$WORK/o$t.err")$(grep -m1 'no heterozygous' "$WORK/o$t.err" | sed 's/^/ (/; s/$/)/')" "$(($(wc -l <"$WORK/o${t}_normal.het") - 1))"
  # The model may find too few het sites in the benchmark BAM and stop: the
  # het files are written by then, which is what is timed here.
  cmds=("$DRV -t $t -r $B/ref.fa -i $WORK/N.bam -i $WORK/T.bam --interval $T $TN $WORK/r$t; true")
  labels=("driver -t $t")
  if [ "$t" = 1 ]; then
    cmds+=("samtools mpileup -l $T -q 30 -Q 20 -B $WORK/N.bam $WORK/T.bam"); labels+=("samtools mpileup")
  fi
  mapfile -t res < <(round_robin "$ROUNDS" "${cmds[@]}")
  for i in "${!labels[@]}"; do printf '%-20s %s\n' "${labels[i]}" "${res[i]}"; done
  grep -E "^(fetch_ref|initial_location|find_interval|snp_segmentation|acnv_modelling):" "$WORK/o$t.err" || true
done
