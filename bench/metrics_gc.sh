#!/usr/bin/env bash
# GCBias on the generated GC-varying set (scripts/gen-testdata.sh ... gc), too
# heavy for ctest: windows against a count over gc_ref.fa, the detail and
# summary against picard-tools, and the levels of dups.bam (entry order, one
# LIBRARY entry per library, UNIQUE clusters without the duplicates).
# InsertSizeMetricAlgo on reads.bam against the peer is in metrics_peer.sh.
# Usage: bench/metrics_gc.sh [BUILD_DIR]
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd)
export QV_DRIVER=$BUILD/driver QV_TESTDATA=$BUILD/testdata
bash "$HERE/../scripts/gen-testdata.sh" "$QV_TESTDATA" gc || exit 1
T=$QV_TESTDATA/gc
D=$QV_DRIVER
PY=/usr/bin/python3
E2E=$HERE/../tests/e2e
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvgc.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
bad=0
fail() { echo "FAIL: $*"; bad=1; }

$D -t 8 -r $T/gc_ref.fa -i $T/gc.bam --algo GCBias --summary gs.txt gc.txt 2>run.err || fail "driver: $(tail -2 run.err)"
$D -t 1 -r $T/gc_ref.fa -i $T/gc.bam --algo GCBias --summary gs1.txt gc1.txt 2>run1.err || fail "driver -t 1"
cmp -s gc.txt gc1.txt && cmp -s gs.txt gs1.txt || fail "-t 1 and -t 8 differ"
$PY "$E2E/metrics_gc_fixture.py" windows $T/gc_ref.fa gc.txt || fail "windows differ from the count"
PicardCommandLine CollectGcBiasMetrics -R $T/gc_ref.fa -I $T/gc.bam -O p_gc.txt -CHART p_gc.pdf -S p_gs.txt \
  >p.log 2>&1 || fail "peer: $(tail -3 p.log)"
$PY "$E2E/metrics_compare.py" gc gc.txt p_gc.txt || fail "detail differs from the peer"
$PY "$E2E/metrics_compare.py" gcs gs.txt p_gs.txt || fail "summary differs from the peer"

$D -t 8 -r $QV_TESTDATA/ref.fa -i $T/dups.bam --algo GCBias --summary ls.txt \
  --accum_level SAMPLE,LIBRARY,READ_GROUP --also_ignore_duplicates lc.txt 2>l.err || fail "levels: $(tail -2 l.err)"
want=$(printf '%s\n' "All Reads ALL" "All Reads UNIQUE" "Sample ALL sample1" "Sample UNIQUE sample1" \
  "Sample ALL sample2" "Sample UNIQUE sample2" "Library ALL lib_sample1" "Library UNIQUE lib_sample1" \
  "Library ALL lib_sample2" "Library UNIQUE lib_sample2" "Read Group ALL rg1" "Read Group UNIQUE rg1" \
  "Read Group ALL rg2" "Read Group UNIQUE rg2")
got=$(awk -F'\t' 'NR > 1 && NF { print $1, $2 ($13 $14 $15 == "" ? "" : " " $13 $14 $15) }' ls.txt)
[ "$got" = "$want" ] || fail "summary entries: $got"
got=$(awk -F'\t' 'NR > 1 && NF { k = $1 " " $2 ($9 $10 $11 == "" ? "" : " " $9 $10 $11); if (k != last) print k; last = k }' lc.txt)
[ "$got" = "$want" ] || fail "detail entries: $got"
dups=$($PY -c "
import pysam, sys
n = 0
for r in pysam.AlignmentFile(sys.argv[1]).fetch(until_eof=True):
    if r.is_duplicate and (not r.is_paired or r.is_read1) and r.query_length:
        n += 1
print(n)" $T/dups.bam)
all=$(awk -F'\t' '$1 == "All Reads" && $2 == "ALL" { print $4 }' ls.txt)
uniq=$(awk -F'\t' '$1 == "All Reads" && $2 == "UNIQUE" { print $4 }' ls.txt)
[ $((all - dups)) = "$uniq" ] || fail "UNIQUE TOTAL_CLUSTERS $uniq, want $all - $dups"
echo "UNIQUE TOTAL_CLUSTERS $uniq = $all - $dups duplicates"
[ $bad = 0 ] && echo "metrics_gc: all checks passed"
exit $bad
