#!/usr/bin/env bash
# Inputs that do not fit the reference or each other, and inputs given in the
# wrong form: each is refused with the file, the reason and the fix (status 1
# at set-up, with nothing left behind), or warned about once when the run can
# go on. At one and at eight threads. Fixtures are derived from the shared
# base set in the work directory.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init input_fit "$D"
TD=${QV_TESTDATA:?}
REF=$TD/ref.fa
BAM=$TD/reads.bam
cd "$WORK" || exit 1

# Known sites named "1" against a reference naming "chr1": with the contig
# lines renamed too, and without contig lines at all.
printf 'chr1\t1\nchr2\t2\nchr3\t3\n' >tochr.map
awk '{ print $2 "\t" $1 }' tochr.map >back.map
bcftools annotate --rename-chrs tochr.map -Oz -o renamed.vcf.gz "$TD/calls3.vcf.gz"
bcftools view -h renamed.vcf.gz | grep -v '^##contig' >nocontig.hdr
bcftools reheader -h nocontig.hdr -o nocontig.vcf.gz renamed.vcf.gz
# The same sites renamed back: the known-sites table must not change.
bcftools annotate --rename-chrs back.map -Oz -o back.vcf.gz renamed.vcf.gz
for v in renamed nocontig back; do tabix -p vcf $v.vcf.gz; done
rm -f tochr.map back.map nocontig.hdr
# The same sites with one contig renamed: the others still fit.
printf 'chr2\t2\n' >one.map
bcftools annotate --rename-chrs one.map -Oz -o partial.vcf.gz "$TD/calls3.vcf.gz"
tabix -p vcf partial.vcf.gz
rm -f one.map
NPARTIAL=$(bcftools view -H -r chr2 "$TD/calls3.vcf.gz" | wc -l)
# The same file with an index that keeps no record counts (no metadata
# bins, which the tabix format leaves optional).
cp partial.vcf.gz nocount.vcf.gz
/usr/bin/python3 - partial.vcf.gz.tbi <<'EOF' | bgzip -c >nocount.vcf.gz.tbi
import gzip, struct, sys
data = gzip.open(sys.argv[1]).read()
n_ref, l_nm = struct.unpack_from("<i", data, 4)[0], struct.unpack_from("<i", data, 32)[0]
out, p = bytearray(data[:36 + l_nm]), 36 + l_nm
for _ in range(n_ref):
    n_bin, = struct.unpack_from("<i", data, p)
    p += 4
    bins = []
    for _ in range(n_bin):
        b, n_chunk = struct.unpack_from("<Ii", data, p)
        if b != 37450:
            bins.append(data[p:p + 8 + 16 * n_chunk])
        p += 8 + 16 * n_chunk
    n_intv, = struct.unpack_from("<i", data, p)
    out += struct.pack("<i", len(bins)) + b"".join(bins) + data[p:p + 4 + 8 * n_intv]
    p += 4 + 8 * n_intv
sys.stdout.buffer.write(out + data[p:])
EOF
# The index of a 50-kb subset beside the whole file; an index that is only
# older than its file; a fresh index of the same file.
bcftools view -r chr1:1-50000 -Oz -o sub.vcf.gz "$TD/calls3.vcf.gz"
tabix -p vcf sub.vcf.gz
cp "$TD/calls3.vcf.gz" whole.vcf.gz
mv sub.vcf.gz.tbi whole.vcf.gz.tbi
rm -f sub.vcf.gz
cp "$TD/calls3.vcf.gz" old.vcf.gz
cp "$TD/calls3.vcf.gz.tbi" old.vcf.gz.tbi
touch -d '2001-01-01' old.vcf.gz.tbi
cp "$TD/calls3.vcf.gz" fresh.vcf.gz
cp whole.vcf.gz.tbi fresh.vcf.gz.tbi
tabix -f -p vcf fresh.vcf.gz
# The reference rewrapped at 70 bases a line with its old index, and with a
# fresh one.
/usr/bin/python3 - "$REF" <<'EOF'
import sys
seqs, name = [], None
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if line.startswith(">"):
        seqs.append([line, []])
    else:
        seqs[-1][1].append(line)
for out in ("rw.fa", "rwfresh.fa"):
    with open(out, "w") as f:
        for head, parts in seqs:
            s = "".join(parts)
            f.write(head + "\n")
            for i in range(0, len(s), 70):
                f.write(s[i:i + 70] + "\n")
