#!/usr/bin/env bash
# Error messages that name the real cause (the file, option or record and
# what to do), with the exit status of each, at one and at eight threads.
# Fixtures are cut from the shared read sets with samtools in the work
# directory; a failed run leaves no output behind.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init messages "$D"
TD=${QV_TESTDATA:?}
REF=$TD/ref.fa
cd "$WORK" || exit 1

samtools view -b -o noidx.bam "$TD/reads.bam" chr1:1-100000
samtools view -h -o in.sam noidx.bam
samtools view -o body.sam noidx.bam
samtools sort -n -o qn.bam noidx.bam 2>/dev/null
# Records in name order under a header that claims coordinate order.
samtools view -H noidx.bam >coord.hdr
samtools reheader coord.hdr qn.bam >ooo.bam
# An index of another file, with offsets inside this one.
samtools view -b -o stale.bam "$TD/reads.bam" chr1:1-400000
samtools view -b -o other.bam "$TD/reads2.bam" chr1:1-100000
samtools index other.bam
mv other.bam.bai stale.bam.bai
rm -f other.bam coord.hdr
# The first record that comes before its predecessor (one contig, then
# records without a reference).
first_out_of_order=$(samtools view ooo.bam | awk -F'\t' '
  { k = ($3 == "*") ? 1 : 0; if (NR > 1 && (k < lk || (k == lk && $4 < lp))) { print NR; exit } lk = k; lp = $4 }')
# A known-sites file as downloaded: plain text, or compressed without index.
bcftools view -o sites.vcf "$TD/calls3.vcf.gz"
bgzip -c sites.vcf >sites.vcf.gz
# Each case: check_run <threads> <status> <command words...> -- <stderr
# lines in order...> (e2e_lib.sh); a failed run leaves only the fixtures.
CHECK_FIXTURES=$(ls)

for t in 1 8; do
  NCHECK=0
  check_run $t 1 -r "$REF" -i noidx.bam --algo ReadWriter o.bam -- \
    "Error: Failed to write load index file noidx.bai, No such file or directory" \
    "no index found for noidx.bam (tried noidx.bam.bai and noidx.bai); create one with: samtools index noidx.bam"
  check_run $t 1 -r "$REF" -i qn.bam --algo ReadWriter o.bam -- \
    "qn.bam is not coordinate-sorted (header SO:queryname); sort it with: samtools sort -o sorted.bam qn.bam" \
    "Error: Failed to write load index file qn.bai, No such file or directory"
  check_run $t 1 -r "$REF" -i ooo.bam --algo ReadWriter o.bam -- \
    "ooo.bam is not coordinate-sorted (record $first_out_of_order is out of coordinate order); sort it with: samtools sort -o sorted.bam ooo.bam" \
    "Error: Failed to write load index file ooo.bai, No such file or directory"
  check_run $t 255 -r "$REF" -i stale.bam --algo ReadWriter o.bam -- \
    "Error: Failed to read stale.bam: corrupted or invalid header" \
    "the index stale.bam.bai may not belong to stale.bam; recreate it with: samtools index stale.bam"
  for sam in in.sam body.sam; do
    check_run $t 1 -r "$REF" -i $sam --algo ReadWriter o.bam -- \
      "Error: Failed to read $sam: SAM text input is not supported; convert it with samtools view -b"
  done
  for iv in targets.bed sub/x targets.interval_list; do
    check_run $t 1 -r "$REF" -i "$TD/reads.bam" --interval $iv --algo ReadWriter o.bam -- \
      "Error: Interval file $iv does not exist"
  done
  check_run $t 1 -r "$REF" -i "$TD/reads.bam" --algo Dedup --score_info nosuch.txt.gz o.bam -- \
    "Error: Failed to open vcf file nosuch.txt.gz" \
    "Dedup: cannot use the --score_info file nosuch.txt.gz; give the score file that --algo LocusCollector wrote"
  check_run $t 1 -r "$REF" --algo VURUzidud -v a.g.vcf.gz -v b.g.vcf.gz o.vcf.gz -- \
    "VURUzidud: Error: Failed to open vcf file a.g.vcf.gz" \
    "VURUzidud: Error: Failed to open vcf file b.g.vcf.gz" \
    "VURUzidud: Failed to open some input vcf files"
  # Outputs that cannot be made are set-up errors (status 1), like missing
  # inputs, also for the algorithms that open their outputs in a task.
  for a in "ReadWriter nodir/o4.bam" "ReadWriter nodir/o4.cram" "Realigner nodir/o4.bam" \
      "RNASplitReadsAtJunction nodir/o4.bam" "QualCal nodir/o4.table"; do
    out=${a#* }
    check_run $t 1 -r "$REF" -i "$TD/reads.bam" --algo $a -- \
      "cannot write output $out: its directory nodir: No such file or directory"
  done
  check_run $t 1 -r "$REF" -i "$TD/reads.bam" --algo QualCal -k sites.vcf o.table -- \
    "Error: Failed to load index for sites.vcf" \
    "sites.vcf is not compressed; compress and index it with: bgzip sites.vcf && tabix -p vcf sites.vcf.gz"
  check_run $t 1 -r "$REF" -i "$TD/reads.bam" --algo QualCal -k sites.vcf.gz o.table -- \
    "Error: Failed to load index for sites.vcf.gz" \
    "no index found for sites.vcf.gz (tried sites.vcf.gz.tbi and sites.vcf.gz.idx); create one with: tabix -p vcf sites.vcf.gz"
  for a in Genotyper Velkaris Zizudavovu; do
    check_run $t 1 -r "$REF" -i "$TD/reads.bam" --algo $a nodir/out.vcf.gz -- \
      "Error: $a: Failed to open output file nodir/out.vcf.gz"
    # The dbSNP file is opened at set-up, not in the first task.
    check_run $t 1 -r "$REF" -i "$TD/reads.bam" --algo $a -d nosuch.vcf.gz out.vcf.gz -- \
      "Error: Failed to open vcf file nosuch.vcf.gz"
  done
  check_run $t 1 -r "$REF" --algo VURUzidud -v "$TD/calls3.vcf.gz" nodir/out.vcf.gz -- \
    "Error: VURUzidud: Failed to open output file nodir/out.vcf.gz"
  check_run $t 1 --algo Zizudavovu --interval X -- \
    "Zizudavovu: unrecognized option '--interval'" \
    "Zizudavovu: unknown option" \
    "driver options go before --algo"
  check_run $t 1 --help --algo Typo -- "Unknown algo Typo"
done
NCHECK=
# A contig name is still interval text.
check_run 1 1 -r "$REF" -i "$TD/reads.bam" --interval chrZ --algo ReadWriter o.bam -- \
  "Error: Interval: Contig chrZ is not present in reference"
finish
