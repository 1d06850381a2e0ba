#!/usr/bin/env bash
# Structural variants side by side with delly, in one run:
#   bench/sv.sh [--quick] [--threads "1 2 8"] [--scale "20000 100000"]
#     [--scale-pairs "1000000"]
# Data: scripts/gen-sv-data.sh's full set under bench/data/sv (10 Mb, tumor
# 30x with half its reads from the tumor haplotype, normal 30x), or the quick
# set with --quick. Ours = TNsv evidence + the SV core (driver_test
# TestSVCore) on its default road (breakend pairs and insertions confirmed by
# read pairs) and in syn mode, with and without split-read realignment
# through bwa; the default road's profiling counters per thread count; peer =
# delly call + delly filter -f somatic (PASS records); Pelwick end to end
# (both detectors, SV stage, merge), its SV records scored alike. Speed: wall, CPU and
# peak RSS per thread count, the evidence step alone, and the evidence step
# against the read-decoding floor (samtools view -c). Accuracy:
# scripts/sv-accuracy.py at 20 and 100 bp. --scale: the core alone in syn
# mode on synthetic evidence of each size (bench/gen-sv-evidence.py, 100 Mb,
# no reads), wall and peak RSS at -t 8; --scale-pairs: the same evidence
# through the breakend-pair and insertion stages (--pairend_mode 0). Writes
# bench/results/sv.md.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DRIVER=${DRIVER:-$ROOT/build/driver}
DRIVER_TEST=${DRIVER_TEST:-$ROOT/build/tests/driver_test}
PY=/usr/bin/python3
QUICK=
THREADS="1 2 8"
SCALE=
SCALE_PAIRS=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) QUICK=--quick ;;
    --threads) THREADS=$2; shift ;;
    --scale) SCALE=$2; shift ;;
    --scale-pairs) SCALE_PAIRS=$2; shift ;;
    *) echo "usage: sv.sh [--quick] [--threads \"1 2 8\"] [--scale \"LINES ...\"]" >&2; exit 1 ;;
  esac
  shift
done
DATA=$ROOT/bench/data/sv${QUICK:+-quick}
OUT=$ROOT/bench/results/sv.md
mkdir -p "$ROOT/bench/results"
bash "$ROOT/scripts/gen-sv-data.sh" "$DATA" $QUICK
WORK=$(mktemp -d /tmp/qv_svbench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
S=$DATA
ev() { echo "$DRIVER -t $1 -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL"; }
core() {  # threads out [options]: the core in syn mode on the evidence of $WORK/ev
  local t=$1 o=$2
  shift 2
  echo "$DRIVER_TEST -t $t -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --algo TestSVCore --tumor_sample TUMOR \
    --normal_sample NORMAL --clip_evidence $WORK/ev.d.vcf.gz --pair_evidence $WORK/ev.m.vcf.gz --syn_mode 1 $* $o"
}
# The test entry needs no traversal of its own (the evidence pass did it):
# a one-base interval keeps the driver from decoding every read for nothing.
coredef() {  # threads out [options]: the core on its default road
  local t=$1 o=$2
  shift 2
  echo "$DRIVER_TEST -t $t -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --interval chr1:1-1 --algo TestSVCore --tumor_sample TUMOR \
    --normal_sample NORMAL --clip_evidence $WORK/ev.d.vcf.gz --pair_evidence $WORK/ev.m.vcf.gz $* $o"
}
evidence() { echo "$(ev "$1") --data_tmp_output $WORK/ev.d.vcf.gz --mate_tmp_output $WORK/ev.m.vcf.gz $WORK/ev"; }
ours() { echo "$(evidence "$1") && $(core "$1" "$WORK/ours.vcf.gz")"; }
oursdef() { echo "$(evidence "$1") && $(coredef "$1" "$WORK/ours_def.vcf.gz")"; }
HAVE_DELLY=0
declare -A DELLY_WALL
command -v delly >/dev/null && HAVE_DELLY=1
printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' > "$WORK/samples.tsv"
peer() {
  echo "OMP_NUM_THREADS=$1 delly call -g $S/ref.fa -o $WORK/delly.bcf $S/tumor.bam $S/normal.bam >/dev/null 2>&1 && \
    delly filter -f somatic -s $WORK/samples.tsv -o $WORK/delly.f.bcf $WORK/delly.bcf >/dev/null 2>&1"
}
{
  echo "# Structural variants"
  echo
  echo "$(date -u +%F) on $(nproc) cores; data $(basename "$DATA"); peer: delly $([ $HAVE_DELLY = 1 ] && delly --version 2>&1 | head -1 || echo 'not installed')"
  echo
  echo "## Speed"
  echo
  echo "| threads | ours wall s | ours CPU s | ours RSS MB | default road wall s | CPU s | RSS MB | evidence wall s | floor wall s | evidence/floor | delly wall s | ours/delly | default/delly | evidence/delly |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
} >"$OUT"
for t in $THREADS; do
  read -r w c m < <(round_robin 1 "$(ours "$t")")
  read -r pw pc pm < <(round_robin 1 "$(oursdef "$t")")
  read -r ew ec em < <(round_robin 3 "$(ev "$t") --data_tmp_output $WORK/e.d.vcf.gz --mate_tmp_output $WORK/e.m.vcf.gz $WORK/e")
  read -r fw fc fm < <(round_robin 3 "samtools view -@$t -c $S/tumor.bam && samtools view -@$t -c $S/normal.bam")
  dw=.
  if [ $HAVE_DELLY = 1 ]; then read -r dw dc dm < <(round_robin 1 "$(peer "$t")"); fi
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == "." || b == 0) print "."; else printf "%.2f", a / b }'; }
  echo "| $t | $w | $c | $((m / 1024)) | $pw | $pc | $((pm / 1024)) | $ew | $fw | $(ratio "$ew" "$fw") | $dw | $(ratio "$w" "$dw") | $(ratio "$pw" "$dw") | $(ratio "$ew" "$dw") |" >>"$OUT"
  DELLY_WALL[$t]=$dw