EOF
cp "$REF.fai" rw.fa.fai
samtools faidx rwfresh.fa
# The reference with its last contig made longer by a line, and shorter by
# its last line, each beside its old index.
cp "$REF" long.fa && printf 'ACGTACGTAC\n' >>long.fa && cp "$REF.fai" long.fa.fai
head -n -1 "$REF" >short.fa && cp "$REF.fai" short.fa.fai
# A GVCF with records on a contig neither declared nor in the reference, and
# one whose only contig line is foreign.
gvcf() {  # name contig-lines record-contig
  {
    printf '##fileformat=VCFv4.2\n##ALT=<ID=NON_REF,Description="Any other allele">\n'
    printf '##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n'
    printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
    printf '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
    printf '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Quality">\n'
    printf '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Likelihoods">\n'
    printf '##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n'
    # Header lines given without their last line end get one.
    printf '%s' "$2"
    [ -z "$2" ] || [ "${2: -1}" = $'\n' ] || printf '\n'
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n'
    printf '%s\t100\t.\tA\t<NON_REF>\t.\t.\tEND=200\tGT:DP:GQ:PL\t0/0:10:20:0,30,300\n' "$3"
  } | bgzip >"$1"
  tabix -p vcf "$1"
}
gvcf undeclared.g.vcf.gz "$(printf '##contig=<ID=chr%s,length=%s>\n' 1 2500000 2 300000 3 16500)" chrZ
gvcf foreign.g.vcf.gz '##contig=<ID=chrZ,length=1000>
' chrZ
# One GVCF with the reference's contigs, one that declares an extra contig
# of another assembly (no record on it).
gvcf fits.g.vcf.gz "$(printf '##contig=<ID=chr%s,length=%s>\n' 1 2500000 2 300000 3 16500)" chr1
gvcf extra.g.vcf.gz "$(printf '##contig=<ID=chr%s,length=%s>\n' 1 2500000 2 300000 3 16500)
##contig=<ID=chrZ,length=1000,assembly=hg99>" chr1
# Inputs in the wrong form: FASTQ, gzip'd and bgzip'd SAM, a gzip (not
# bgzip) VCF, a bgzip'd FASTA, a FASTA without its index, a BED where an
# interval list is needed.
samtools view -b -o small.bam "$BAM" chr3
samtools fastq small.bam >reads.fastq 2>/dev/null
samtools view -h small.bam | gzip >reads.sam.gz
samtools view -h small.bam | bgzip >reads.sam.bgz
bcftools view "$TD/calls3.vcf.gz" | gzip >gz.vcf.gz
bgzip -c "$REF" >ref.fa.gz
samtools faidx ref.fa.gz chr3 >nofai.fa
printf 'chr3\t100\t400\tt1\n' >t.bed
# CRAM read against another reference of the same layout; a BAM whose @SQ
# length differs from the reference's.
samtools view -C -T "$REF" -o small.cram small.bam
samtools index small.cram
/usr/bin/python3 - "$REF" <<'EOF'
import sys
lines = open(sys.argv[1]).read().split("\n")
out, contig = [], None
for line in lines:
    if line.startswith(">"):
        contig = line[1:].split()[0]
    elif contig == "chr3" and line:
        line = line.translate(str.maketrans("ACGT", "CGTA"))
    out.append(line)
open("other.fa", "w").write("\n".join(out))
EOF
samtools faidx other.fa
samtools view -H small.bam | sed 's/SN:chr3\tLN:16500/SN:chr3\tLN:16000/' >short.hdr
samtools reheader short.hdr small.bam >short.bam
samtools index short.bam
samtools index small.bam
rm -f short.hdr
CHECK_FIXTURES=$(ls)

# Each case: check_run <threads> <status> <command words...> -- <stderr
# line patterns...> (e2e_lib.sh): each pattern, a shell glob, must match a
# whole line of stderr, in order; a failed run leaves only the fixtures.
CHECK_GLOB=1

# Outputs of a run that goes on are removed after its check.
clean() { ls | grep -vxF "$CHECK_FIXTURES" | xargs -r rm -rf; }

