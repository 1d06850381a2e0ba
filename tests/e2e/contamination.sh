#!/usr/bin/env bash
# ContaminationAssessment on the contamination set (a homozygous sample mixed
# with a second individual): the planted fractions per category, the report
# layout, the base report against a pysam count, the outcome statuses, set-up
# and file errors, corrupt input at 1 and 8 threads, and outputs identical for
# any thread count and shard size.
set -u
D=${QV_DRIVER:?}
C=${QV_TESTDATA:?}/somatic/ctm
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init contamination "$D"
cd "$WORK" || exit 1

CA=(--algo ContaminationAssessment --pop_vcf "$C/pop.vcf.gz" --genotype_vcf "$C/geno.vcf.gz")
val() { awk -F'\t' -v n="$2" 'NR>1 && $1==n {print $4}' "$1"; }
# in_range V LO HI
in_range() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v >= lo && v <= hi) }'; }
HEADER=$'name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\tconfidence_interval_95_high\tsites'
BHEADER=$'lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\tmajor_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts'

# --- Estimates per category -------------------------------------------------
# case bam type lo hi (the category named in the 4th word of the name)
while read -r name bam type cat lo hi; do
  run "$name" -t 8 -r "$C/ref.fa" -i "$C/$bam.bam" "${CA[@]}" --type "$type" "$name.txt"
  [ "$RC" -eq 0 ] || { fail "$name: status $RC: $(tail -3 "$name.err")"; continue; }
  v=$(val "$name.txt" "$cat")
  in_range "$v" "$lo" "$hi" || fail "$name: $cat estimate '$v' not in [$lo, $hi]"
done <<'EOF'
mix5 mix5 META META 4.0 6.0
mix2 mix2 META META 1.4 2.6
clean clean META META 0 0.3
rg_lane1 mixrg READGROUP lane1 0 0.3
rg_lane2 mixrg READGROUP lane2 8.5 11.5
sm_s1 twosample SAMPLE S1 4.0 6.0
sm_s2 twosample SAMPLE S2 0 0.3
EOF
[ "$(awk 'NR>1' rg_lane1.txt | cut -f1 | tr '\n' ' ')" = "lane1 lane2 " ] || fail "READGROUP lines: $(cut -f1 rg_lane1.txt | tr '\n' ' ')"
[ "$(awk 'NR>1' sm_s1.txt | cut -f1 | tr '\n' ' ')" = "S1 S2 " ] || fail "SAMPLE lines: $(cut -f1 sm_s1.txt | tr '\n' ' ')"

# The report layout, and META as the default type.
run mix5d -t 8 -r "$C/ref.fa" -i "$C/mix5.bam" "${CA[@]}" r.txt
[ "$RC" -eq 0 ] || fail "mix5 default: status $RC"
[ "$(head -1 r.txt)" = "$HEADER" ] || fail "report header: $(head -1 r.txt)"
cmp -s r.txt mix5.txt || fail "default type differs from META"
[ "$(wc -l <r.txt)" -eq 2 ] || fail "report lines: $(wc -l <r.txt)"
awk -F'\t' 'NR == 2 {
  ok = NF == 8 && $1 == "META" && $2 == "CEU" && $3 == "n/a" && $8 ~ /^[0-9]+$/ && $8 > 300
  for (i = 4; i <= 7; i++) ok = ok && $i ~ /^[0-9]+\.[0-9][0-9][0-9]$/
  ok = ok && $6 <= $4 && $4 <= $7 && ($7 - $6 - $5) < 0.0015 && ($7 - $6 - $5) > -0.0015
  exit !ok }' r.txt || fail "report line: $(sed -n 2p r.txt)"

# A coarser grid gives the same estimate to within one bin.
run prec1 -t 8 -r "$C/ref.fa" -i "$C/mix5.bam" "${CA[@]}" --precision 1 p1.txt
a=$(val r.txt META) b=$(val p1.txt META)
awk -v a="$a" -v b="$b" 'BEGIN { d = a - b; exit !(b != "" && d <= 1 && d >= -1) }' || fail "precision 1: $b against $a"

