#!/usr/bin/env bash
# Side-by-side benchmarks of our tools against the standard ones, in one run.
#
#   bench/run.sh [--quick] [--threads "2 8"] [--pairs N] [--only NAME]
#
# Each pair runs ours and the peer alternately (A B A B ...) and reports the
# median wall time, median user+sys CPU and the largest peak RSS of each, and
# the ratio ours/peer. A pipeline of several processes reports the sum of its
# processes' peaks (each stage runs under $TM). Results go to stdout and
# <build>/bench-results/latest.md. The data set is generated deterministically
# and cached in <build>/bench-data/<mode>: nothing is written into the source
# tree.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

QUICK=0
THREADS="2 8"
PAIRS=3
ONLY=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --threads) THREADS=$2; shift ;;
    --pairs) PAIRS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
if [ "$QUICK" = 1 ]; then PAIRS=1; THREADS=${THREADS%% *}; fi

BUILD=${BUILD_DIR:-build}
BUILD_DIR=$BUILD bash scripts/build.sh >/dev/null
BIN=$(cd "$BUILD" && pwd)

MODE=full; [ "$QUICK" = 1 ] && MODE=quick
DATA=$BIN/bench-data/$MODE
bash bench/gen-data.sh "$DATA" "$MODE"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$BIN/bench-results"
OUT=$BIN/bench-results/latest.md
{
  echo "# Benchmarks ($MODE, $(date -u +%F), $(nproc) cores)"
  echo
  echo "| pair | threads | ours wall s | peer wall s | wall ratio | ours cpu s | peer cpu s | ours RSS MB | peer RSS MB |"
  echo "|---|---|---|---|---|---|---|---|---|"
} > "$OUT"
cat "$OUT"

. "$ROOT/bench/lib.sh"
FAILED=0

# pair NAME THREADS OURS_CMD PEER_CMD
pair() {
  local name=$1 t=$2 ours=$3 peer=$4
  if [ -n "$ONLY" ] && [[ "$name" != *"$ONLY"* ]]; then return 0; fi
  local res mow moc om mpw mpc pm
  if ! res=$(round_robin "$PAIRS" "$ours" "$peer"); then FAILED=1; return 0; fi
  { read -r mow moc om; read -r mpw mpc pm; } <<< "$res"
  local row
  row=$(awk -v n="$name" -v t="$t" -v a="$mow" -v b="$mpw" -v c="$moc" -v d="$mpc" -v e="$om" -v f="$pm" \
    'BEGIN {printf "| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.0f |\n", n, t, a, b, (b > 0 ? a / b : 0), c, d, e / 1024, f / 1024}')
  echo "$row" | tee -a "$OUT"
}

# The pairs: each is skipped when our side of it is not built.
D=$BIN/driver
REF=$DATA/ref.fa
BAM=$DATA/reads.bam
if [ -x "$BIN/tests/bam_tool" ]; then
  pair "BAM decode, 1 thread" 1 "$BIN/tests/bam_tool scan $BAM" "samtools view -c $BAM"
fi
# A shuffled VCF-like file for the sorters (made once per run).
if [ -x "$BIN/tests/vcf_sort_tool" ]; then
  /usr/bin/python3 - "$REF.fai" "$WORK/shuffled.vcf" "$([ "$QUICK" = 1 ] && echo 200000 || echo 5000000)" <<'PY'
