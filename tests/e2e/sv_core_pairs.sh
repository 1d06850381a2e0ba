#!/usr/bin/env bash
# The SV pipeline (driver_test's TestSVCore) on its default road: breakend
# pairs and insertions joined by sequence and confirmed by read pairs, on
# TNsv evidence of the SV test genome. Records against bcftools and pysam,
# the planted joins (scripts/sv-accuracy.py), what the read pairs decide,
# the direct writes without read pairs, determinism over thread counts, and
# the run with split-read realignment.
set -u
D=${QV_DRIVER:?}
T=${QV_DRIVER_TEST:?}
SRC=${QV_SRC:?}
PY=/usr/bin/python3
S=${QV_TESTDATA:?}/sv-quick
. "$(dirname "$0")/e2e_lib.sh"
e2e_init svpairs "$T"
cd "$WORK" || exit 1

E2E_BIN=$D run ev -t 8 -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL \
  --data_tmp_output ev.data.vcf.gz --mate_tmp_output ev.mate.vcf.gz ev
[ $RC -eq 0 ] || { fail "evidence rc=$RC: $(tail -3 ev.err)"; finish; }
E2E_BIN=$T
core() { run "$1" -t "$2" -r $S/ref.fa -i $S/tumor.bam -i $S/normal.bam --algo TestSVCore --tumor_sample TUMOR \
  --normal_sample NORMAL "${@:3}"; }
EV=(--clip_evidence ev.data.vcf.gz --pair_evidence ev.mate.vcf.gz)
# accuracy NAME VCF: the scorer's rows in NAME.acc
accuracy() { $PY "$SRC/scripts/sv-accuracy.py" $S/junctions.tsv "$2" --tolerance 10 > "$1.acc" || fail "$1: sv-accuracy failed"; }
# joins NAME TYPE: true positives of TYPE joins
joins() { awk -F'\t' -v t="$2" '$1 == t && $2 == "joins" { print $3 }' "$1.acc"; }
# has_pair VCF CHROM POS MATE: a breakend line at CHROM:POS (within 2) whose ALT names MATE
has_pair() { zcat "$1" | awk -F'\t' -v c="$2" -v p="$3" -v m="$4" \
  '$1 == c && $2 >= p - 2 && $2 <= p + 2 && (index($5, m "[") || index($5, m "]")) { f = 1 } END { exit !f }'; }

# 1. The default road.
core def 8 "${EV[@]}" def.vcf.gz
[ $RC -eq 0 ] || { fail "default rc=$RC: $(tail -3 def.err)"; finish; }
grep -qF "SV detections with FUS " def.err || fail "no type line"
for l in '##ALT=<ID=BND,Description="Breakend">' '##ALT=<ID=INS,Description="Insertion">'; do
  zcat def.vcf.gz | grep -qxF -- "$l" || fail "header line $l missing"
done
zcat def.vcf.gz | grep -q '^##ALT=<ID=DEL' && fail "header declares DEL outside syn mode"
bcftools view def.vcf.gz >/dev/null 2>bcf.err || fail "bcftools view failed"
grep -q "not defined" bcf.err && fail "bcftools warns: $(head -2 bcf.err)"
zcat def.vcf.gz | grep -v '^#' | awk -F'\t' '
  $8 == "SVTYPE=BND;SOMATIC" { if ($9 != "GT:AD" || $10 !~ /^\.\/\.:[0-9]+,[0-9]+$/ || $11 != "./.:.,." || NF != 11) print "bnd: " $0 }
  $8 == "SVTYPE=INS;SOMATIC" { if ($5 !~ /^[ACGTN]<ctg[0-9]+>$/) print "ins alt: " $0; n = $5; gsub(/[^0-9]/, "", n); seen[n]++; k++ }
  $8 != "SVTYPE=BND;SOMATIC" && $8 != "SVTYPE=INS;SOMATIC" { print "info: " $0 }
  ($7 == "PASS") != ($6 >= 30) || ($7 != "PASS" && $7 != "q30") { print "filter: " $0 }
  END { for (i = 0; i < k; i++) if (seen[i] != 1) print "ins number " i " seen " seen[i] + 0 }' > bad.txt
