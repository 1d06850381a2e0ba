#!/usr/bin/env bash
# QualCal on the simulated recalibration set (two read groups with known error
# profiles): the table's layout, byte-identical tables for 1 and 8 threads
# and for four sharded runs merged, and the cycle limit on 100-base reads.
# With QCAL_COUNT_CHECK=1 (bench/qcal-accuracy.sh) also its counts against an
# independent pysam count (ten seconds more, so not in ctest).
set -u
D=${QV_DRIVER:?}
DATA=${QV_TESTDATA:?}
Q=$DATA/qcal
REF=$DATA/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init qcal_table "$D"
cd "$WORK" || exit 1
PY=/usr/bin/python3

run t8 -t 8 -r "$REF" -i "$Q/qcal.bam" --algo QualCal -k "$Q/known.vcf.gz" t.txt
[ "$RC" -eq 0 ] || fail "calibration run: status $RC: $(tail -3 t8.err)"

# Layout: the fixed head, the count lines, the formats and the sums.
$PY - t.txt <<'EOF' || fail "layout"
import re, sys
lines = open(sys.argv[1]).read().split("\n")
head = """#:QUORVANE_QCAL_TABLE.V1:5
#:QUORVANE_QCAL_TABLE:2:17;
#:QUORVANE_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run
Argument	Value
binary_tag_name	null
covariate	ReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate
default_platform	null
deletions_default_quality	45
force_platform	null
indels_context_size	3
insertions_default_quality	45
low_quality_tail	2
maximum_cycle_value	500
mismatches_context_size	2
mismatches_default_quality	-1
no_standard_covs	false
quantizing_levels	16
recalibration_report	null
run_without_dbsnp	false
solid_nocall_strategy	THROW_EXCEPTION
solid_recal_mode	SET_Q_ZERO

#:QUORVANE_QCAL_TABLE:3:94
#:QUORVANE_QCAL_TABLE:Quantized:Quality quantization map
QualityScore	Count	QuantizedScore""".split("\n")
bad = []
if lines[:len(head)] != head:
    bad.append("head differs")
i = len(head)
quant = [l.split("\t") for l in lines[i:i + 94]]
if [int(q[0]) for q in quant] != list(range(94)) or lines[i + 94] != "":
    bad.append("Quantized rows")
if len({q[2] for q in quant}) > 16:
    bad.append("more than 16 quantized levels")
i += 95
tables = {}
for name, cols, digits in (("RecalTable0", 6, None), ("RecalTable1", 6, 2), ("RecalTable2", 8, 2)):
    m = re.fullmatch(r"#:QUORVANE_QCAL_TABLE:(\d+):(\d+)", lines[i])
    if not m or int(m.group(1)) != cols or lines[i + 1] != f"#:QUORVANE_QCAL_TABLE:{name}:":
        bad.append(f"{name} count or title line: {lines[i]!r} {lines[i + 1]!r}")
        break
    n = int(m.group(2))
    rows = [l.split("\t") for l in lines[i + 3:i + 3 + n]]
    if lines[i + 3 + n] != "" or any(len(r) != cols for r in rows):
        bad.append(f"{name}: {n} rows then no empty line")
    tables[name] = rows
    i += 4 + n
if lines[i:] != [""]:
    bad.append("text after the last table")
t0 = {(r[0], r[1]): r for r in tables.get("RecalTable0", [])}
if sorted(t0) != sorted((g, e) for g in ("rg1", "rg2") for e in "MID"):
    bad.append(f"RecalTable0 keys {sorted(t0)}")
else:
    if t0[("rg1", "M")][3] != "40.0000" or t0[("rg2", "M")][3] != "20.0000":
        bad.append("EstimatedQReported of M")
    if any(t0[(g, e)][3] != "45.0000" for g in ("rg1", "rg2") for e in "ID"):
        bad.append("EstimatedQReported of I and D")
    if not all(re.fullmatch(r"\d+\.\d{4}", r[2]) and re.fullmatch(r"\d+\.\d{2}", r[5]) for r in t0.values()):
        bad.append("RecalTable0 number formats")
