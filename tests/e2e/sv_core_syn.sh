#!/usr/bin/env bash
# The SV pipeline (driver_test's TestSVCore) in syn mode on TNsv evidence of
# the SV test genome: header and records against bcftools and pysam, the
# planted events found (scripts/sv-accuracy.py), the debug counts,
# determinism, the tumor-only layout, and the
# failures that leave nothing behind.
set -u
D=${QV_DRIVER:?}
T=${QV_DRIVER_TEST:?}
SRC=${QV_SRC:?}
PY=/usr/bin/python3
S=${QV_TESTDATA:?}/sv-quick
. "$(dirname "$0")/e2e_lib.sh"
e2e_init svcore "$T"
cd "$WORK" || exit 1

E2E_BIN=$D run ev -t 8 -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL \
  --data_tmp_output ev.data.vcf.gz --mate_tmp_output ev.mate.vcf.gz ev
[ $RC -eq 0 ] || { fail "evidence rc=$RC: $(tail -3 ev.err)"; finish; }
E2E_BIN=$T
core() { run "$1" -t "$2" -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --algo TestSVCore --tumor_sample TUMOR \
  --normal_sample NORMAL "${@:3}"; }
EV=(--clip_evidence ev.data.vcf.gz --pair_evidence ev.mate.vcf.gz)

# 1. Syn mode with the debug lines.
core syn 8 "${EV[@]}" --syn_mode 1 --sv_debug syn.vcf.gz
[ $RC -eq 0 ] || fail "syn rc=$RC: $(tail -3 syn.err)"
grep -qF "SV detections with DEL INV DUP " syn.err || fail "no type line"
for t in "Input params: " "$(printf '\tsyn_mode=1')" "$(printf '\tMinGap=-500')" "$(printf '\tMaxGap=1000')" \
  "Final params: " "With MapQ threshold -1, there are "; do
  grep -qF -- "$t" syn.err || fail "debug text [$t] missing"
done
N=$(zcat ev.data.vcf.gz | grep -vc '^#')
grep -qF "Read $N records" syn.err || fail "Read count: $(grep -a 'Read ' syn.err)"
K=$(zcat syn.vcf.gz | grep -vc '^#')
grep -qaF "Identified $K SVs" syn.err || fail "Identified count (want $K)"
# The header keeps the text the pipeline wrote: the version line first, then
# the ten INFO lines and FORMAT GT in their order, and every declared line.
cat > head.want <<'EOF'
##fileformat=VCFv4.1
##INFO=<ID=CIPOS,Number=2,Type=Integer,Description="Confidence interval around POS for imprecise variants">
##INFO=<ID=CIEND,Number=2,Type=Integer,Description="Confidence interval around END for imprecise variants">
##INFO=<ID=END,Number=1,Type=Integer,Description="End position of the variant described in this record">
##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description="Imprecise structural variation">
##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">
##INFO=<ID=SVLEN,Number=.,Type=Integer,Description="Difference in length between REF and ALT alleles">
##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description="Somatic mutation in primary">
##INFO=<ID=VAF,Number=1,Type=Float,Description="Variant Allele Frequency">
##INFO=<ID=DPR,Number=1,Type=Float,Description="Avg Depth in Region (+/- 1bp)">
##INFO=<ID=MATEID,Number=1,Type=String,Description="Breakend mate">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
EOF
zcat syn.vcf.gz | head -12 > head.got
cmp -s head.want head.got || fail "header start: $(diff head.want head.got | head -4)"
[ "$(zcat syn.vcf.gz | grep -c '^##INFO=')" -eq 10 ] || fail "INFO lines"
[ "$(zcat syn.vcf.gz | grep -c '^##fileformat=')" -eq 1 ] || fail "fileformat lines"
for l in '##ALT=<ID=INV,Description="Inversion">' \
  '##ALT=<ID=DUP,Description="Duplication">' '##ALT=<ID=DEL,Description="Deletion">' \
  '##ALT=<ID=INS,Description="Insertion">' '##contig=<ID=chrUn_gl3,length=100000>'; do
  zcat syn.vcf.gz | grep -qxF -- "$l" || fail "header line $l missing"
done
zcat syn.vcf.gz | grep -q '^##FORMAT=<ID=AD,Number=R,Type=Integer' || fail "FORMAT AD"
zcat syn.vcf.gz | grep -q '^##FILTER=<ID=q30,' || fail "FILTER q30"
zcat syn.vcf.gz | grep '^#CHROM' | grep -q "FORMAT	TUMOR	NORMAL$" || fail "column line"
bcftools view syn.vcf.gz >/dev/null 2>bcf.err || fail "bcftools view failed"
grep -q "not defined" bcf.err && fail "bcftools warns: $(head -2 bcf.err)"
[ "$(tabix -l syn.vcf.gz | wc -l)" -ge 2 ] || fail "tabix -l"
zcat syn.vcf.gz | grep -v '^#' | awk -F'\t' '{
  if (!match($8, /^CIPOS=-100,100;IMPRECISE;SVTYPE=(DEL|INV|DUP);SVLEN=[0-9]+;SOMATIC;CIEND=-100,100;END=[0-9]+$/) ||
      $5 != "<" substr($8, 33, 3) ">" || $6 != 100 || $7 != "PASS" || $9 != "GT" || $10 != "./." || $11 != "./." || NF != 11) { print "bad: " $0; next }
  split($8, f, ";"); sub("SVLEN=", "", f[4]); sub("END=", "", f[7]);
  if (f[4] != f[7] - $2) print "SVLEN: " $0 }' > bad.txt