QC=(-r "$REF" -i "$BAM" --interval chr3)
for t in 1 8; do
  NCHECK=0
  # Known sites that share no contig with the reference.
  for v in renamed nocontig; do
    check_run $t 1 "${QC[@]}" --algo QualCal -k $v.vcf.gz o.table -- \
      "Error: QualCal: Contigs in vcf $v.vcf.gz are not compatible with reference" \
      "no contig holding records in $v.vcf.gz is in the reference $REF: the file has 1 (and 2 more), the reference chr1 (and 2 more); use the file made for this reference, or rename its contigs (bcftools annotate --rename-chrs) and index it again"
  done
  for a in Genotyper Velkaris; do
    check_run $t 1 "${QC[@]}" --algo $a -d renamed.vcf.gz o.vcf.gz -- \
      "Error: $a: Contigs in vcf renamed.vcf.gz are not compatible with reference" \
      "no contig holding records in renamed.vcf.gz is in the reference *"
  done
  # Every other reader of known sites or resources refuses them alike, with
  # the algorithm's name.
  for a in "Realigner -k renamed.vcf.gz o.bam" "DAzideduvedu --tumor_sample sample1 --cosmic renamed.vcf.gz o.vcf.gz" \
      "RAvov --tumor_sample sample1 --pon renamed.vcf.gz o.vcf.gz" \
      "ContaminationAssessment --pop_vcf $TD/calls3.vcf.gz --genotype_vcf renamed.vcf.gz o.txt" \
      "VarCal --vcf $TD/calls3.vcf.gz --resource renamed.vcf.gz --resource_param k,known=true o.recal"; do
    check_run $t 1 "${QC[@]}" --algo $a -- \
      "Error: ${a%% *}: Contigs in vcf renamed.vcf.gz are not compatible with reference" \
      "no contig holding records in renamed.vcf.gz is in the reference *"
  done
  # The index of another file: refused before the first record, by the
  # set-up of every reader.
  for a in "QualCal -k whole.vcf.gz o.table" "Genotyper -d whole.vcf.gz o.vcf.gz"; do
    check_run $t 1 "${QC[@]}" --algo $a -- \
      "Error: Failed to load index for whole.vcf.gz" \
      "the index whole.vcf.gz.tbi does not * whole.vcf.gz: *; make it again with: tabix -f -p vcf whole.vcf.gz"
  done
  # An index only older than its file: one warning, and the run goes on.
  check_run $t 0 "${QC[@]}" --algo Genotyper -d old.vcf.gz o.vcf.gz -- \
    "Warning: The index file is older than the data file: old.vcf.gz.tbi"
  clean
  check_run $t 0 "${QC[@]}" --algo Genotyper -d fresh.vcf.gz o.vcf.gz --
  clean
  # A rewrapped FASTA with its old index; with a fresh one it is read.
  check_run $t 1 -r rw.fa -i "$BAM" --algo QualCal o.table -- \
    "Error: Invalid input file rw.fa.fai" \
    "the .fai does not match rw.fa; recreate it with: samtools faidx rw.fa (the first line of contig chr1 does not end at byte 66)"
  check_run $t 0 -r rwfresh.fa -i "$BAM" --interval chr3 --algo QualCal o.table --
  clean
  # GVCFs of joint calling with records on contigs the reference lacks.
  check_run $t 1 -r "$REF" --algo VURUzidud -v undeclared.g.vcf.gz o.vcf.gz -- \
    "VURUzidud: contigs in vcf undeclared.g.vcf.gz are not compatible with the reference" \
    "undeclared.g.vcf.gz has records on contig chrZ, which the reference does not have; give the file made against this reference"
  check_run $t 1 -r "$REF" --algo VURUzidud -v foreign.g.vcf.gz o.vcf.gz -- \
    "Contig chrZ from the vcf file foreign.g.vcf.gz is not present in the reference" \
    "VURUzidud: contigs in vcf foreign.g.vcf.gz are not compatible with the reference"
  check_run $t 1 -r "$REF" --algo VURUzidud -v fits.g.vcf.gz -v extra.g.vcf.gz o.vcf.gz -- \
    "VURUzidud: Incompatible input file extra.g.vcf.gz" \
    "extra.g.vcf.gz declares contig chrZ, which the reference does not have; give the file made against this reference"
  # Call-set metrics and the evaluator read no record of a VCF sharing no
  # contig with the reference: refused, like every other VCF input.
  for a in "CollectVCMetrics -d renamed.vcf.gz -v $TD/calls3.vcf.gz o" "CollectVCMetrics -d $TD/calls3.vcf.gz -v renamed.vcf.gz o" \
      "VariantEvaluator --dbsnp renamed.vcf.gz --eval $TD/calls3.vcf.gz o.txt" \
      "VariantEvaluator --eval renamed.vcf.gz o.txt" "VariantEvaluator --comp renamed.vcf.gz --eval $TD/calls3.vcf.gz o.txt"; do
    check_run $t 1 -r "$REF" --algo $a -- \
      "Error: ${a%% *}: Contigs in vcf renamed.vcf.gz are not compatible with reference" \
      "no contig holding records in renamed.vcf.gz is in the reference *"
  done
  # Known sites that match only some contigs: one warning with the count,
  # and the run goes on.
  check_run $t 0 "${QC[@]}" --algo QualCal -k partial.vcf.gz o.table -- \
    "Warning: QualCal: $NPARTIAL records of partial.vcf.gz lie on contigs the reference does not have, and are ignored: 2"
  clean
  check_run $t 0 "${QC[@]}" --algo QualCal -k nocount.vcf.gz o.table -- \
    "Warning: QualCal: records of nocount.vcf.gz lie on contigs the reference does not have, and are ignored: 2"
  clean
  check_run $t 0 -r "$REF" --algo CollectVCMetrics -d partial.vcf.gz -v "$TD/calls3.vcf.gz" o -- \
    "Warning: CollectVCMetrics: $NPARTIAL records of partial.vcf.gz lie on contigs the reference does not have, and are ignored: 2"
  clean
  # A reference whose last contig changed length beside its old index.
  check_run $t 1 -r long.fa -i "$BAM" --algo QualCal o.table -- \
    "Error: Invalid input file long.fa.fai" \
    "the .fai does not match long.fa; recreate it with: samtools faidx long.fa (contig chr3 goes on past byte *, where the index ends it)"
  check_run $t 1 -r short.fa -i "$BAM" --algo QualCal o.table -- \
    "Error: Invalid input file short.fa.fai" \
    "the .fai does not match short.fa; recreate it with: samtools faidx short.fa (the last line of contig chr3 does not end at byte *)"
  # An interval past its contig's end: one warning, the run goes on.
  check_run $t 0 -r "$REF" -i "$BAM" --interval chr3:16001-17000 --algo QualCal o.table -- \
    "Warning: --interval chr3:16001-17000: 1 interval ends past the end of its contig, clipped there; the first is chr3:16001-17000 and chr3 has length 16500"
  clean
  # Missing inputs, found at set-up.
  check_run $t 1 "${QC[@]}" --algo RAvov --tumor_sample sample1 -d nosuch.vcf.gz o.vcf.gz -- \
    "Error: Failed to open vcf file nosuch.vcf.gz" "nosuch.vcf.gz: No such file or directory"
  check_run $t 1 "${QC[@]}" --algo DAzideduvedu --tumor_sample sample1 --pon nosuch.vcf.gz o.vcf.gz -- \
    "Error: Failed to open vcf file nosuch.vcf.gz" "nosuch.vcf.gz: No such file or directory"
  check_run $t 1 "${QC[@]}" --algo ContaminationAssessment --pop_vcf nosuch.vcf.gz --genotype_vcf "$TD/calls3.vcf.gz" \
    o.txt -- "Error: Failed to open vcf file nosuch.vcf.gz" "nosuch.vcf.gz: No such file or directory"
  check_run $t 1 -r "$REF" --algo SVSolver -v nosuch.vcf.gz o.vcf.gz -- \
    "Error: Failed to open vcf file nosuch.vcf.gz" "nosuch.vcf.gz: No such file or directory"
  check_run $t 1 -r "$REF" --algo ApplyVarCal -v "$TD/calls3.vcf.gz" --recal nosuch.vcf.gz --tranches_file nosuch.txt \
    o.vcf.gz -- "ApplyVarCal: cannot open file nosuch.txt, No such file or directory"
  check_run $t 1 "${QC[@]}" --algo CNV --target t.bed --pon nosuch.pon o.txt -- \
    "Failed to open Panel of Normals input file." "nosuch.pon: No such file or directory"
  check_run $t 1 -r "$REF" --algo TNModelApply -m nosuch.model -v "$TD/calls3.vcf.gz" o.vcf.gz -- \
    "Error: Failed to open file nosuch.model: No such file or directory" \
    "the model file (-m) cannot be read; give the file TNModelTrain wrote"
  # Inputs in the wrong form.
  check_run $t 1 -r "$REF" -i reads.fastq --algo ReadWriter o.bam -- \
    "Error: Failed to read reads.fastq: not a BAM or CRAM file" \
    "reads.fastq is FASTQ, not aligned reads: align the reads first *"
  for s in reads.sam.gz reads.sam.bgz; do
    check_run $t 1 -r "$REF" -i $s --algo ReadWriter o.bam -- \
      "Error: Failed to read $s: not a BAM or CRAM file" \
      "$s is SAM text, compressed; convert it with: samtools view -b -o converted.bam $s"
  done
  check_run $t 1 "${QC[@]}" --algo QualCal -k gz.vcf.gz o.table -- \
    "Error: Failed to read vcf file gz.vcf.gz: *" \
    "gz.vcf.gz is compressed with gzip, not bgzip, and cannot be indexed; recompress it with: *"
  check_run $t 1 -r ref.fa.gz -i "$BAM" --algo QualCal o.table -- \
    "Error: FASTA: Invalid header at line 1 in ref.fa.gz" \
    "ref.fa.gz is compressed and a compressed FASTA is not read: decompress it (bgzip -d ref.fa.gz) and index it *"
  check_run $t 1 -r nofai.fa -i "$BAM" --algo QualCal o.table -- \
    "Error: Failed to find FASTA index file for nofai.fa" \
    "nofai.fa has no index nofai.fa.fai; create it with: samtools faidx nofai.fa"
  for iv in t.bed.gz T.BED; do
    check_run $t 1 -r "$REF" -i "$BAM" --interval $iv --algo QualCal o.table -- "Error: Interval file $iv does not exist"
  done
  check_run $t 1 -r "$REF" -i "$BAM" --algo HsMetricAlgo --targets_list t.bed --baits_list t.bed o.txt -- \
    "HsMetricAlgo: invalid interval list file t.bed" \
    "t.bed is a BED file; a Picard-style interval list with an @SQ header is needed: make one with: PicardCommandLine BedToIntervalList I=t.bed O=t.interval_list SD=${REF%.fa}.dict"
  # The wrong reference for a CRAM, and a BAM aligned against another one.
  check_run $t 255 -r other.fa -i small.cram --algo ReadWriter o.bam -- \
    "*reference mismatch: the CRAM was written against another reference (M5 of contig chr3)*"
  check_run $t 1 -r "$REF" -i short.bam --algo ReadWriter o.bam -- \
    "Error: Contig chr3 has different size in the bam files than in the reference" \
    "short.bam declares chr3 with length 16000 (@SQ LN), the reference has length 16500: *"
  # A missing part of a merge is named as such.
  check_run $t 1 --algo Genotyper --merge o.vcf.gz fresh.vcf.gz nosuch.vcf.gz -- \
    "*Failed to load index for file nosuch.vcf.gz" "the part nosuch.vcf.gz itself cannot be read: No such file or directory"
  # A range whose start lies after its end.
  check_run $t 1 -r "$REF" -i "$BAM" --interval chr3:5000-1000 --algo QualCal o.table -- \
    "Failed to parse interval string chr3:5000-1000" "its start 5000 is after its end 1000; write the range as start-end"
done
NCHECK=

# The warning of an older index comes once per run, however many readers
# the file has.
"$D" -t 8 "${QC[@]}" --algo Genotyper -d old.vcf.gz o.vcf.gz 2>err.txt >/dev/null
[ "$(grep -c 'older than the data file' err.txt)" = 1 ] || fail "older index: not one warning: $(cat err.txt)"
clean

# Known sites with the reference's names give the same table as before the
# check existed: renamed there and back, the table is the one of the original.
if full_form; then
  "$D" -t 8 "${QC[@]}" --algo QualCal -k "$TD/calls3.vcf.gz" a.table 2>/dev/null
  "$D" -t 8 "${QC[@]}" --algo QualCal -k back.vcf.gz b.table 2>/dev/null
  cmp -s a.table b.table || fail "QualCal: known sites renamed back give another table"
  [ -s a.table ] || fail "QualCal: no table"
  clean
fi
finish
