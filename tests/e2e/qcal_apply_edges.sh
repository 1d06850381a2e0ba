#!/usr/bin/env bash
# Recalibration tables applied through the driver on small hand-made reads
# and tables: qualities below min_qual kept, BI/BD added or not, static
# quantization levels, compressed tables, thread counts, read-group matching
# (unknown platform, conflicting tables, no covered group), every loading
# error at 1 and 8 threads, the cycle limit, and the plot data.
set -u
D=${QV_DRIVER:?}
REF=${QV_TESTDATA:?}/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init qcal_apply_edges "$D"
cd "$WORK" || exit 1
PY=/usr/bin/python3

CHR3=$(samtools faidx "$REF" chr3:1-700 | tail -n +2 | tr -d '\n')
$PY "$HERE/qcal_apply_fixture.py" "$REF.fai" "$CHR3" . || { echo "fixture failed"; exit 1; }
samtools sort -o reads.bam reads.sam 2>/dev/null && samtools index reads.bam || { echo "bad fixture"; exit 1; }
view() { samtools view "$1"; }

rw() {  # rw NAME THREADS [driver options...]: ReadWriter into NAME.bam
  local name=$1 t=$2
  shift 2
  run "$name" -t "$t" -r "$REF" -i reads.bam "$@" --algo ReadWriter "$name.bam"
}

rw plain 8 -q t.txt
[ "$RC" -eq 0 ] && samtools quickcheck plain.bam || fail "plain run: status $RC: $(tail -2 plain.err)"
[ "$(view plain.bam | grep -c 'BI:Z:.*BD:Z:')" = 40 ] || fail "every read carries BI and BD"
rw t1 1 -q t.txt
cmp -s <(view plain.bam) <(view t1.bam) || fail "-t 1 and -t 8 differ"
bgzip -c t.txt >t.txt.gz
rw gz 8 -q t.txt.gz
cmp -s <(view plain.bam) <(view gz.bam) || fail "a bgzipped table gives other records"

# Per base: input quality, output without levels, with levels, rounded down.
rw lv 2 --read_filter QualCalFilter,table=t.txt,levels=10/20/30
rw lvd 2 --read_filter QualCalFilter,table=t.txt,levels=20/10/30,rounding_down=true
rw noindel 2 --read_filter QualCalFilter,table=t.txt,indel=false
[ "$(view noindel.bam | grep -c 'BI:Z')" = 0 ] || fail "indel=false added BI/BD"
cmp -s <(view plain.bam | cut -f11) <(view noindel.bam | cut -f11) || fail "indel=false changed base qualities"
$PY - reads.bam plain.bam lv.bam lvd.bam <<'EOF' || fail "qualities and levels"
import sys
import pysam
def quals(p):
    with pysam.AlignmentFile(p) as f:
        return {r.query_name: list(r.query_qualities) for r in f}
src, plain, lv, lvd = (quals(p) for p in sys.argv[1:5])
def up(v):  # nearest level by accuracy, ties to the lower; 0-5 stay
    a = lambda x: 1 - 10 ** (-x / 10)
    if v < 6:
        return v
    b = 6
    for p in (10, 20, 30):
        if v < p:
            return p if a(v) - a(b) > a(p) - a(v) else b
        b = p
    return 30
def down(v):
    return v if v < 6 else 6 if v < 10 else 10 if v < 20 else 20 if v < 30 else 30
bad = []
seen = set()
for name, q in src.items():
    for i, v in enumerate(q):
        p = plain[name][i]
        if v < 6 and p != v:
            bad.append(f"{name}[{i}]: quality {v} below min_qual became {p}")
        if v >= 6:
            seen.add(p)
            if lv[name][i] != up(p) or lvd[name][i] != down(p):
                bad.append(f"{name}[{i}]: {p} -> {lv[name][i]} / {lvd[name][i]}")
if len(seen) < 15:
    bad.append(f"recalibrated qualities too uniform: {sorted(seen)}")