done
# The combined caller end to end (one traversal for SNVs, indels and the SV
# evidence, the SV stage, the merge) against delly, which calls SVs only.
pelwick() {  # threads out [options]
  local t=$1 o=$2
  shift 2
  echo "$DRIVER -t $t -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --algo Pelwick --tumor_sample TUMOR \
    --normal_sample NORMAL $* $o"
}
{
  echo
  echo "## Pelwick end to end (SNVs, indels and SVs) against delly (SVs only)"
  echo
  echo "| threads | Pelwick wall s | CPU s | RSS MB | delly wall s | Pelwick/delly |"
  echo "|---|---|---|---|---|---|"
} >>"$OUT"
for t in $THREADS; do
  read -r w c m < <(round_robin 1 "$(pelwick "$t" "$WORK/pw$t.vcf.gz")")
  echo "| $t | $w | $c | $((m / 1024)) | ${DELLY_WALL[$t]} | $(ratio "$w" "${DELLY_WALL[$t]}") |" >>"$OUT"
done
# The default road's stages: real seconds per profiling counter and thread
# count, and the reads per second of the read-pair sweep.
eval "$(evidence 8)" >/dev/null 2>&1
{
  echo
  echo "## Default road by stage (real s of each profiling counter)"
  echo
  echo "| counter | $(echo $THREADS | sed 's/ / | /g') |"
  echo "|---|$(for t in $THREADS; do printf -- '---|'; done)"
} >>"$OUT"
for t in $THREADS; do eval "$(coredef "$t" "$WORK/st$t.vcf.gz")" >/dev/null 2>"$WORK/st$t.err"; done
for cn in overall DCResolve BRNTrav BRNResol1 INSTrav BAMTrav advance2nd fetch2nd RPProcess BRNResolve INSResolve \
  DCBNDTrav DCINSTrav BRNResolve2ndRnd INSResolve2ndRnd; do
  row="| $cn |"
  for t in $THREADS; do
    row+=" $(awk -v c="$cn:" '$1 == c { for (i = 2; i < NF; i++) if ($(i + 1) == "real") v = $i } END { print (v == "" ? "." : v) }' "$WORK/st$t.err") |"
  done
  echo "$row" >>"$OUT"
done
READS=$(( $(samtools view -c -F 0x904 $S/tumor.bam) + $(samtools view -c -F 0x904 $S/normal.bam) ))
for t in $THREADS; do
  b=$(awk '$1 == "BAMTrav:" { for (i = 2; i < NF; i++) if ($(i + 1) == "real") v = $i } END { print v + 0 }' "$WORK/st$t.err")
  awk -v t="$t" -v r="$READS" -v b="$b" 'BEGIN { if (b > 0) printf "\n-t %s: BAMTrav %.0f reads/s", t, r / b }' >>"$OUT"
