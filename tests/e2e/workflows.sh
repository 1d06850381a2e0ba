#!/usr/bin/env bash
# The Snakemake workflows (workflows/*.smk), scattered in 4 pieces by --shard
# and gathered by the merge modes, against the same steps run once over the
# same contigs: every gathered output equal (command-line words aside), the
# per-piece duplicate-marked BAMs equal to one Dedup run (pairs whose ends lie
# in two pieces included); without `contigs`, on a BAM with unplaced unmapped
# pairs, the marked pieces hold every record of one Dedup run over the whole
# BAM; `snakemake -n` on three samples lists the expected jobs, a removed piece
# re-runs that piece and the gathers after it only, and a touched reference
# re-runs every job.
set -u
R=${QV_TESTDATA:?}/realistic
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init workflows
DR=$QV_DRIVER
CMP="$PY $HERE/workflow_compare.py"

smk() {  # smk WORKFLOW DIR args...: one Snakemake run in DIR, its log in DIR.log
  local wf=$1 dir=$2
  shift 2
  snakemake -s "$QV_SRC/workflows/$wf.smk" --directory "$dir" --configfile="$dir/config.yaml" "$@" \
    >"$dir.log" 2>&1
}

# ---------------------------------------------------------------- germline
G=$R/germline30-quick
W=$WORK/germ
GW=$W
mkdir -p "$W" "$WORK/gwhole" "$WORK/ref"
# A copy of the reference that this test may touch (the shared set stays as
# it is); both sides of the comparison use it.
cp "$G/ref.fa" "$G/ref.fa.fai" "$G/ref.dict" "$WORK/ref/"
GREF=$WORK/ref/ref.fa
cat >"$W/config.yaml" <<YAML
driver: $DR
reference: $GREF
samples:
  SIM1: $G/reads.raw.bam
known_sites: [$G/truth.vcf.gz]
contigs: [chr2, chr3]
pieces: 4
threads: 1
sample_threads: 2
YAML
smk germline "$W" --cores 2 || { cat "$W.log" >&2; fail "germline workflow"; }
# The same steps once over the same contigs (--shard: LocusCollector and
# Dedup take no --interval).
(
  set -e
  cd "$WORK/gwhole"
  $DR -t 2 -r $GREF -i $G/reads.raw.bam --shard chr2,chr3 --algo LocusCollector --fun score_info score.txt.gz
  $DR -t 2 -r $GREF -i $G/reads.raw.bam --shard chr2,chr3 --algo Dedup --score_info score.txt.gz \
    --metrics dedup_part.txt dedup.bam
  # One piece (the two contigs) is a sharded run: its metrics are a part.
  $DR --algo Dedup --merge dedup_metrics.txt dedup_part.txt
  $DR -t 2 -r $GREF -i dedup.bam --algo QualCal -k $G/truth.vcf.gz recal.txt
  $DR -t 2 -r $GREF -i dedup.bam --interval chr2,chr3 -q recal.txt --algo Zizudavovu --emit_mode gvcf s.g.vcf.gz
  $DR -t 2 -r $GREF --interval chr2,chr3 --algo VURUzidud -v s.g.vcf.gz joint.vcf.gz
  $DR -t 2 -r $GREF -i dedup.bam --algo AlignmentStat aln.txt --algo MeanQualityByCycle mq.txt \
    --algo QualDistribution qd.txt --algo InsertSizeMetricAlgo is.txt --algo GCBias --summary gc_summary.txt gc.txt
) 2>"$WORK/gwhole.err" || { cat "$WORK/gwhole.err" >&2; fail "germline whole-genome steps"; }
S=$W/results/SIM1
$CMP "$W/results/pieces.txt" \
  "$WORK/gwhole:$S:dedup.bam=dedup.bam+:dedup_metrics.txt=SIM1.dedup_metrics.txt:recal.txt=SIM1.recal.txt:s.g.vcf.gz=SIM1.g.vcf.gz" \
  "$WORK/gwhole:$W/results/joint:joint.vcf.gz" \
  "$WORK/gwhole:$S/metrics:aln.txt=SIM1.aln.txt:mq.txt=SIM1.mq.txt:qd.txt=SIM1.qd.txt:is.txt=SIM1.is.txt:gc.txt=SIM1.gc.txt:gc_summary.txt=SIM1.gc_summary.txt" \
  >"$WORK/gcmp.out" || fail "germline: gathered outputs differ from the whole-genome run"