for name, e, o in (("RecalTable1", 3, 5), ("RecalTable2", 5, 7)):
    if not all(re.fullmatch(r"\d+\.\d{2}", r[e]) and re.fullmatch(r"\d+\.\d{2}", r[o]) for r in tables.get(name, [])):
        bad.append(f"{name} number formats")
t1obs = sum(int(r[4]) for r in tables.get("RecalTable1", []))
if sum(int(q[1]) for q in quant) != t1obs:
    bad.append("Quantized counts do not sum to the RecalTable1 observations")
t2 = tables.get("RecalTable2", [])
cyc = [int(r[2]) for r in t2 if r[3] == "Cycle"]
ctx = [r[2] for r in t2 if r[3] == "Context"]
if min(cyc) != -100 or max(cyc) != 100 or 0 in cyc:
    bad.append("cycles")
if not all(len(c) == (2 if r[4] == "M" else 3) and set(c) <= set("ACGT") for c, r in zip(ctx, [r for r in t2 if r[3] == "Context"])):
    bad.append("contexts")
if t2 and [r[3] for r in t2] != sorted((r[3] for r in t2), key=lambda x: x != "Context"):
    bad.append("context lines must all come before cycle lines")
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF

# Counts against an independent count.
if [ "${QCAL_COUNT_CHECK:-0}" = 1 ]; then
  $PY "$HERE/qcal_count_check.py" "$REF" "$Q/qcal.bam" "$Q/known.vcf.gz" t.txt >count.log 2>&1
  RC=$?
  cat count.log
  [ "$RC" -eq 0 ] || fail "counts: $(grep -v '^ok' count.log)"
fi

# Threads and shards.
run t1 -t 1 -r "$REF" -i "$Q/qcal.bam" --algo QualCal -k "$Q/known.vcf.gz" t1.txt
[ "$RC" -eq 0 ] && cmp -s t.txt t1.txt || fail "-t 1 and -t 8 differ"
n=0
for S in chr1:1-1200000 chr1:1200001-2500000 chr2 chr3; do
  n=$((n + 1))
  run shard$n -t 4 -r "$REF" -i "$Q/qcal.bam" --shard "$S" --algo QualCal -k "$Q/known.vcf.gz" p$n.bin
  [ "$RC" -eq 0 ] || fail "sharded run $S: status $RC"
done
run merge --algo QualCal --merge m.txt p1.bin p2.bin p3.bin p4.bin
[ "$RC" -eq 0 ] || fail "merge: status $RC: $(tail -2 merge.err)"
cmp -s m.txt t.txt || fail "merged table differs from the unsharded one"
ls ./*.tmp* >/dev/null 2>&1 && fail "temporary table left behind"

# The largest error count on request.
QualCal_print_max_error=1 run maxerr --algo QualCal --merge m2.txt p3.bin p4.bin
grep -Eq '^maxError = [0-9]+, [0-9]+ bits$' maxerr.err || fail "maxError line missing"

# 100-base reads exceed a maximum cycle of 50: the traversal fails.
run cyc50 -t 2 -r "$REF" -i "$Q/qcal.bam" --algo QualCal --cycle_val_max 50 c50.txt
[ "$RC" -eq 255 ] || fail "cycle_val_max 50: status $RC"
grep -qxF "Error: cycle 100 exceeding the maximum allowed: 50, please use the --cycle_val_max argument to increase the maximum allowed value, which will increase the memory consumption" cyc50.err ||
  fail "cycle message: $(tail -2 cyc50.err)"
[ -e c50.txt ] && fail "a failed run left c50.txt"
ls c50.txt.tmp* >/dev/null 2>&1 && fail "a failed run left a temporary table"
finish