[ -s bad.txt ] && fail "records: $(head -2 bad.txt)"
$PY - "$S/ref.fa" syn.vcf.gz <<'PY' || fail "REF differs from the reference"
import sys, pysam
fa = pysam.FastaFile(sys.argv[1])
with pysam.VariantFile(sys.argv[2]) as f:
    bad = [r for r in f if r.ref != fa.fetch(r.chrom, r.pos - 1, r.pos).upper()]
sys.exit(1 if bad else 0)
PY
# The planted events: every inversion; the deletions and duplications that
# facing clips show exactly. The 1.5-kb deletion carries inserted bases and
# one duplication's clip cluster a read error: facing clips cannot join them
# (they wait for split-read realignment).
$PY "$SRC/scripts/sv-accuracy.py" $S/junctions.tsv syn.vcf.gz --tolerance 20 > acc.tsv || fail "sv-accuracy failed"
awk -F'\t' '$2 == "events" && $1 == "DEL" && ($3 < 4 || $6 != 0) { print } $2 == "events" && $1 == "INV" && ($3 != 2 || $6 != 0) { print }
  $2 == "events" && $1 == "DUP" && ($3 < 1 || $6 != 0) { print }' acc.tsv > accbad.txt
[ -s accbad.txt ] && fail "accuracy: $(cat accbad.txt)"

# 2. Determinism over thread counts.
core syn1 1 "${EV[@]}" --syn_mode 1 syn1.vcf.gz
[ $RC -eq 0 ] || fail "syn1 rc=$RC"
cmp -s <(zcat syn.vcf.gz) <(zcat syn1.vcf.gz) || fail "-t 1 and -t 8 differ"

# 3. Tumor only: one sample column.
run tonly -t 2 -r $S/ref.fa --algo TestSVCore --tumor_sample TUMOR "${EV[@]}" --syn_mode 1 to.vcf.gz
[ $RC -eq 0 ] || fail "tumor-only rc=$RC: $(tail -2 tonly.err)"
zcat to.vcf.gz | grep '^#CHROM' | grep -q "FORMAT	TUMOR$" || fail "tumor-only column line"
zcat to.vcf.gz | grep -v '^#' | awk -F'\t' 'NF != 10' | grep -q . && fail "tumor-only records carry a normal column"

# 4. An empty evidence file: header only.
zcat ev.data.vcf.gz | grep '^#' | bgzip > empty.vcf.gz && tabix -p vcf empty.vcf.gz
core empty 2 --clip_evidence empty.vcf.gz --pair_evidence ev.mate.vcf.gz --syn_mode 1 --sv_debug empty_out.vcf.gz
[ $RC -eq 0 ] || fail "empty rc=$RC"
[ "$(zcat empty_out.vcf.gz | grep -vc '^#')" -eq 0 ] || fail "empty evidence gave records"
grep -qaF "Identified 0 SVs" empty.err || fail "empty: Identified 0"

# 5. Failures: status non-zero, the message, nothing left.
NFAIL=0
check_fail() {  # name, message, output, args... (-t 1 and -t 8; under the sanitizers one of them in turn)
  local n=$1 msg=$2 out=$3
  shift 3
  NFAIL=$((NFAIL + 1))
  for t in $(case_threads $NFAIL 1 8); do
    core $n $t "$@" "$out"
    [ $RC -ne 0 ] || fail "[$n] -t $t succeeded"
    grep -qF -- "$msg" $n.err || fail "[$n] -t $t: $(grep -v '^ \|^[a-z]* version\|^cpu\|cmdline' $n.err | tail -2)"
    [ ! -e o.vcf.gz ] && [ ! -e o.vcf.gz.tbi ] && [ ! -e nodir ] || fail "[$n] left an output"
    [ -z "$(ls -A | grep -E 'unsorted|_map_tmp')" ] || fail "[$n] left: $(ls -A | grep -E 'unsorted|_map_tmp')"
  done
}
check_fail nodir "cannot write output nodir/o.vcf.gz: its directory nodir: No such file or directory" nodir/o.vcf.gz "${EV[@]}" --syn_mode 1
zcat ev.data.vcf.gz | bgzip > noidx.vcf.gz
check_fail noidx "Failed to load index for" o.vcf.gz --clip_evidence noidx.vcf.gz --pair_evidence ev.mate.vcf.gz --syn_mode 1
zcat ev.data.vcf.gz | sed 's/ID=chr1,length=1200000/ID=chr1,length=1100000/' | bgzip > other.vcf.gz && tabix -p vcf other.vcf.gz
check_fail other "contigs in vcf other.vcf.gz are not compatible with the reference" o.vcf.gz --clip_evidence other.vcf.gz --pair_evidence ev.mate.vcf.gz --syn_mode 1

finish
