#!/usr/bin/env bash
# The CNV algorithm beside its peers, in one run:
#   bench/cnv_run.sh [ROUNDS]
# 1. Calls against cnvkit (`cnvkit batch --method amplicon --segment-method
#    cbs`) on the capture-design test set (scripts/gen-cnv-data.py): both must
#    find the three planted events, and each of our boundaries must lie
#    within 2 targets of cnvkit's.
# 2. Counting: the benchmark BAM (bench/gen-data.sh; full when present, else
#    quick) over 20 000 targets of 200 bp, `--create_coverage` at 1, 2 and 8
#    threads against `samtools bedcov -c` and, when installed, `mosdepth -n -x
#    -t N --by` and `bedtools multicov`.
# 3. Panel creation from 40 normals' counts without BAMs (20 000 targets)
#    against `cnvkit reference` on .cnn files of the same counts.
# 4. Calling one case from its counts against `cnvkit fix` plus
#    `cnvkit segment -m cbs`.
# Median wall seconds, CPU seconds and peak RSS (kB) over ROUNDS (default 3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ROUNDS=${1:-3}
cmake --build "$BUILD" --target driver >/dev/null
DRV=$BUILD/driver
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvcnvrun.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
command -v cnvkit >/dev/null || { echo "cnvkit missing (scripts/install-deps.sh)" >&2; exit 1; }
TD=${QV_TESTDATA:-$BUILD/testdata}
bash "$ROOT/scripts/gen-testdata.sh" "$TD" cnv >/dev/null
D=$TD/cnv
REF=$TD/ref.fa

echo "== calls against cnvkit"
NORMALS=()
for s in N01 N02 N03 N04 N05 N06 N07 N08 N09 N10; do NORMALS+=(-i "$D/$s.bam"); done
(cd "$WORK" &&
  "$DRV" -r "$REF" "${NORMALS[@]}" --algo CNV --target "$D/targets.bed" --create_pon pon.h5 2>/dev/null &&
  "$DRV" -r "$REF" -i "$D/C.bam" --algo CNV --target "$D/targets.bed" --pon pon.h5 C.seg 2>/dev/null &&
  cnvkit batch "$D/C.bam" --normal "$D"/N*.bam --targets "$D/targets.bed" --fasta "$REF" --method amplicon \
    --segment-method cbs -d ck -p 3 >ck.log 2>&1)
/usr/bin/python3 - "$WORK/C.seg" "$WORK/ck/C.cns" "$D/targets.bed" "$D/truth.tsv" <<'PY'
import sys
seg, cns, bed, truth = sys.argv[1:5]
rows = [l.split()[:4] for l in open(bed)]
index = {r[3]: i for i, r in enumerate(rows)}
# Padded bounds; the split of overlapping pairs only moves inner ends.
first = {(r[0], max(0, int(r[1]) - 250)): i for i, r in enumerate(rows)}
last = {(r[0], int(r[2]) + 250): i for i, r in enumerate(rows)}
def nearest(table, c, pos):
    return min((abs(p - pos), i) for (cc, p), i in table.items() if cc == c)[1]
ours = []
for l in list(open(seg))[1:]:
    f = l.split("\t")
    if f[6].strip() != "0":
        ours.append((f[1], nearest(first, f[1], int(f[2]) - 1), nearest(last, f[1], int(f[3])), f[6].strip()))
peer = []
for l in list(open(cns))[1:]:
    f = l.split("\t")
    genes = f[3].split(",")
    if abs(float(f[4])) > 0.25:
        peer.append((f[0], index[genes[0]], index[genes[-1]], "+" if float(f[4]) > 0 else "-"))
events = [l.split() for l in open(truth)]
print("planted: %s" % [(e[0], e[1], e[2], e[5]) for e in events])
print("ours:    %s" % [(c, rows[a][3], rows[b][3], s) for c, a, b, s in ours])
print("cnvkit:  %s" % [(c, rows[a][3], rows[b][3], s) for c, a, b, s in peer])
ok = len(ours) == len(peer) == len(events) == 3
for o, p in zip(ours, peer):
    ok = ok and o[0] == p[0] and o[3] == p[3] and abs(o[1] - p[1]) <= 2 and abs(o[2] - p[2]) <= 2
print("same three events, boundaries within 2 targets: %s" % ("PASS" if ok else "FAIL"))
PY

echo "== counting: up to 20000 targets (median wall s, cpu s, peak RSS kB)"
MODE=quick
[ -f "$BUILD/bench-data/full/.complete" ] && MODE=full
bash "$ROOT/bench/gen-data.sh" "$BUILD/bench-data/$MODE" "$MODE" >/dev/null
B=$BUILD/bench-data/$MODE
/usr/bin/python3 "$ROOT/bench/cnv_counts.py" "$WORK/c" 20000 1 "$B/ref.fa.fai"
awk 'BEGIN{OFS="\t"} {b = $2 - 250; if (b < 0) b = 0; print $1, b, $3 + 250, $4}' "$WORK/c/targets.bed" >"$WORK/padded.bed"
echo "data: $MODE ($(du -h "$B/reads.bam" | cut -f1) BAM)"
for t in 1 2 8; do
  cmds=("$DRV -t $t -r $B/ref.fa -i $B/reads.bam --algo CNV --target $WORK/c/targets.bed --create_coverage $WORK/cov$t.tsv")
  labels=("driver -t $t")
  if command -v mosdepth >/dev/null; then
    cmds+=("mosdepth -n -x -t $t --by $WORK/padded.bed $WORK/md$t $B/reads.bam"); labels+=("mosdepth -t $t")
  fi
  if [ "$t" = 1 ]; then
    cmds+=("samtools bedcov -c $WORK/padded.bed $B/reads.bam"); labels+=("samtools bedcov -c")
    if command -v bedtools >/dev/null; then
      cmds+=("bedtools multicov -bams $B/reads.bam -bed $WORK/padded.bed"); labels+=("bedtools multicov")
    fi
  fi
  mapfile -t res < <(round_robin "$ROUNDS" "${cmds[@]}")
  for i in "${!labels[@]}"; do printf '%-20s %s\n' "${labels[i]}" "${res[i]}"; done
done

echo "== panel from 40 normals' counts, 20000 targets"
/usr/bin/python3 "$ROOT/bench/cnv_counts.py" "$WORK/p" 20000 40
cd "$WORK/p"
mapfile -t res < <(round_robin "$ROUNDS" \
  "$DRV -r $REF --algo CNV --target targets.bed --create_pon --coverage normals.tsv pon.h5" \
  "cnvkit reference N*.targetcoverage.cnn N*.antitargetcoverage.cnn --no-gc --no-edge --no-rmask -o ref.cnn")
printf '%-20s %s\n' "driver" "${res[0]}" "cnvkit reference" "${res[1]}"

echo "== calling one case from its counts, 20000 targets"
mapfile -t res < <(round_robin "$ROUNDS" \
  "$DRV -r $REF --algo CNV --target targets.bed --pon pon.h5 --coverage case.tsv case.seg" \
  "cnvkit fix CASE.targetcoverage.cnn CASE.antitargetcoverage.cnn ref.cnn --no-gc --no-edge --no-rmask -o CASE.cnr && cnvkit segment -m cbs CASE.cnr -o CASE.cns")
printf '%-20s %s\n' "driver" "${res[0]}" "cnvkit fix+segment" "${res[1]}"
