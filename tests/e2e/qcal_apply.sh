#!/usr/bin/env bash
# The recalibration loop on the simulated set: a table counted from qcal.bam
# and applied to it gives qualities that match the observed error rates
# (pysam), a second calibration pass finds little left to correct, the plot
# data compares both tables, and the records do not depend on the thread
# count or on the table's source (local, bgzipped, HTTP on loopback).
set -u
D=${QV_DRIVER:?}
DATA=${QV_TESTDATA:?}
Q=$DATA/qcal
REF=$DATA/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init qcal_apply "$D"
cd "$WORK" || exit 1
PY=/usr/bin/python3
SRV=
trap '[ -n "$SRV" ] && kill "$SRV" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
view() { samtools view "$1"; }

run t -t 8 -r "$REF" -i "$Q/qcal.bam" --algo QualCal -k "$Q/known.vcf.gz" t.txt
[ "$RC" -eq 0 ] || fail "calibration run: status $RC: $(tail -2 t.err)"
run recal -t 8 -r "$REF" -i "$Q/qcal.bam" -q t.txt --algo ReadWriter recal.bam
[ "$RC" -eq 0 ] && samtools quickcheck recal.bam || fail "recalibration run: status $RC: $(tail -2 recal.err)"
[ -z "$(samtools quickcheck -v recal.bam)" ] || fail "quickcheck is not silent"
missing=$(view recal.bam | grep -c -v 'BI:Z:.*BD:Z:')
[ "$missing" = 0 ] || fail "$missing reads without BI and BD"

$PY "$HERE/qcal_apply_check.py" "$REF" recal.bam "$Q/known.vcf.gz" calibrated >cal.log 2>&1 ||
  fail "recalibrated qualities: $(cat cal.log)"
$PY "$HERE/qcal_apply_check.py" "$REF" "$Q/qcal.bam" "$Q/known.vcf.gz" raw >raw.log 2>&1 ||
  fail "the fixture's own qualities: $(cat raw.log)"

run recal1 -t 1 -r "$REF" -i "$Q/qcal.bam" -q t.txt --algo ReadWriter recal1.bam
cmp -s <(view recal.bam) <(view recal1.bam) || fail "-t 1 and -t 8 records differ"
bgzip -c t.txt >t.txt.gz
run gz -t 8 -r "$REF" -i "$Q/qcal.bam" -q t.txt.gz --algo ReadWriter gz.bam
cmp -s <(view recal.bam) <(view gz.bam) || fail "a bgzipped table gives other records"
mkdir srv && cp t.txt srv/
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY
$PY "$HERE/net/http_stand_in.py" files srv --port-file port --log srv.log --lifetime 300 2>srv.err &
SRV=$!
for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
if [ -s port ]; then
  run http -t 8 -r "$REF" -i "$Q/qcal.bam" -q "http://127.0.0.1:$(cat port)/t.txt" --algo ReadWriter http.bam
  cmp -s <(view recal.bam) <(view http.bam) || fail "a table over HTTP gives other records: $(tail -2 http.err)"
else
  fail "the HTTP stand-in did not start: $(cat srv.err)"
fi

# Second pass: the recalibrated reads report what they are.
run t2 -t 8 -r "$REF" -i "$Q/qcal.bam" -q t.txt --algo QualCal -k "$Q/known.vcf.gz" t2.txt
[ "$RC" -eq 0 ] || fail "second pass: status $RC"
$PY - t.txt t2.txt <<'EOF' || fail "second-pass RecalTable0"
import sys
def m_lines(path):
    t, out = None, {}
    for line in open(path):
        if line.startswith("#:QUORVANE_QCAL_TABLE:RecalTable"):
            t = line.strip()
            continue
        f = line.rstrip("\n").split("\t")
        if t and t.endswith("RecalTable0:") and len(f) == 6 and f[1] == "M":
            out[f[0]] = float(f[2]) - float(f[3])
    return out
first, second = m_lines(sys.argv[1]), m_lines(sys.argv[2])
print(first, second)
ok = set(second) == {"rg1", "rg2"} and all(abs(d) <= 1 for d in second.values()) and abs(first["rg1"]) > 15
sys.exit(0 if ok else 1)
EOF

run plot --algo QualCal --plot --before t.txt --after t2.txt plot.csv
[ "$RC" -eq 0 ] || fail "plot: status $RC: $(tail -1 plot.err)"
$PY - plot.csv <<'EOF' || fail "plot data"
import sys
lines = open(sys.argv[1]).read().split("\n")
assert lines[-1] == ""
head = "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,AverageReportedQuality,Accuracy,Recalibration"
bad = [] if lines[0] == head else ["header"]
rows = [l.split(",") for l in lines[1:-1]]
labels = [r[9] for r in rows]
if labels != sorted(labels, key=lambda x: x != "Before") or set(labels) != {"Before", "After"}:
    bad.append("Before rows must all come first")
order = {"Context": 2, "Cycle": 3, "QualityScore": 4}
events = {"Base Substitution": 0, "Base Insertion": 1, "Base Deletion": 2}
for label in ("Before", "After"):
    keys = [(r[0], order[r[2]], r[1], events[r[3]]) for r in rows if r[9] == label]
    if keys != sorted(keys):
        bad.append(label + " rows out of order")
for r in rows:
    if r[0] != "rg1" or r[2] != "QualityScore" or r[3] != "Base Substitution" or int(r[4]) < 20000:
        continue
    q, acc = int(r[1]), float(r[8])
    if r[9] == "Before" and acc > -10:
        bad.append(f"Before Q{q}: accuracy {acc}")
    if r[9] == "After" and (acc < -1.5 or (q <= 22 and abs(acc) > 1.5)):
        bad.append(f"After Q{q}: accuracy {acc}")
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
finish