[ -s bad.txt ] && fail "records: $(head -3 bad.txt)"
[ "$(zcat def.vcf.gz | grep -c 'SVTYPE=INS')" -ge 1 ] || fail "no insertion record"
$PY - "$S/ref.fa" def.vcf.gz <<'PY' || fail "REF or mates: $(cat py.err 2>/dev/null)"
import re, sys, pysam
fa = pysam.FastaFile(sys.argv[1])
recs = list(pysam.VariantFile(sys.argv[2]))
at = {(r.chrom, r.pos): r for r in recs}
bad = []
for r in recs:
    if r.ref != fa.fetch(r.chrom, r.pos - 1, r.pos).upper():
        bad.append("ref %s:%d" % (r.chrom, r.pos))
    if r.info["SVTYPE"] != "BND":
        continue
    m = re.search(r"[\[\]]([^:\[\]]+):(\d+)[\[\]]", r.alts[0])
    mate = at.get((m.group(1), int(m.group(2)))) if m else None
    back = "%s:%d" % (r.chrom, r.pos)
    if mate is None or not any(back + b in a for a in mate.alts for b in "[]"):
        bad.append("mate of %s:%d" % (r.chrom, r.pos))
open("py.err", "w").write(" ".join(bad[:3]))
sys.exit(1 if bad else 0)
PY
accuracy def def.vcf.gz
# Every planted join that the evidence shows from both sides: the five
# deletions (the one 300 bp before the chunk border too), both joins of each
# inversion, the two duplications; of the translocation joins the evidence
# holds the clips of one (the other's second clip is missing from it).
[ "$(joins def DEL)" = 5 ] || fail "DEL joins: $(joins def DEL)"
[ "$(joins def INV)" = 4 ] || fail "INV joins: $(joins def INV)"
[ "$(joins def DUP)" = 2 ] || fail "DUP joins: $(joins def DUP)"
[ "$(joins def TRA)" -ge 1 ] || fail "TRA joins: $(joins def TRA)"
[ "$(joins def INS)" = 1 ] || fail "INS joins: $(joins def INS)"
FP=$(awk -F'\t' '$2 == "events" && $6 != "." { s += $6 } END { print s + 0 }' def.acc)
[ "$FP" -le 1 ] || fail "false records: $FP"

# 2. The read pairs decide. Without the pairs near both ends of the 5-kb
# deletion it is gone (not local, no tumor pairs); the 300-bp one, which has
# no discordant pairs at all, passes the layout check.
zcat ev.mate.vcf.gz | awk -F'\t' '/^#/ || !($1 == "chr1" && (($2 > 754092 && $2 < 756092) || ($2 > 759093 && $2 < 761093)))' \
  | bgzip > ev5.vcf.gz && tabix -p vcf ev5.vcf.gz
core ev5 8 --clip_evidence ev.data.vcf.gz --pair_evidence ev5.vcf.gz ev5.vcf.gz
[ $RC -eq 0 ] || fail "ev5 rc=$RC"
has_pair ev5.vcf.gz chr1 755092 chr1:760093 && fail "the 5-kb deletion stayed without its pairs"
has_pair ev5.vcf.gz chr1 999700 chr1:1000001 || fail "the 300-bp deletion is gone"
zcat ev.mate.vcf.gz | awk -F'\t' '/^#/ || !(($1 == "chr2" && $2 > 137997 && $2 < 139997) || ($1 == "chr1" && $2 > 797795 && $2 < 799795))' \
  | bgzip > evt.vcf.gz && tabix -p vcf evt.vcf.gz
core evt 8 --clip_evidence ev.data.vcf.gz --pair_evidence evt.vcf.gz evt.vcf.gz
[ $RC -eq 0 ] || fail "evt rc=$RC"
has_pair def.vcf.gz chr2 138997 chr1:798795 || fail "the translocation join is missing"
has_pair evt.vcf.gz chr2 138997 chr1:798795 && fail "the translocation join stayed without its pairs"
# Without read pairs everything is written at once, all breakend pairs PASS.
core direct 8 --clip_evidence ev.data.vcf.gz --pair_evidence ev5.vcf.gz --pairend_mode 0 direct.vcf.gz
[ $RC -eq 0 ] || fail "direct rc=$RC"
accuracy direct direct.vcf.gz
for t in DEL:5 INV:4 DUP:2 INS:1; do
  [ "$(joins direct ${t%:*})" = "${t#*:}" ] || fail "direct ${t%:*} joins: $(joins direct ${t%:*})"