# --- Base report --------------------------------------------------------------
run base -t 8 -r "$C/ref.fa" -i "$C/mixrg.bam" "${CA[@]}" --type READGROUP --base_report b.txt rb.txt
[ "$RC" -eq 0 ] || fail "base report run: status $RC"
[ "$(head -1 b.txt)" = "$BHEADER" ] || fail "base report header: $(head -1 b.txt)"
awk -F'\t' 'NR > 1 && (NF != 15 || $4 != "") { bad++ } END { exit bad > 0 }' b.txt || fail "base report rows: not 15 fields with an empty rs_id"
# Genomic order, category by category within a site.
awk -F'\t' 'NR > 1 { print $2 "\t" $3 "\t" ($1 == "lane1" ? 0 : 1) }' b.txt >order.txt
sort -c -k1,1 -k2,2n -k3,3n order.txt 2>/dev/null || fail "base report not in genomic and category order"
# No row at an excluded genotype or a decoy population line.
zcat "$C/geno.vcf.gz" | awk -F'\t' '!/^#/ && $10 !~ /^1\/1/ { print $1 "\t" $2 }' >excluded.txt
zcat "$C/pop.vcf.gz" | awk -F'\t' '!/^#/ && (length($4) != 1 || $8 !~ /CEU=\{[^}]*,/) { print $1 "\t" $2 }' >>excluded.txt
[ "$(wc -l <excluded.txt)" -ge 60 ] || fail "too few excluded sites in the set: $(wc -l <excluded.txt)"
awk -F'\t' 'NR == FNR { x[$1 "\t" $2] = 1; next } FNR > 1 && ($2 "\t" $3) in x { n++ } END { exit n > 0 }' \
  excluded.txt b.txt || fail "base report has rows at excluded sites"
