#!/usr/bin/env bash
# SVSolver beside the I/O floor (bcftools view -Oz of the same file) in one run:
#   bench/svsolver.sh REF.fa [N]
# The fixture writes N random joins (2N breakends) and N SNVs (default
# 500000). SVSolver runs at -t 1, 2 and 8; the target is a wall time of at
# most 3x the floor at each thread count. The run's profiling counters give
# the load / solve / save split.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
REF=$1
N=${2:-500000}
cmake --build "$BUILD" --target driver >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvsvsolver.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
/usr/bin/python3 "$ROOT/tests/algo/sv/svsolver_fixture.py" "$REF" bnd.vcf exp.tsv --random "$N"
# The floor tool will not write back the fixture's line without sample columns.
grep -vP '^\S+\t6000\t' bnd.vcf | bgzip > bnd.vcf.gz
tabix -p vcf bnd.vcf.gz
echo "records: $(bgzip -dc bnd.vcf.gz | grep -vc '^#')"
wall() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2> last.err; e=$(date +%s.%N); echo "$e - $s" | bc; }
for t in 1 2 8; do
  floor=$(wall bcftools view -Oz --threads "$t" -o /dev/null bnd.vcf.gz)
  ours=$(/usr/bin/time -f "%M" -o rss.txt bash -c "$(declare -f wall); wall '$BUILD/driver' -t $t -r '$REF' --algo SVSolver -v bnd.vcf.gz out.vcf.gz")
  echo "threads $t: svsolver ${ours}s, floor ${floor}s, ratio $(echo "scale=2; $ours / $floor" | bc), peak RSS $(cat rss.txt) KB"
  grep -E "^svsolver_(load|solve|save):" last.err || true
done