done
has_pair direct.vcf.gz chr1 755092 chr1:760093 || fail "direct: the 5-kb deletion is missing"
zcat direct.vcf.gz | grep -v '^#' | awk -F'\t' '$8 ~ /BND/ && $7 != "PASS"' | grep -q . && fail "direct: a breakend pair below PASS"
grep -q "^BAMTrav:" direct.err && fail "direct: the read-pair stage ran"
grep -q "^BRNTrav:" direct.err || fail "direct: no BRNTrav counter"
# DEL with FUS runs the deletion scan as well, under the same header.
core delfus 8 "${EV[@]}" --sv_type DEL,FUS delfus.vcf.gz
[ $RC -eq 0 ] || fail "delfus rc=$RC"
grep -qF "SV detections with DEL FUS " delfus.err || fail "delfus type line"
zcat delfus.vcf.gz | grep -qxF '##ALT=<ID=BND,Description="Breakend">' || fail "delfus header"

# Without FUS only the insertion passes of the read-pair stage run.
core del 2 "${EV[@]}" --sv_type DEL del.vcf.gz
[ $RC -eq 0 ] || fail "del rc=$RC"
for c in INSResolve DCINSTrav INSResolve2ndRnd BAMTrav; do grep -q "^$c: " del.err || fail "del: no $c"; done
for c in BRNTrav BRNResolve DCBNDTrav BRNResolve2ndRnd; do grep -q "^$c: " del.err && fail "del: $c ran"; done

# 3. Determinism: the bodies agree over thread counts and repeated runs (the
# sanitizer build runs each thread count once).
TS="1 2 8 8 8"
full_form || TS="1 8"
for t in $TS; do
  core det$t "$t" "${EV[@]}" det.vcf.gz
  [ $RC -eq 0 ] || fail "det -t $t rc=$RC"
  cmp -s <(bgzip -dc def.vcf.gz | grep -v '^##') <(bgzip -dc det.vcf.gz | grep -v '^##') || fail "-t $t differs from -t 8"
done
for c in BRNTrav BRNResol1 INSTrav DCResolve BAMTrav BRNResolve INSResolve DCBNDTrav DCINSTrav BRNResolve2ndRnd \
  INSResolve2ndRnd advance2nd fetch2nd RPProcess; do
  grep -q "^$c: " def.err || fail "no $c counter"
done

# A truncated pair evidence file fails in the chunk tasks: the error names
# the file, and nothing is left behind, at any thread count.
head -c $(( $(stat -c %s ev.mate.vcf.gz) / 2 )) ev.mate.vcf.gz > trunc.vcf.gz && cp ev.mate.vcf.gz.tbi trunc.vcf.gz.tbi
for t in 1 8; do
  core trunc$t $t --clip_evidence ev.data.vcf.gz --pair_evidence trunc.vcf.gz o.vcf.gz
  [ $RC -ne 0 ] || fail "truncated pair evidence -t $t succeeded"
  grep -qF "Failed to read vcf file trunc.vcf.gz: truncated file" trunc$t.err || fail "trunc -t $t: $(tail -2 trunc$t.err)"
  [ -z "$(ls -A | grep -E '^o\.vcf|unsorted')" ] || fail "trunc -t $t left: $(ls -A | grep -E '^o\.vcf|unsorted')"
done

# 4. With split-read realignment: no fewer joins, no temporary file left.
if full_form; then
  core bwa 8 "${EV[@]}" --sv_map_cmd "$SRC/scripts/sv-align-bwa.sh" bwa.vcf.gz
  [ $RC -eq 0 ] || fail "bwa rc=$RC: $(tail -2 bwa.err)"
  accuracy bwa bwa.vcf.gz
  for t in DEL INV DUP TRA INS; do
    [ "$(joins bwa $t)" -ge "$(joins def $t)" ] || fail "realignment lost $t joins"
  done
  [ -z "$(ls -A | grep -E 'unsorted|_map_tmp|\.fq$|\.sam$')" ] || fail "left: $(ls -A | grep -E 'unsorted|_map_tmp')"
fi
finish