cat "$WORK/gcmp.out"
grep -Eq "^dedup.bam: .*, [1-9][0-9]* of them duplicates" "$WORK/gcmp.out" ||
  fail "germline: no duplicate pair has its ends in two pieces"

# A removed piece, asked for again, re-runs that piece and the gathers after
# it only (Snakemake leaves a missing intermediate alone unless it is named).
rm -f "$S/pieces/002.g.vcf.gz" "$S/pieces/002.g.vcf.gz.tbi"
smk germline "$W" -n --cores 2 all results/SIM1/pieces/002.g.vcf.gz -q
jobs=$(awk '$1 == "total" {print $2}' "$W.log")
for r in gvcf gvcf_merge joint joint_merge all; do
  grep -Eq "^$r +1 " "$W.log" || grep -Eq "^$r +4 " "$W.log" || fail "germline: a removed piece does not re-run $r"
done
grep -Eq "^(dedup|qualcal|locus_collector) " "$W.log" && fail "germline: a removed GVCF piece re-runs the reads steps"
# gvcf 1 + gvcf_merge 1 + joint 4 + joint_merge 1 + all 1
[ "$jobs" = 8 ] || fail "germline: a removed piece gives $jobs jobs, want 8"

# A touched reference re-makes the pieces and so every job of the run:
# split 1; LocusCollector, Dedup, QualCal, GVCF 4 each; 3 gathers; metrics 1;
# joint 4 + 1; all 1.
touch "$GREF"
smk germline "$W" -n --cores 2 -q
jobs=$(awk '$1 == "total" {print $2}' "$W.log")
[ "$jobs" = 27 ] || { cat "$W.log" >&2; fail "germline: a touched reference gives $jobs jobs, want 27"; }

# Three samples, 4 pieces, dry run: split 1; per sample 4 x (LocusCollector,
# Dedup, QualCal, GVCF) + 3 gathers + metrics = 20; joint 4 + 1; all 1.
D3=$WORK/three
mkdir -p "$D3"
sed -e "s|  SIM1: .*|  S1: $G/reads.raw.bam\n  S2: $G/reads.raw.bam\n  S3: $G/reads.raw.bam|" "$W/config.yaml" \
  >"$D3/config.yaml"
smk germline "$D3" -n --cores 2 -q
jobs=$(awk '$1 == "total" {print $2}' "$D3.log")
[ "$jobs" = 67 ] || { cat "$D3.log" >&2; fail "germline: three samples give $jobs jobs, want 67"; }

# Without `contigs` the pieces cover the whole genome and the last one also
# takes the reads without a position. A copy of the raw BAM gets unplaced
# unmapped pairs appended (the shared set stays as it is): the per-piece
# marked BAMs must hold exactly the records of one Dedup run over the whole
# BAM (no --shard), those pairs included, and the read metrics count them.
W=$WORK/germ_all
mkdir -p "$W" "$WORK/awhole"
RAW=$WORK/raw_unplaced.bam
$PY - "$G/reads.raw.bam" "$RAW" <<'PY' || fail "cannot make the BAM with unplaced pairs"
import sys
import pysam
src, dst = sys.argv[1:3]
with pysam.AlignmentFile(src) as f, pysam.AlignmentFile(dst, "wb", header=f.header) as out:
    chosen, copies, n = set(), {}, 0
    for r in f.fetch(until_eof=True):
        out.write(r)
        if r.is_secondary or r.is_supplementary or not r.is_paired:
            continue
        if r.is_read1:
            n += 1
            if n % 25 == 0:
                chosen.add(r.query_name)
        if r.query_name not in chosen:
            continue
        u = pysam.AlignedSegment(out.header)
        u.query_name = "unplaced_" + r.query_name
        u.flag = 77 if r.is_read1 else 141
        u.reference_id = u.next_reference_id = -1
        u.reference_start = u.next_reference_start = -1
        u.query_sequence = r.get_forward_sequence()
        q = r.get_forward_qualities()
        u.query_qualities = q
        u.set_tag("RG", r.get_tag("RG"))
        copies.setdefault(r.query_name, {})[r.is_read1] = u
    for name in sorted(copies):
        if len(copies[name]) == 2:
            out.write(copies[name][True])
            out.write(copies[name][False])