print("\n".join(bad[:10]))
sys.exit(1 if bad else 0)
EOF

# Read-group matching.
samtools view -H reads.bam | sed 's/PL:ILLUMINA/PL:NANOPORE/' >nano.sam
samtools reheader nano.sam reads.bam >nano.bam && samtools index nano.bam
run nano -t 2 -r "$REF" -i nano.bam -q t.txt --algo ReadWriter nano_out.bam
[ "$RC" -eq 0 ] || fail "unknown platform: status $RC"
grep -qxF "Warning: read group rg1 has an unknown platform NANOPORE, quality correction will not be applied" nano.err ||
  fail "unknown platform warning: $(grep -i warn nano.err)"
cmp -s <(samtools view -r rg1 reads.bam | cut -f11) <(samtools view -r rg1 nano_out.bam | cut -f11) ||
  fail "rg1 of an unknown platform was recalibrated"
cmp -s <(samtools view -r rg2 plain.bam | cut -f11) <(samtools view -r rg2 nano_out.bam | cut -f11) ||
  fail "rg2 beside an unknown platform"
rw twice 2 -q t.txt -q t.txt
[ "$RC" -eq 1 ] && grep -qxF "Error: read group rg1 is in more than one QualCal tables" twice.err &&
  [ "$(tail -1 twice.err)" = "Error: Conflicting QualCal tables" ] || fail "conflicting tables: $RC $(tail -2 twice.err)"
[ -e twice.bam ] && fail "conflicting tables left output"
sed 's/^rg1\t/rgA\t/; s/^rg2\t/rgB\t/' t.txt >other.txt
rw other 2 -q other.txt
grep -qxF "Warning: none of the QualCal tables is applicable to the input BAM files" other.err ||
  fail "no covered group: no warning"
cmp -s <(view reads.bam | cut -f11) <(view other.bam | cut -f11) || fail "an uncovered table changed qualities"

# Loading errors: status 1, the reader's line, then the load failure; no output.
awk 'BEGIN { t = "" } /RecalTable1:/ { t = 1; print; next } t == 1 && /^rg1\t/ { NF = 5; t = 2 } { print }' OFS='\t' t.txt >fields.txt
head -c -1 t.txt >noend.txt
sed 's/:RecalTable0:/:Foo:/' t.txt >renamed.txt
sed '0,/\tAC\tContext/s//\tACG\tContext/' t.txt >context.txt
head -n -3 t.txt >short.txt
{ sed '1s/:5$/:6/' t.txt; printf '#:QUORVANE_QCAL_TABLE:2:0\n#:QUORVANE_QCAL_TABLE:Extra:\nA\tB\n\n'; } >sixth.txt
sed '0,/^rg1\tM\t/s//rg1\tX\t/' t.txt >letter.txt
cat >errors.tsv <<'EOF'
noend.txt	Error: failed to read table file noend.txt
fields.txt	Error: there should be 6 tokens in this line: rg1	6	M	0	1000000000
renamed.txt	Error: expecting 2-th table RecalTable0 but got Foo
context.txt	Error: length of context ACG does not meet the requirement in this line: rg1	6	ACG	Context	M	0	100000000	
short.txt	Error: table file terminates prematurely: short.txt
sixth.txt	Error: unsupported table Extra
letter.txt	Error: invalid operation X
nothere.txt	Error: Failed to open file nothere.txt: No such file or directory
EOF
for T in 1 8; do
  while IFS=$'\t' read -r table msg; do
    rm -f bad.bam
    run bad -t $T -r "$REF" -i reads.bam -q "$table" --algo ReadWriter bad.bam
    [ "$RC" -eq 1 ] || fail "$table (-t $T): status $RC"
    grep -qF "$msg" bad.err || fail "$table (-t $T): want '$msg', got '$(tail -2 bad.err | head -1)'"
    [ "$(tail -1 bad.err)" = "Error: QualCal failed to load table file $table" ] || fail "$table (-t $T): last line"
    [ -e bad.bam ] && fail "$table (-t $T) left output"
  done <errors.tsv
  awk '/^maximum_cycle_value/ { $0 = sprintf("%5000s", "x") } { print }' t.txt >long.txt
  run toolong -t $T -r "$REF" -i reads.bam -q long.txt --algo ReadWriter bad.bam
  [ "$RC" -eq 1 ] && grep -qF "Recal table line is too long" toolong.err &&
    ! grep -qF "failed to load table" toolong.err || fail "5000-byte line (-t $T): $RC $(tail -2 toolong.err)"
