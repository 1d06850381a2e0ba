#!/usr/bin/env bash
# The Python algorithm's per-window coverage script (tests/data/python/
# coverage.py) side by side with samtools depth -aa and with the same loop
# written over pysam, alternating runs; median wall seconds and ratios; also
# the cost of a no-op engine per window against the same run without it.
#   bench/python_algo.sh [TESTDATA_DIR] [COPIES]
# The BAM is COPIES (default 4) merged copies of the test data's reads.bam.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TD=${1:-${QV_TESTDATA:-$ROOT/build/testdata}}
COPIES=${2:-4}
BUILD=${BUILD_DIR:-build}
D=$ROOT/$BUILD/driver
DT=$ROOT/$BUILD/tests/driver_test
S=$ROOT/tests/data/python
WORK=${PY_BENCH_DIR:-/tmp/qv_python_bench}
mkdir -p "$WORK"
BAM=$WORK/big$COPIES.bam
if [ ! -f "$BAM.bai" ]; then
  samtools merge -@ "$(nproc)" -f -o "$BAM" $(for _ in $(seq "$COPIES"); do echo "$TD/reads.bam"; done)
  samtools index "$BAM"
fi
cat >"$WORK/noop.py" <<'PY'
class Engine:
    def start(self): pass
    def step(self, b, e): pass
    def stop(self): return None
class Algo:
    def __init__(self, ctx): pass
    def open(self): pass
    def engine(self, ctx): return Engine()
    def accumulate(self, x): pass
    def close(self): pass
PY
export PYTHONMALLOC=malloc
secs() { local s; s=$(date +%s.%N); "$@" >/dev/null 2>&1; echo "$(date +%s.%N) - $s" | bc; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
R=3
peer_depth=() peer_py=()
for _ in $(seq $R); do
  peer_depth+=("$(secs samtools depth -aa -o "$WORK/sd.txt" "$BAM")")
  peer_py+=("$(secs /usr/bin/python3 "$ROOT/bench/python_depth_pysam.py" "$BAM" "$WORK/py.txt")")
done
pd=$(printf '%s\n' "${peer_depth[@]}" | median)
pp=$(printf '%s\n' "${peer_py[@]}" | median)
cmp -s "$WORK/sd.txt" "$WORK/py.txt" || echo "warning: the pysam script differs from samtools depth"
echo "samtools depth -aa: $pd s; pysam script: $pp s"
for t in 1 2 8; do
  ours=()
  for _ in $(seq $R); do
    ours+=("$(secs "$D" -t "$t" -r "$TD/ref.fa" -i "$BAM" --algo Python "$S/coverage.py" Algo "$WORK/ours.txt")")
  done
  cmp -s "$WORK/ours.txt" "$WORK/sd.txt" || echo "warning: ours differs from samtools depth at -t $t"
  o=$(printf '%s\n' "${ours[@]}" | median)
  printf 'threads %d: ours %.2f s; ratio vs pysam %.2f, vs samtools depth %.2f\n' "$t" "$o" \
    "$(echo "$o / $pp" | bc -l)" "$(echo "$o / $pd" | bc -l)"
done
# A no-op engine: the traversal time ("execute") it adds per window over a
# read-counting run, leaving out the interpreter's start.
windows=$(awk '{ s += int(($2 + 999) / 1000) } END { print s }' "$TD/ref.fa.fai")
execute() { "$@" 2>&1 >/dev/null | awk '$1 == "execute:" { print $8 }'; }
base=() noop=()
for _ in $(seq $R); do
  base+=("$(execute "$DT" -t 1 -r "$TD/ref.fa" -i "$BAM" --algo TestReadCounter "$WORK/c1.txt")")
  noop+=("$(execute "$DT" -t 1 -r "$TD/ref.fa" -i "$BAM" --algo TestReadCounter "$WORK/c2.txt" --algo Python "$WORK/noop.py")")
done
b=$(printf '%s\n' "${base[@]}" | median)
n=$(printf '%s\n' "${noop[@]}" | median)
printf 'no-op engine: %.2f us per window (%d windows)\n' "$(echo "($n - $b) * 1000000 / $windows" | bc -l)" "$windows"