# The counts of 30 rows against pysam: base and mapping quality at least 20,
# the short-fragment rule, no deletions, categories by read group.
"$PY" - "$C/mixrg.bam" b.txt >pysam.txt 2>&1 <<'PYEOF' || fail "pysam count: $(tail -5 pysam.txt)"
import sys
import pysam
bam = pysam.AlignmentFile(sys.argv[1])
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[2])][1:]
step = max(1, len(rows) // 30)
bad = 0
for row in rows[::step][:30]:
    rg, chrom, pos = row[0], row[1], int(row[2]) - 1
    counts = {b: 0 for b in "ACGT"}
    for r in bam.fetch(chrom, pos, pos + 1):
        if r.flag & 0x704 or r.mapping_quality < 20 or r.get_tag("RG") != rg:
            continue
        begin, end = r.reference_start, r.reference_end
        t = r.template_length
        if r.is_paired and not r.mate_is_unmapped and t != 0 and t <= 100 and r.is_reverse != r.mate_is_reverse:
            if r.is_reverse:
                if r.next_reference_start + 1 < end:
                    begin = max(begin, r.next_reference_start)
            elif r.reference_start <= r.next_reference_start + t:
                end = min(end, r.reference_start + abs(t))
        if not (begin <= pos < end):
            continue
        for q, ref in r.get_aligned_pairs(matches_only=True):
            if ref == pos:
                b = r.query_sequence[q]
                if r.query_qualities[q] >= 20 and b in counts:
                    counts[b] += 1
    want = [counts[b] for b in "ACGT"]
    got = [int(x) for x in row[11:15]]
    major, minor = row[5], row[6]
    if got != want or int(row[9]) != counts[major] or int(row[10]) != counts[minor]:
        print("row", row, "pysam", want)
        bad += 1
sys.exit(1 if bad else 0)
PYEOF

# --- The counting rules on hand-made reads at one site ----------------------------
# At the first base-report site: a pair of a 100-bp fragment (the forward read
# runs past the fragment's end onto adapter and does not count there, the
# reverse one does), a 300-bp pair (both count), a deletion over the site, a
# base of quality 19 and a read of mapping quality 19 (none of these count).
read -r chrom pos major minor < <(awk -F'\t' 'NR == 2 { print $2, $3, $6, $7 }' b.txt)
"$PY" - "$C/ref.fa" "$chrom" "$pos" "$minor" >rules.sam <<'PYEOF'
import sys
import pysam
fa = pysam.FastaFile(sys.argv[1])
chrom, site, minor = sys.argv[2], int(sys.argv[3]) - 1, sys.argv[4]
print("@HD\tVN:1.6\tSO:unsorted")
for n, l in zip(fa.references, fa.lengths):
    print("@SQ\tSN:%s\tLN:%d" % (n, l))
print("@RG\tID:g1\tSM:S1")
def read(name, flag, start, cigar, mstart, isize, mapq=60, rg=True, lowq=False, length=150):
    seq = list(fa.fetch(chrom, start, start + length + 1))
    if cigar == "100M1D49M":
        seq = seq[:100] + seq[101:150]
    else:
        seq = seq[:length]
        seq[site - start] = minor
    qual = ["I"] * len(seq)
    if lowq:
        qual[site - start] = "4"
    tags = "\tRG:Z:g1" if rg else ""
    print("%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s%s" % (name, flag, chrom, start + 1, mapq, cigar,
          mstart + 1, isize, "".join(seq), "".join(qual), tags))
s0 = site - 120
read("short", 99, s0, "150M", s0, 100)
read("short", 147, s0, "150M", s0, -100)
read("long", 99, s0, "150M", s0 + 150, 300)
read("long", 147, s0 + 150 - 140, "150M", s0, -300)
read("del", 0, site - 100, "100M1D49M", 0, 0)
read("lowq", 0, site - 50, "150M", 0, 0, lowq=True)
read("lowmq", 0, site - 60, "150M", 0, 0, mapq=19)
PYEOF
samtools sort -o rules.bam rules.sam 2>/dev/null && samtools index rules.bam || fail "rules fixture"
run rules -t 1 -r "$C/ref.fa" -i rules.bam "${CA[@]}" --type READGROUP --min_basecount 1 --base_report rules.b.txt rules.txt
[ "$RC" -eq 0 ] || fail "rules: status $RC: $(tail -2 rules.err)"
got=$(awk -F'\t' -v p="$pos" '$3 == p { print $1, $10, $11 }' rules.b.txt)
[ "$got" = "g1 0 3" ] || fail "counting rules at $chrom:$pos: '$got', want 'g1 0 3'"

# --- Identity across threads and shard sizes ------------------------------------
for t in 1 8; do
  run "id$t" -t "$t" -r "$C/ref.fa" -i "$C/mixrg.bam" "${CA[@]}" --type READGROUP --base_report "b$t.txt" "r$t.txt"
done
run idshard -t 8 --traverse_param 100000 -r "$C/ref.fa" -i "$C/mixrg.bam" "${CA[@]}" --type READGROUP \
  --base_report bs.txt rs.txt
for f in r1 r8 rs; do cmp -s "$f.txt" rb.txt || fail "$f.txt differs from the 8-thread report"; done
for f in b1 b8 bs; do cmp -s "$f.txt" b.txt || fail "$f.txt differs from the 8-thread base report"; done

# --- Outcome statuses: a warning, the header only, nothing temporary left -----
zcat "$C/geno.vcf.gz" | sed 's#\t1/1:#\t0/1:#' | bgzip >nohom.vcf.gz && tabix -p vcf nohom.vcf.gz
mkdir st
# name status warning words...
while IFS='|' read -r name status warn args; do
  rm -rf st/*
  read -r -a extra <<<"$args"
  geno=$C/geno.vcf.gz
  [ "$name" = nohom ] && geno=$WORK/nohom.vcf.gz
  run "$name" -t 8 -r "$C/ref.fa" -i "$C/mix5.bam" --algo ContaminationAssessment --pop_vcf "$C/pop.vcf.gz" \
    --genotype_vcf "$geno" --base_report st/b.txt "${extra[@]}" st/r.txt
  [ "$RC" -eq "$status" ] || fail "$name: status $RC, want $status"
  grep -qF "$warn" "$name.err" || fail "$name: no warning '$warn': $(tail -3 "$name.err")"
  [ "$(cat st/r.txt 2>/dev/null)" = "$HEADER" ] || fail "$name: report is not the header alone"
  [ "$(ls st | tr '\n' ' ')" = "b.txt r.txt " ] || fail "$name: files left: $(ls st | tr '\n' ' ')"
done <<'EOF'
pop|1|no valid site having variant for population XYZ|--population XYZ
nohom|2|no valid hom variant site from genotype vcf|
depth|3|no valid site with enough read coverage|--min_depth 100000
basecount|4|is smaller than 100000000 for category META|--min_basecount 100000000
EOF
grep -qE "cnt of total valid bases \([0-9]+\) is smaller than 100000000 for category META" basecount.err ||
  fail "basecount warning: $(grep -i cnt basecount.err)"
# Another algorithm of the same run still finishes and indexes its output.
rm -rf st/*
run withrw -t 8 -r "$C/ref.fa" -i "$C/mix5.bam" --algo ContaminationAssessment --pop_vcf "$C/pop.vcf.gz" \
  --genotype_vcf nohom.vcf.gz st/r.txt --algo ReadWriter st/out.bam
[ "$RC" -eq 2 ] || fail "with ReadWriter: status $RC, want 2"
samtools quickcheck st/out.bam || fail "with ReadWriter: out.bam incomplete"
[ -f st/out.bam.bai ] || fail "with ReadWriter: no out.bam.bai"
[ "$(samtools view -c st/out.bam)" = "$(samtools view -c -F 0x4 "$C/mix5.bam")" ] ||
  [ "$(samtools view -c st/out.bam)" = "$(samtools view -c "$C/mix5.bam")" ] || fail "with ReadWriter: read count"

# --- Set-up and file errors: status 1, the message, no report ------------------
P=(--pop_vcf "$C/pop.vcf.gz")
G=(--genotype_vcf "$C/geno.vcf.gz")
R=(-r "$C/ref.fa")
I=(-i "$C/mix5.bam")
# name|message|words (split on blanks)
while IFS='|' read -r name msg words; do
  rm -rf st/*
  read -r -a w <<<"$words"
  run "$name" "${w[@]}"
  # Set-up errors end with 1, an output whose directory is missing included.
  [ "$RC" -eq 1 ] || fail "$name: status $RC, want 1"
  grep -qF "$msg" "$name.err" || fail "$name: no '$msg': $(tail -2 "$name.err")"
  [ -z "$(ls st)" ] || fail "$name: left $(ls st | tr '\n' ' ')"
done <<EOF
nopop|ContaminationAssessment: must provide population vcf name|${R[*]} ${I[*]} --algo ContaminationAssessment ${G[*]} st/r.txt
nogeno|ContaminationAssessment: must provide genotype vcf name|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} st/r.txt
noout|ContaminationAssessment: missing output file|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]}
extra|ContaminationAssessment: extra argument after output|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} st/r.txt st/x.txt
noref|ContaminationAssessment: missing reference|${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} st/r.txt
nobam|ContaminationAssessment: missing bam input|${R[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} st/r.txt
type|ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) FOO|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} --type FOO st/r.txt
unknown|ContaminationAssessment: unknown option |${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} --foo 1 st/r.txt
minbq|ContaminationAssessment: Invalid min_bq value x|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} --min_bq x st/r.txt
prec0|ContaminationAssessment: Invalid precision value 0|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} --precision 0 st/r.txt
precbig|ContaminationAssessment: Invalid precision value 101|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} --precision 101 st/r.txt
prectiny|ContaminationAssessment: precision 1e-9 asks for a grid of more than 1000000 bins (100 / precision + 1)|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} --precision 1e-9 st/r.txt
basedir|cannot write output st/no_such_dir/b.txt: its directory st/no_such_dir: No such file or directory|${R[*]} ${I[*]} --algo ContaminationAssessment ${P[*]} ${G[*]} --base_report st/no_such_dir/b.txt st/r.txt
EOF

# Help: the usage and the 11 rows with help text, in table order.
run help --help --algo ContaminationAssessment
grep -q "output.txt" help.err || fail "help: no output.txt"
rows=$(sed -n '/^Options for/,$p' help.err | grep -oE '^ +--[a-z_]+'  | tr -d ' ' | tr '\n' ' ')
[ "$rows" = "--type --min_bq --min_map_qual --trim_frac --trim_thresh --precision --min_basecount --population --pop_vcf --genotype_vcf --base_report " ] ||
  fail "help rows: $rows"

# Corrupt input at 1 and 8 threads: a population file cut inside a block.
sz=$(stat -c %s "$C/pop.vcf.gz")
head -c $((sz / 2)) "$C/pop.vcf.gz" >cut.vcf.gz
cp "$C/pop.vcf.gz.tbi" cut.vcf.gz.tbi
for t in 1 8; do
  rm -rf st/*
  run "cut$t" -t "$t" -r "$C/ref.fa" -i "$C/mix5.bam" --algo ContaminationAssessment --pop_vcf cut.vcf.gz \
    --genotype_vcf "$C/geno.vcf.gz" --base_report st/b.txt st/r.txt
  [ "$RC" -ne 0 ] || fail "truncated pop vcf at -t $t: status 0"
  grep -q "cut.vcf.gz" "cut$t.err" || fail "truncated pop vcf at -t $t: file not named: $(tail -2 "cut$t.err")"
  [ -z "$(ls st)" ] || fail "truncated pop vcf at -t $t: left $(ls st | tr '\n' ' ')"
done

finish