PY
samtools index "$RAW" || fail "cannot index the BAM with unplaced pairs"
grep -v '^contigs:' "$GW/config.yaml" | sed "s|  SIM1: .*|  SIM1: $RAW|" >"$W/config.yaml"
smk germline "$W" --cores 2 results/SIM1/SIM1.dedup_metrics.txt \
  $(printf 'results/SIM1/metrics/SIM1.%s.txt ' aln mq qd is gc) ||
  { cat "$W.log" >&2; fail "germline workflow without contigs"; }
tail -1 "$W/results/pieces.txt" | grep -q ',NO_COOR$' || fail "without contigs: the last piece lacks NO_COOR"
(
  set -e
  cd "$WORK/awhole"
  $DR -t 2 -r $GREF -i "$RAW" --algo LocusCollector --fun score_info score.txt.gz
  $DR -t 2 -r $GREF -i "$RAW" --algo Dedup --score_info score.txt.gz --metrics dedup_metrics.txt dedup.bam
  $DR -t 2 -r $GREF -i dedup.bam --algo AlignmentStat aln.txt --algo MeanQualityByCycle mq.txt \
    --algo QualDistribution qd.txt --algo InsertSizeMetricAlgo is.txt --algo GCBias --summary gc_summary.txt gc.txt
) 2>"$WORK/awhole.err" || { cat "$WORK/awhole.err" >&2; fail "whole-genome steps over the BAM with unplaced pairs"; }
S=$W/results/SIM1
$CMP "$W/results/pieces.txt" \
  "$WORK/awhole:$S:dedup.bam=dedup.bam+:dedup_metrics.txt=SIM1.dedup_metrics.txt" \
  "$WORK/awhole:$S/metrics:aln.txt=SIM1.aln.txt:mq.txt=SIM1.mq.txt:qd.txt=SIM1.qd.txt:is.txt=SIM1.is.txt:gc.txt=SIM1.gc.txt:gc_summary.txt=SIM1.gc_summary.txt" \
  >"$WORK/acmp.out" || fail "without contigs: gathered outputs differ from the whole-genome run"
cat "$WORK/acmp.out"
grep -Eq "^dedup.bam: .* [1-9][0-9]* without a position;" "$WORK/acmp.out" ||
  fail "without contigs: the compared BAMs hold no read without a position"

# ---------------------------------------------------------------- somatic
T=$R/tn-quick
W=$WORK/tn
mkdir -p "$W" "$WORK/twhole"
cat >"$W/config.yaml" <<YAML
driver: $DR
reference: $T/ref.fa
samples:
  tumor: $T/tumor.raw.bam
  normal: $T/normal.raw.bam
tumor: tumor
normal: normal
tumor_sample: TUMOR
normal_sample: NORMAL
contigs: [chr3]
pieces: 4
threads: 1
sample_threads: 2
YAML
smk somatic "$W" --cores 2 || { cat "$W.log" >&2; fail "somatic workflow"; }
(
  set -e
  cd "$WORK/twhole"
  for s in tumor normal; do
    $DR -t 2 -r $T/ref.fa -i $T/$s.raw.bam --shard chr3 --algo LocusCollector --fun score_info $s.score.txt.gz
    $DR -t 2 -r $T/ref.fa -i $T/$s.raw.bam --shard chr3 --algo Dedup --score_info $s.score.txt.gz \
      --metrics $s.dedup_part.txt $s.dedup.bam
    $DR --algo Dedup --merge $s.dedup_metrics.txt $s.dedup_part.txt
  done
  $DR -t 2 -r $T/ref.fa -i tumor.dedup.bam -i normal.dedup.bam --interval chr3 \
    --algo DAzideduvedu --tumor_sample TUMOR --normal_sample NORMAL somatic.vcf.gz \
    --algo Pelwick --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv combined.vcf.gz
) 2>"$WORK/twhole.err" || { cat "$WORK/twhole.err" >&2; fail "somatic whole-genome steps"; }
P=$W/results/tumor_vs_normal
$CMP "$W/results/pieces.txt" \
  "$WORK/twhole:$W/results/tumor:tumor.dedup.bam=dedup.bam+:tumor.dedup_metrics.txt" \
  "$WORK/twhole:$W/results/normal:normal.dedup.bam=dedup.bam+:normal.dedup_metrics.txt" \
  "$WORK/twhole:$P:somatic.vcf.gz=tumor_vs_normal.somatic.vcf.gz:combined.vcf.gz=tumor_vs_normal.combined.vcf.gz" \
  || fail "somatic: gathered outputs differ from the whole-genome run"
finish
