#!/usr/bin/env bash
# QualCal on small hand-made SAM cases: platforms and shared platform units,
# the reads that count and those that do not, the alignment-model skips, the
# start rule over split intervals; every option and mode error; partial
# tables merged, and damaged or foreign partial tables refused.
set -u
D=${QV_DRIVER:?}
REF=${QV_TESTDATA:?}/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init qcal_edges "$D"
cd "$WORK" || exit 1

# ref START LEN: chr3 bases from 1-based START.
ref() { samtools faidx "$REF" "chr3:$1-$(($1 + $2 - 1))" | tail -n +2 | tr -d '\n' | tr a-z A-Z; }
# sub SEQ I: SEQ with another base at 0-based index I.
sub() {
  local s=$1 c=${1:$2:1}
  case $c in A) c=C ;; *) c=A ;; esac
  echo "${s:0:$2}$c${s:$(($2 + 1))}"
}
q() { printf 'I%.0s' $(seq 1 "$1"); }
R30=$(ref 1001 30)
Q30=$(q 30)

# mk NAME: sorted, indexed BAM from a SAM body on stdin; the @RG lines come
# from $RGS (one per line, fields separated by blanks).
RGS="ID:g SM:s PL:ILLUMINA"
mk() {
  {
    printf '@HD\tVN:1.6\tSO:coordinate\n'
    awk '{ printf "@SQ\tSN:%s\tLN:%s\n", $1, $2 }' "$REF.fai"
    printf '%s\n' "$RGS" | sed 's/^/@RG /; s/ \+/\t/g'
    sed 's/ \+/\t/g'
  } >"$1.sam"
  samtools sort -o "$1.bam" "$1.sam" 2>"$1.sortlog" && samtools index "$1.bam" ||
    { echo "bad fixture $1: $(cat "$1.sortlog")"; exit 1; }
}
qc() {  # qc NAME BAM [options...]: calibration run into NAME.txt
  local name=$1 bam=$2
  shift 2
  run "$name" -t "${T:-2}" -r "$REF" -i "$bam" "${PRE[@]}" --algo QualCal "$@" "$name.txt"
  [ "$RC" -eq 0 ] || fail "$name: status $RC: $(tail -2 "$name.err")"
}
PRE=()
# t0 FILE ID EVENT COLUMN: a RecalTable0 field (3 EmpiricalQuality .. 6 Errors).
t0() {
  awk -F'\t' -v id="$2" -v ev="$3" -v col="$4" '
    /^#:QUORVANE_QCAL_TABLE:RecalTable/ { t = $0; next }
    t ~ /RecalTable0/ && $1 == id && $2 == ev { print $col }' "$1"
}
expect() {  # expect WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

# Platforms: SOLID and a group without PL are not counted, two groups share
# a platform unit (one row, every line twice), PacBio keys on its ID.
RGS="ID:gI SM:s PL:ILLUMINA PU:P1
ID:gJ SM:s PL:illumina PU:P1
ID:gS SM:s PL:SOLID PU:P2
ID:gN SM:s PU:P3
ID:gP SM:s PL:PacBio PU:P4"
mk plat <<EOF
a 0 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:gI
b 0 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:gJ
c 0 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:gS
d 0 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:gN
e 0 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:gP
f 0 chr3 9001 60 30M * 0 0 $(ref 9001 30) $Q30 RG:Z:gI
EOF
qc plat plat.bam
grep -qxF "Warning: Unsupported platform: SOLID, no recalibration will be performed. " plat.err || fail "SOLID warning"
grep -qxF "QualCal: No platform information for read group gN, ignored" plat.err || fail "no-PL warning"
grep -qxF "QualCal: Missing VCF file of known polymorphic sites, this may lead to inaccurate results" plat.err ||
  fail "known-sites warning"
expect "RecalTable0 groups" "$(awk -F'\t' '/RecalTable0/{t=1;next} /^$/{t=0} t && NR>1 && $1!="ReadGroup"{print $1}' plat.txt | sort -u | tr '\n' ' ')" "gI gJ gP "
expect "shared row M observations" "$(t0 plat.txt gJ M 5)" 90
expect "PacBio M observations" "$(t0 plat.txt gP M 5)" 30
diff <(grep -P '^gI\t' plat.txt | cut -f2-) <(grep -P '^gJ\t' plat.txt | cut -f2-) >/dev/null ||
  fail "the groups sharing a unit differ"
expect "gJ lines follow gI lines" "$(grep -P '^g[IJ]\t' plat.txt | cut -f1 | uniq -c | awk '{print $1}' | sort -u)" 1

RGS="ID:gN SM:s PU:P3"
mk nopl <<EOF
d 0 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:gN
EOF
qc nopl nopl.bam
expect "table without groups" "$(grep -c '^#:QUORVANE_QCAL_TABLE:6:0$' nopl.txt)" 2

# Which reads count: MAPQ 0 and 255, duplicates, QC-failed, secondary and
# skipped-region reads add nothing; supplementary reads count.
RGS="ID:g SM:s PL:ILLUMINA"
mk flags <<EOF
a 0 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:g
b 0 chr3 1001 0 30M * 0 0 $R30 $Q30 RG:Z:g
c 0 chr3 1001 255 30M * 0 0 $R30 $Q30 RG:Z:g
d 1024 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:g
e 512 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:g
f 256 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:g
g 0 chr3 1001 60 10M5N20M * 0 0 $R30 $Q30 RG:Z:g
h 2048 chr3 1001 60 30M * 0 0 $R30 $Q30 RG:Z:g
EOF
for T in 1 8; do
  qc flags$T flags.bam
  expect "counted reads (-t $T)" "$(t0 flags$T.txt g M 5)" 60
done
T=2

# One aligned base with a mismatch; reads ending at the contig's end.
mk one <<EOF
a 0 chr3 1001 60 1M * 0 0 $(sub "${R30:0:1}" 0) I RG:Z:g
EOF
qc one one.bam
grep -qxF "Warning: query length is 1. Skip this read" one.err || fail "query length warning"
expect "one base" "$(grep -c '^#:QUORVANE_QCAL_TABLE:6:0$' one.txt)" 2
E20=$(ref 16481 20)
mk endclean <<EOF
a 0 chr3 16481 60 20M * 0 0 $E20 $(q 20) RG:Z:g
EOF
mk enddirty <<EOF
a 0 chr3 16481 60 20M * 0 0 $(sub "$E20" 10) $(q 20) RG:Z:g
EOF
qc endclean endclean.bam
qc enddirty enddirty.bam
expect "clean read at the contig end" "$(t0 endclean.txt g M 5)/$(t0 endclean.txt g M 6)" 20/0.00
expect "read with a mismatch at the contig end" "$(grep -c '^#:QUORVANE_QCAL_TABLE:6:0$' enddirty.txt)" 2

# Two intervals one base apart: a read starting before the second and
# overlapping it counts once.
mk split <<EOF
a 0 chr3 1991 60 30M * 0 0 $(ref 1991 30) $Q30 RG:Z:g
EOF
printf 'chr3\t1000\t2000\nchr3\t2001\t3000\n' >two.bed
PRE=(--interval two.bed)
qc split split.bam
PRE=()
expect "read over two intervals" "$(t0 split.txt g M 5)" 30

# Option and mode errors: a message, a non-zero status, no output.
printf '##fileformat=VCFv4.2\n##contig=<ID=chr3,length=999>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr3\t10\t.\tA\tC\t.\t.\t.\n' |
  bgzip -c >bad.vcf.gz && tabix -p vcf bad.vcf.gz
cat >errors.tsv <<'EOF'
-r REF -i BAM --algo QualCal	QualCal: missing output file
-r REF -i BAM --algo QualCal out.txt out2.txt	QualCal: extra argument after output
-r REF -i BAM --algo QualCal -k bad.vcf.gz out.txt	QualCal: Contigs in vcf bad.vcf.gz are not compatible with reference
-r REF -i BAM --algo QualCal --bogus out.txt	QualCal: unknown option
-i BAM --algo QualCal out.txt	QualCal: missing reference
-r REF -i BAM --algo QualCal --merge out.txt p.bin	QualCal: --merge must not have input reference or bam files
-r REF -i BAM --algo QualCal --plot --before t.txt out.txt	QualCal: --plot must not have input reference or bam files
--algo QualCal --merge out.txt	QualCal: no partial files for merge
--algo QualCal --merge --plot out.txt p.bin	QualCal: --merge and --plot options are mutally exclusive
--algo QualCal out.txt	QualCal: --merge or --plot option is expected, or missing input reference and bam files
--algo QualCal --plot out.txt	QualCal: no input for plot
--algo QualCal --plot --before nothere.txt out.txt	Error: QualCal failed to load table file nothere.txt
-r REF -i BAM --algo QualCal --cycle_val_max 0 out.txt	Error: QualCal: Invalid cycle_val_max value 0
-r REF -i BAM --algo QualCal --cycle_val_max 100001 out.txt	Error: QualCal: Invalid cycle_val_max value 100001
EOF
n=0
while IFS=$'\t' read -r args msg; do
  n=$((n + 1))
  rm -f out.txt
  # shellcheck disable=SC2086
  set -- ${args//REF/$REF}
  run err$n "${@//BAM/flags.bam}"
  [ "$RC" -ne 0 ] || fail "'$args': status 0"
  grep -qxF "$msg" err$n.err || fail "'$args': want '$msg', got '$(tail -1 err$n.err)'"
  [ -e out.txt ] && fail "'$args' left out.txt"
done <errors.tsv
R60=$(ref 1001 60)
mk long <<EOF
a 0 chr3 1001 60 60M * 0 0 $R60 $(q 60) RG:Z:g
EOF
for T in 1 8; do
  run cyc$T -t $T -r "$REF" -i long.bam --algo QualCal --cycle_val_max 50 c.txt
  [ "$RC" -eq 255 ] || fail "cycle over 50 (-t $T): status $RC"
  grep -qF "Error: cycle 60 exceeding the maximum allowed: 50," cyc$T.err || fail "cycle message (-t $T)"
  [ -e c.txt ] && fail "cycle failure left c.txt"
done

# Partial tables: merged they give the unsharded table; damaged or foreign
# ones are refused, and no table is written.
qc whole plat.bam
run p1 -r "$REF" -i plat.bam --shard chr3:1-8000 --algo QualCal p1.bin
run p2 -r "$REF" -i plat.bam --shard chr3:8001-16500,chr1,chr2 --algo QualCal p2.bin
run p600 -r "$REF" -i plat.bam --shard chr3 --algo QualCal --cycle_val_max 600 p600.bin
run merge --algo QualCal --merge m.txt p1.bin p2.bin
[ "$RC" -eq 0 ] && cmp -s m.txt whole.txt || fail "merged partial tables differ from the whole run"
head -c 1000000 p2.bin >cut.bin
/usr/bin/python3 - p1.bin rows.bin <<'EOF'
import sys
head = open(sys.argv[1], "rb").read()[:95]  # arguments and geometry, up to the row count
body = bytes((i * 131 + 7) % 256 for i in range(65536))
open(sys.argv[2], "wb").write(head + (2**31 - 1).to_bytes(4, "little") + body)
EOF
for T in 1 8; do
  rm -f m.txt
  run cut$T -t $T --algo QualCal --merge m.txt p1.bin cut.bin
  [ "$RC" -ne 0 ] && grep -qxF "File cut.bin terminated unexpectedly" cut$T.err || fail "cut file (-t $T): $RC $(tail -1 cut$T.err)"
  [ -e m.txt ] && fail "a failed merge left m.txt"
  run foreign$T -t $T --algo QualCal --merge m.txt p1.bin p600.bin
  [ "$RC" -ne 0 ] && grep -qxF "QualCal: partial table p600.bin does not match the other partial tables" foreign$T.err ||
    fail "foreign geometry (-t $T): $(tail -1 foreign$T.err)"
  run missing$T -t $T --algo QualCal --merge m.txt p1.bin nothere.bin
  [ "$RC" -ne 0 ] && grep -qF "Failed to open file nothere.bin: No such file or directory" missing$T.err ||
    fail "missing partial file (-t $T): $(tail -1 missing$T.err)"
  [ -e m.txt ] && fail "a failed merge left m.txt"
done
# The driver's own footprint (larger under the sanitizers) is the baseline of
# the memory check below.
base_rss=$(/usr/bin/time -f %M "$D" --version 2>&1 >/dev/null | tail -1)
for first in "p1.bin rows.bin" "rows.bin p1.bin"; do
  rm -f m.txt
  # shellcheck disable=SC2086
  /usr/bin/time -v -o rss.log "$D" --algo QualCal --merge m.txt $first >rows.out 2>rows.err
  RC=$?
  [ "$RC" -ne 0 ] && grep -qxF "QualCal: partial table rows.bin does not match the other partial tables" rows.err ||
    fail "2^31 rows ($first): $RC $(tail -1 rows.err)"
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' rss.log)
  [ "${rss:-999999}" -lt $((${base_rss:-0} + 76800)) ] || fail "2^31 rows ($first): peak RSS $rss KB (driver alone $base_rss KB)"
  [ -e m.txt ] && fail "a refused merge left m.txt"
done
finish
