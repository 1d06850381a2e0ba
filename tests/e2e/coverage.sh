#!/usr/bin/env bash
# CoverageMetrics on the simulated reads: per-locus depths against samtools
# depth (plain, with deletions, with quality limits, and with mate overlaps
# counted once), partitions and their files on two samples, and every file
# identical for 1 and 8 threads with and without intervals.
set -u
D=${QV_DRIVER:?}
DATA=${QV_TESTDATA:?}
REF=$DATA/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init coverage "$D"
cd "$WORK" || exit 1
PY=/usr/bin/python3

# compare OURS SAMTOOLS_DEPTH BAM [tolerance]: Total_Depth against the
# samtools column at every A/C/G/T locus; no line elsewhere. With a BAM and a
# tolerance, up to that share of loci may differ, each inside an overlap of
# two mates one of which holds an indel.
compare() {
  $PY - "$REF" "$@" <<'PYEOF'
import sys
import pysam
ref, ours_path, depth_path = sys.argv[1:4]
bam = sys.argv[4] if len(sys.argv) > 4 else None
tol = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
fa = pysam.FastaFile(ref)
refs = {c: fa.fetch(c).upper() for c in fa.references}
ours = {}
with open(ours_path) as f:
    next(f)
    for line in f:
        locus, d = line.split("\t", 2)[:2]
        ours[locus] = int(d)
diff, loci = [], 0
for line in open(depth_path):
    c, p, d = line.split()
    key = f"{c}:{p}"
    if refs[c][int(p) - 1] in "ACGT":
        loci += 1
        if ours.pop(key, None) != int(d):
            diff.append((c, int(p)))
if ours:
    print(f"{len(ours)} loci without an A/C/G/T reference base or samtools line, e.g. {next(iter(ours))}")
    sys.exit(1)
if len(diff) > tol * loci:
    print(f"{len(diff)} of {loci} loci differ, e.g. {diff[:3]}")
    sys.exit(1)
if diff and bam:
    with pysam.AlignmentFile(bam) as f:
        for c, p in diff:
            names = {}
            for r in f.fetch(c, p - 1, p):
                names.setdefault(r.query_name, []).append(r)
            if not any(len(rs) == 2 and any(op in (1, 2) for r in rs for op, _ in r.cigartuples)
                       for rs in names.values()):
                print(f"{c}:{p} differs outside an overlap with an indel")
                sys.exit(1)
print(f"{loci} loci, {len(diff)} differ")
PYEOF
}

run plain -t 8 -r "$REF" -i "$DATA/reads.bam" --algo CoverageMetrics cov.txt
[ "$RC" -eq 0 ] || fail "plain run: $RC $(tail -2 plain.err)"
[ "$(head -1 cov.txt)" = "$(printf 'Locus\tTotal_Depth\tsample_Average_Depth\tsample1_Depth')" ] || fail "header: $(head -1 cov.txt)"
n=$(samtools view "$DATA/reads.bam" | awk '{t = $9; a = t < 0 ? -t : t; r = int($2 / 16) % 2; if ((t != 0 && a <= 100) || (t < 0 && !r)) n++} END {print n + 0}')
[ "$n" = 0 ] || fail "$n reads of reads.bam are adapter-clipped; the samtools comparison assumes none"
samtools depth -aa -Q 0 -q 0 "$DATA/reads.bam" >sd.txt
compare cov.txt sd.txt >c1.log || fail "plain depths: $(cat c1.log)"
# The variants on chr2 alone (every check above read the whole genome).
run del -t 8 -r "$REF" -i "$DATA/reads.bam" --interval chr2 --algo CoverageMetrics --include_del del.txt
samtools depth -aa -r chr2 -J "$DATA/reads.bam" >sdJ.txt
compare del.txt sdJ.txt >c2.log || fail "with deletions: $(cat c2.log)"
run q20 -t 8 -r "$REF" -i "$DATA/reads.bam" --interval chr2 --algo CoverageMetrics --min_base_qual 20 --min_map_qual 20 q20.txt
samtools depth -aa -r chr2 -q 20 -Q 20 "$DATA/reads.bam" >sdq.txt
compare q20.txt sdq.txt >c3.log || fail "quality limits: $(cat c3.log)"
[ -f "$DATA/hs/overlap.bam" ] || fail "test data file missing: $DATA/hs/overlap.bam"
run ov -t 8 -r "$REF" -i "$DATA/hs/overlap.bam" --interval chr2 --algo CoverageMetrics --count_type 1 ov.txt
samtools depth -aa -r chr2 -s "$DATA/hs/overlap.bam" >sds.txt
compare ov.txt sds.txt "$DATA/hs/overlap.bam" 0.0001 >c4.log || fail "mate overlaps: $(cat c4.log)"

# Two samples, two partitions.
samtools merge -f two.bam "$DATA/reads.bam" "$DATA/reads2.bam" 2>/dev/null && samtools index two.bam
run two -t 8 -r "$REF" -i two.bam --algo CoverageMetrics --partition sample --partition sample,library t.txt
head -1 t.txt | tr '\t' '\n' | sed -n '3,4p' | paste -sd' ' | grep -qx 'sample_Average_Depth sample_library_Average_Depth' ||
  fail "average columns: $(head -1 t.txt)"
[ "$(head -1 t.txt | cut -f5-6)" = "$(printf 'sample1_Depth\tsample2_Depth')" ] || fail "group columns: $(head -1 t.txt)"
for p in sample sample_library; do
  for s in summary statistics cumulative_coverage_counts cumulative_coverage_proportions interval_summary interval_statistics; do
    [ -s "t.txt.${p}_$s" ] || fail "t.txt.${p}_$s missing"
  done
done
samtools depth -aa two.bam >sd2.txt
$PY - "$REF" sd2.txt t.txt.sample_summary <<'PYEOF' || fail "summary totals"
import sys
import pysam
fa = pysam.FastaFile(sys.argv[1])
refs = {c: fa.fetch(c).upper() for c in fa.references}
total = loci = 0
for line in open(sys.argv[2]):
    c, p, *d = line.split()
    if refs[c][int(p) - 1] in "ACGT":
        total += sum(map(int, d))
        loci += 1
rows = {l.split("\t")[0]: l.rstrip("\n").split("\t") for l in open(sys.argv[3])}
want = ["Total", str(total), "%.2f" % (total / loci + 1e-12), "N/A", "N/A", "N/A"]
print(rows["Total"], want)
sys.exit(0 if rows["Total"] == want else 1)
PYEOF
run rg -t 4 -r "$REF" -i two.bam --algo CoverageMetrics --partition readgroup r.txt
head -1 r.txt | grep -q 'sample1_rg_rg1_Depth' || fail "read-group names: $(head -1 r.txt)"

# Threads, with and without intervals.
printf 'chr1\t1000\t50000\nchr1\t60000\t61000\nchr2\t0\t30000\nchr3\t100\t900\n' >iv.bed
for opt in "" "--interval iv.bed"; do
  for t in 1 8; do
    rm -rf "o$t" && mkdir "o$t"
    # shellcheck disable=SC2086
    run th$t -t $t $opt -r "$REF" -i two.bam --algo CoverageMetrics --partition sample --partition library "o$t/c.txt"
  done
  diff -r o1 o8 >/dev/null || fail "files differ between 1 and 8 threads (${opt:-whole genome})"
done
[ "$(wc -l <o8/c.txt.sample_interval_summary)" = 5 ] || fail "interval rows: $(cut -f1 o8/c.txt.sample_interval_summary | paste -sd' ')"
finish