done

# A read longer than the table's maximum cycle ends the traversal.
{ samtools view -H reads.bam; printf 'long\t0\tchr3\t101\t60\t501M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n' \
  "${CHR3:100:501}" "$(printf 'I%.0s' $(seq 501))"; } | samtools view -b -o long.bam - && samtools index long.bam
for T in 1 8; do
  run cyc$T -t $T -r "$REF" -i long.bam -q t.txt --algo ReadWriter cyc.bam
  [ "$RC" -eq 255 ] && grep -qxF "Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max argument to increase the maximum allowed value, which will increase the memory consumption" cyc$T.err ||
    fail "501-base read (-t $T): $RC $(tail -1 cyc$T.err)"
  [ -e cyc.bam ] && fail "501-base read (-t $T) left output"
done

# Plot data of a hand-made table: two context lines of one context merge.
{
  printf '#:QUORVANE_QCAL_TABLE.V1:5\n#:QUORVANE_QCAL_TABLE:2:0;\n#:QUORVANE_QCAL_TABLE:Arguments:x\nArgument\tValue\n\n'
  printf '#:QUORVANE_QCAL_TABLE:3:0\n#:QUORVANE_QCAL_TABLE:Quantized:x\nh\n\n'
  printf '#:QUORVANE_QCAL_TABLE:6:1\n#:QUORVANE_QCAL_TABLE:RecalTable0:\nh\ng\tM\t25.0\t25.0\t200\t2.00\n\n'
  printf '#:QUORVANE_QCAL_TABLE:6:2\n#:QUORVANE_QCAL_TABLE:RecalTable1:\nh\ng\t20\tM\t20.00\t100\t1.00\ng\t30\tM\t30.00\t100\t1.00\n\n'
  printf '#:QUORVANE_QCAL_TABLE:8:4\n#:QUORVANE_QCAL_TABLE:RecalTable2:\nh\n'
  printf 'g\t20\tAC\tContext\tM\t20.00\t100\t1.00\ng\t30\tAC\tContext\tM\t30.00\t100\t1.00\n'
  printf 'g\t30\t-10\tCycle\tM\t30.00\t100\t1.00\ng\t30\t-2\tCycle\tM\t30.00\t100\t1.00\n\n'
} >p.txt
run plot --algo QualCal --plot --after p.txt plot.csv
[ "$RC" -eq 0 ] || fail "plot: status $RC: $(tail -1 plot.err)"
cat >plot.want <<'EOF'
ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,AverageReportedQuality,Accuracy,Recalibration
g,AC,Context,Base Substitution,200,2.00,22.00,22.60,-0.60,After
g,-10,Cycle,Base Substitution,100,1.00,30.00,30.00,0.00,After
g,-2,Cycle,Base Substitution,100,1.00,30.00,30.00,0.00,After
g,20,QualityScore,Base Substitution,100,1.00,20.00,20.00,0.00,After
g,30,QualityScore,Base Substitution,100,1.00,30.00,30.00,0.00,After
EOF
diff plot.want plot.csv >plot.diff || fail "plot rows: $(cat plot.diff)"
run plotbad --algo QualCal --plot --before p.txt --after nothere.txt plot2.csv
[ "$RC" -eq 255 ] && [ "$(tail -1 plotbad.err)" = "Error: QualCal failed to load table file nothere.txt" ] ||
  fail "unloadable plot table: $RC $(tail -1 plotbad.err)"
[ -e plot2.csv ] && fail "a failed plot left plot2.csv"
finish