import random, sys
fai, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
contigs = [(l.split()[0], int(l.split()[1])) for l in open(fai)]
rng = random.Random(5)
with open(out, "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, length in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
    f.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for i in range(n):
        name, length = contigs[rng.randrange(len(contigs))]
        f.write("%s\t%d\t.\tA\tC\t%d\tPASS\tDP=%d\n" % (name, rng.randrange(1, length), rng.randrange(100), i % 97))
PY
fi
# A sorted VCF of calls over the reference (1 M records; 100 k quick): SNVs,
# indels, long deletions and reference blocks with END, one sample column;
# and 10 k random regions over it (500 quick).
NVCF=$([ "$QUICK" = 1 ] && echo 100000 || echo 1000000)
NREG=$([ "$QUICK" = 1 ] && echo 500 || echo 10000)
/usr/bin/python3 - "$REF.fai" "$WORK/calls.vcf" "$WORK/regions.txt" "$NVCF" "$NREG" <<'PY'
import random, sys
fai, out, regions, n, nreg = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
contigs = [(l.split()[0], int(l.split()[1])) for l in open(fai)]
total = sum(ln for _, ln in contigs)
rng = random.Random(11)
with open(out, "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, ln in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (name, ln))
    for k, t, d in (("DP", "Integer", "Depth"), ("AF", "Float", "Allele frequency"), ("END", "Integer", "End"),
                    ("SVTYPE", "String", "Type")):
        f.write('##INFO=<ID=%s,Number=1,Type=%s,Description="%s">\n' % (k, t, d))
    for k, t, d in (("GT", "String", "Genotype"), ("DP", "Integer", "Depth"), ("GQ", "Integer", "Quality")):
        f.write('##FORMAT=<ID=%s,Number=1,Type=%s,Description="%s">\n' % (k, t, d))
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n")
    for name, ln in contigs:
        k = n * ln // total
        for p in sorted(rng.randrange(1, ln - 600) for _ in range(k)):
            r = rng.random()
            s = "GT:DP:GQ\t0/1:%d:%d" % (rng.randrange(5, 60), rng.randrange(99))
            if r < 0.01:
                f.write("%s\t%d\t.\tN\t<DEL>\t50\tPASS\tSVTYPE=DEL;END=%d\t%s\n" % (name, p, min(ln, p + rng.randrange(1000, 300000)), s))
            elif r < 0.1:
                f.write("%s\t%d\t.\tA\t<NON_REF>\t.\t.\tEND=%d\t%s\n" % (name, p, p + rng.randrange(1, 500), s))
            elif r < 0.2:
                f.write("%s\t%d\t.\tACGTG\tA\t%.1f\tPASS\tDP=%d;AF=0.5\t%s\n" % (name, p, rng.random() * 500, rng.randrange(99), s))
            else:
                f.write("%s\t%d\trs%d\tA\tG\t%.1f\tPASS\tDP=%d;AF=0.5\t%s\n" % (name, p, p, rng.random() * 500, rng.randrange(99), s))
with open(regions, "w") as f:
    for _ in range(nreg):
        name, ln = rng.choice(contigs)
        b = rng.randrange(1, ln)
        f.write("%s:%d-%d\n" % (name, b, min(ln, b + rng.choice((1, 100, 1000, 10000)))))
PY
IT=$BIN/tests/index_tool
VT=$BIN/bench/bench_vcf_tool
if [ -x "$IT" ]; then
  pair "VCF compress+index vs bgzip + tabix -p vcf" 1 \
    "$IT index $WORK/calls.vcf $WORK/ix.vcf.gz" \
    "bgzip -c $WORK/calls.vcf > $WORK/px.vcf.gz && tabix -f -p vcf $WORK/px.vcf.gz"
  "$IT" index "$WORK/calls.vcf" "$WORK/calls.vcf.gz"
  cat > "$WORK/fetch.py" <<'PY'
import sys
import pysam
tf = pysam.TabixFile(sys.argv[1])
out = sys.stdout
for r in open(sys.argv[2]).read().split():
    for line in tf.fetch(region=r):
        out.write(line)
        out.write("\n")
PY
  pair "$NREG region queries vs pysam fetch" 1 \
    "$IT query $WORK/calls.vcf.gz \$(cat $WORK/regions.txt)" \
    "/usr/bin/python3 $WORK/fetch.py $WORK/calls.vcf.gz $WORK/regions.txt"
  if [ -x "$VT" ]; then
    pair "indexed VCF window walk vs bcftools view -H" 1 \
      "$VT walk $WORK/calls.vcf.gz 100000" "bcftools view -H $WORK/calls.vcf.gz"
    pair "VCF record printing vs bcftools view -Ov" 1 \
      "$VT print $WORK/calls.vcf.gz $WORK/pr.vcf" "bcftools view -Ov -o $WORK/pb.vcf $WORK/calls.vcf.gz"
  fi
fi
for t in $THREADS; do
  if [ -x "$BIN/tests/driver_test" ]; then
    pair "BAM read through the driver vs samtools view -c" "$t" \
      "$BIN/tests/driver_test -t $t -r $REF -i $BAM --algo TestReadCounter $WORK/count.txt" \
      "samtools view -c -@ $t $BAM"
  fi
  pair "LocusCollector vs samtools view -c" "$t" \
    "$D -t $t -r $REF -i $BAM --algo LocusCollector --fun score_info $WORK/lc.txt.gz" \
    "samtools view -c -@ $t $BAM"
  if [ -x "$BIN/tests/readdata/qv_bgzip" ]; then
    BGZ=$BIN/tests/readdata/qv_bgzip
    pair "BGZF compress" "$t" "$BGZ -@ $t -c $DATA/plain.sam > $WORK/o.gz" "bgzip -@ $t -c $DATA/plain.sam > $WORK/p.gz"
    pair "BGZF decompress" "$t" "$BGZ -@ $t -d -c $WORK/p.gz > /dev/null" "bgzip -@ $t -d -c $WORK/p.gz > /dev/null"
  fi
  pair "ReadWriter vs view -b + index" "$t" \
    "$D -t $t -r $REF -i $BAM --algo ReadWriter $WORK/rw.bam" \
    "samtools view -@ $t -b -o $WORK/sv.bam $BAM && samtools index -@ $t $WORK/sv.bam"
  pair "ReadWriter CRAM 2.1 vs view -C + index" "$t" \
    "$D -t $t -r $REF -i $BAM --algo ReadWriter $WORK/rw.cram" \
    "samtools view -@ $t -C -T $REF --output-fmt-option version=2.1 -o $WORK/sv.cram $BAM && samtools index $WORK/sv.cram"
  pair "ReadWriter CRAM 3.0 vs view -C + index" "$t" \
    "$D -t $t -r $REF -i $BAM --algo ReadWriter --cram_write_options version=3.0 $WORK/rw3.cram" \
    "samtools view -@ $t -C -T $REF -o $WORK/sv3.cram $BAM && samtools index $WORK/sv3.cram"
  pair "LocusCollector+Dedup vs samtools markdup" "$t" \
    "$D -t $t -r $REF -i $BAM --algo LocusCollector --fun score_info $WORK/score.txt.gz && $D -t $t -r $REF -i $BAM --algo Dedup --score_info $WORK/score.txt.gz --metrics $WORK/m.txt $WORK/dd.bam" \
    "$TM samtools collate -@ $t -O -u $BAM $WORK/col | $TM samtools fixmate -@ $t -m -u - - | $TM samtools sort -@ $t -u -T $WORK/srt - | $TM samtools markdup -@ $t - $WORK/md.bam"
  if command -v sambamba >/dev/null; then
    pair "LocusCollector+Dedup vs sambamba markdup" "$t" \
      "$D -t $t -r $REF -i $BAM --algo LocusCollector --fun score_info $WORK/score.txt.gz && $D -t $t -r $REF -i $BAM --algo Dedup --score_info $WORK/score.txt.gz --metrics $WORK/m.txt $WORK/dd.bam" \
      "sambamba markdup -q -t $t $BAM $WORK/sb.bam"
  fi
  pair "read QC metrics vs samtools stats" "$t" \
    "$D -t $t -r $REF -i $BAM --algo AlignmentStat $WORK/a.txt --algo MeanQualityByCycle $WORK/m.txt --algo QualDistribution $WORK/q.txt --algo InsertSizeMetricAlgo $WORK/is.txt" \
    "samtools stats -@ $t -r $REF $BAM > $WORK/st.txt"
  if [ "$t" != 1 ] && command -v PicardCommandLine >/dev/null; then
    [ -f "${REF%.fa}.dict" ] || samtools dict -o "${REF%.fa}.dict" "$REF"
    pair "GCBias vs picard CollectGcBiasMetrics" "$t" \
      "$D -t $t -r $REF -i $BAM --algo GCBias --summary $WORK/gs.txt $WORK/gc.txt" \
      "PicardCommandLine CollectGcBiasMetrics -R $REF -I $BAM -O $WORK/pgc.txt -CHART $WORK/pgc.pdf -S $WORK/pgs.txt"
  fi
  # The cost of counting every reference window, beside a pass of the same
  # reads that counts none.
  if [ "$t" = 8 ]; then
    pair "GCBias only vs AlignmentStat only (ours both)" "$t" \
      "$D -t $t -r $REF -i $BAM --algo GCBias --summary $WORK/gs.txt $WORK/gc.txt" \
      "$D -t $t -r $REF -i $BAM --algo AlignmentStat $WORK/a.txt"
  fi
  if [ "$t" = 8 ] && command -v PicardCommandLine >/dev/null; then
    [ -f "${REF%.fa}.dict" ] || samtools dict -o "${REF%.fa}.dict" "$REF"
    pair "read QC metrics vs picard CollectMultipleMetrics" "$t" \
      "$D -t $t -r $REF -i $BAM --algo AlignmentStat $WORK/a.txt --algo MeanQualityByCycle $WORK/m.txt --algo QualDistribution $WORK/q.txt" \
      "PicardCommandLine CollectMultipleMetrics -R $REF -I $BAM -O $WORK/pm -PROGRAM null -PROGRAM CollectAlignmentSummaryMetrics -PROGRAM MeanQualityByCycle -PROGRAM QualityScoreDistribution"
  fi
  if [ -x "$BIN/tests/vcf_sort_tool" ]; then
    pair "VCF sort vs bcftools sort" "$t" \
      "$BIN/tests/vcf_sort_tool sort -t $t -T $WORK $REF.fai $WORK/ours.vcf.gz $WORK/shuffled.vcf" \
      "bcftools sort -m 1G -T $WORK -Oz -o $WORK/theirs.vcf.gz $WORK/shuffled.vcf"
  fi
done
pair "driver --version startup" 1 "$D --version" "samtools --version"
# The variant callers have their own data sets and tables; one pair each, the
# data are large.
if [ "$QUICK" = 0 ] && { [ -z "$ONLY" ] || [[ "variant calling" == *"$ONLY"* ]]; }; then
  BUILD_DIR=$BUILD bash bench/calling.sh --pairs 1 || FAILED=1
fi
if [ "$QUICK" = 0 ] && { [ -z "$ONLY" ] || [[ "somatic" == *"$ONLY"* ]]; }; then
  DRIVER=$D bash bench/somatic.sh || FAILED=1
fi
echo
echo "results: $OUT"
[ "$FAILED" = 0 ] || { echo "some pairs failed" >&2; exit 1; }