done
echo >>"$OUT"
# Accuracy: without and with realignment, against delly.
eval "$(ours 8)" >/dev/null 2>&1
eval "$(core 8 "$WORK/ours_bwa.vcf.gz" --sv_map_cmd "$ROOT/scripts/sv-align-bwa.sh")" >/dev/null 2>&1
eval "$(coredef 8 "$WORK/ours_def.vcf.gz")" >/dev/null 2>&1
eval "$(coredef 8 "$WORK/ours_def_bwa.vcf.gz" --sv_map_cmd "$ROOT/scripts/sv-align-bwa.sh")" >/dev/null 2>&1
# The SV records of the combined VCF, scored like the core's.
svonly() { zcat "$1" | awk -F'\t' '/^#/ || $8 ~ /(^|;)SVTYPE=/' | bgzip >"$2"; }
eval "$(pelwick 8 "$WORK/pw.vcf.gz")" >/dev/null 2>&1 && svonly "$WORK/pw.vcf.gz" "$WORK/pelwick.vcf.gz"
eval "$(pelwick 8 "$WORK/pwb.vcf.gz" --sv_map_cmd "$ROOT/scripts/sv-align-bwa.sh")" >/dev/null 2>&1 &&
  svonly "$WORK/pwb.vcf.gz" "$WORK/pelwick_bwa.vcf.gz"
{
  echo
  echo "## Accuracy"
  for tol in 20 100; do
    for name in ours_def ours_def_bwa pelwick pelwick_bwa ours ours_bwa delly; do
      f=$WORK/$name.vcf.gz
      [ $name = delly ] && f=$WORK/delly.f.bcf
      [ -e "$f" ] || continue
      echo
      echo "$name, tolerance $tol bp (PASS records):"
      echo
      echo '```'
      $PY "$ROOT/scripts/sv-accuracy.py" "$S/junctions.tsv" "$f" --tolerance $tol --pass-only
      echo '```'
    done
  done
} >>"$OUT"
if [ -n "$SCALE" ]; then
  {
    echo
    echo "## Scale (syn mode, synthetic evidence on 100 Mb, -t 8)"
    echo
    echo "| clip lines | wall s | CPU s | peak RSS MB | DEL recall (20 bp) |"
    echo "|---|---|---|---|---|"
  } >>"$OUT"
  for n in $SCALE; do
    G=$WORK/scale$n
    $PY "$ROOT/bench/gen-sv-evidence.py" "$G" 100 "$n" >/dev/null
    read -r w c m < <(round_robin 1 "$DRIVER_TEST -t 8 -r $G/ref.fa --algo TestSVCore --tumor_sample TUMOR \
      --clip_evidence $G/clip.vcf.gz --pair_evidence $G/pair.vcf.gz --syn_mode 1 $G/out.vcf.gz")
    rec=$($PY "$ROOT/scripts/sv-accuracy.py" "$G/junctions.tsv" "$G/out.vcf.gz" --tolerance 20 | awk '$1 == "DEL" && $2 == "events" { print $5 }')
    echo "| $n | $w | $c | $((m / 1024)) | $rec |" >>"$OUT"
  done
fi
if [ -n "$SCALE_PAIRS" ]; then
  {
    echo
    echo "## Scale of the sequence matching (synthetic evidence on 100 Mb, --pairend_mode 0, -t 8)"
    echo
    echo "| clip lines | wall s | CPU s | peak RSS MB | BRNTrav real s | records |"
    echo "|---|---|---|---|---|---|"
  } >>"$OUT"
  for n in $SCALE_PAIRS; do
    G=$WORK/pscale$n
    $PY "$ROOT/bench/gen-sv-evidence.py" "$G" 100 "$n" >/dev/null
    cmd="$DRIVER_TEST -t 8 -r $G/ref.fa --algo TestSVCore --tumor_sample TUMOR --clip_evidence $G/clip.vcf.gz \
      --pair_evidence $G/pair.vcf.gz --pairend_mode 0 $G/out.vcf.gz"
    read -r w c m < <(round_robin 1 "$cmd")
    eval "$cmd" >/dev/null 2>"$G/err"
    b=$(awk '$1 == "BRNTrav:" { for (i = 2; i < NF; i++) if ($(i + 1) == "real") v = $i } END { print v }' "$G/err")
    echo "| $n | $w | $c | $((m / 1024)) | $b | $(zcat "$G/out.vcf.gz" | grep -vc '^#') |" >>"$OUT"
  done
fi
cat "$OUT"
