#!/usr/bin/env bash
# Records that reach far past their POS (symbolic deletions with END up to
# 500 kb, reference blocks) through every writer that indexes VCF: the sorter
# (BGZF and plain), the merger of sorted partial files, indexVcfFile, the
# sharded VCF/GVCF writers and the score-info file of LocusCollector.
#  - 300 random regions: tabix over our ".tbi" prints what tabix prints over
#    an index it built itself from a copy; a query through our ".idx" equals a
#    brute-force overlap scan.
#  - `bcftools index -n` and `-s` read every ".tbi" we write and count right.
#   $1: vcf_sort_tool   $2: index_tool
set -u
SORT=${1:?vcf_sort_tool path}
TOOL=${2:?index_tool path}
D=${QV_DRIVER:?}
T=${QV_DRIVER_TEST:?}
TD=${QV_TESTDATA:?}
. "$(dirname "$0")/e2e_lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
e2e_init vcflong
cd "$WORK" || exit 1

# in.vcf: SNVs, short REFs, <DEL>s with END up to 500 kb, GVCF-style
# <NON_REF> blocks, a few records whose END lies before POS + len(REF), and
# POS 0; regions.txt: 300 regions, many of them inside long records only.
/usr/bin/python3 - <<'PY'
import random
rng = random.Random(30)
contigs = [("chrA", 3000000, 9000), ("chrB", 1500000, 5000), ("chrC", 600000, 2500)]
out = open("in.vcf", "w")
out.write("##fileformat=VCFv4.2\n")
for name, ln, _ in contigs:
    out.write("##contig=<ID=%s,length=%d>\n" % (name, ln))
out.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n')
out.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
out.write('##ALT=<ID=NON_REF,Description="Any other allele">\n')
out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
longs = []
for name, ln, n in contigs:
    recs = []
    if name == "chrB":
        recs.append((0, "%s\t0\t.\tN\t.[chrA:100[\t10\tPASS\tSVTYPE=BND" % name))
    for _ in range(n):
        p = rng.randint(1, ln - 10)
        r = rng.random()
        if r < 0.02:
            end = min(ln, p + rng.randint(20000, 500000))
            recs.append((p, "%s\t%d\t.\tN\t<DEL>\t50\tPASS\tSVTYPE=DEL;END=%d" % (name, p, end)))
            longs.append((name, p, end))
        elif r < 0.12:
            end = min(ln, p + rng.randint(1, 5000))
            recs.append((p, "%s\t%d\t.\tA\t<NON_REF>\t.\t.\tEND=%d" % (name, p, end)))
        elif r < 0.13:
            recs.append((p, "%s\t%d\t.\tACGTACGT\tA\t50\tPASS\tEND=%d" % (name, p, p + 2)))
        elif r < 0.25:
            ref = "".join(rng.choice("ACGT") for _ in range(rng.randint(2, 40)))
            recs.append((p, "%s\t%d\t.\t%s\tA\t50\tPASS\t." % (name, p, ref)))
        else:
            recs.append((p, "%s\t%d\t.\tA\tG\t50\tPASS\tDP=%d" % (name, p, rng.randint(1, 90))))
    # Ties in whole-line byte order, as the sorter writes them.
    for _, line in sorted(recs):
        out.write(line + "\n")
out.close()
regions = []
for name, p, end in rng.sample(longs, 120):
    s = rng.randint(p + 1, end - 1)
    regions.append("%s:%d-%d" % (name, s, s + rng.choice([0, 10, 1000])))
while len(regions) < 300:
    name, ln, _ = rng.choice(contigs)
    s = rng.randint(1, ln)
    regions.append("%s:%d-%d" % (name, s, min(ln, s + rng.choice([0, 100, 20000, 300000]))))
regions[:3] = ["chrB:1-1", "chrC", "chrA:2999000-3000000"]
open("regions.txt", "w").write("\n".join(regions) + "\n")
PY
mapfile -t REGIONS < regions.txt
[ "${#REGIONS[@]}" -eq 300 ] || fail "region list"
printf 'chrA\t3000000\nchrB\t1500000\nchrC\t600000\n' > ref.fai
grep '^#' in.vcf > header.txt
grep -v '^#' in.vcf | shuf --random-source=<(yes) > body.txt
cat header.txt body.txt > shuf.vcf
N=$(wc -l < body.txt)

# The overlap scan the ".idx" answers are held against: a record covers
# [POS-1, max(POS-1+len(REF), END)), at least one base.
/usr/bin/python3 - > oracle.txt <<'PY'
recs = {}
for line in open("in.vcf"):
    if line.startswith("#"):
        continue
    f = line.rstrip("\n").split("\t")
    b = max(int(f[1]) - 1, 0)
    e = b + len(f[3])
    for kv in f[7].split(";"):
        if kv.startswith("END="):
            e = max(e, int(kv[4:]))
            break
    recs.setdefault(f[0], []).append((b, max(e, b + 1), line))
for r in open("regions.txt").read().split():
    c, _, span = r.partition(":")
    qb, qe = 0, 1 << 32
    if span:
        s, _, t = span.partition("-")
        qb, qe = int(s) - 1, int(t)
    for b, e, line in recs.get(c, []):
        if b < qe and e > qb:
            print(line, end="")
PY

# tabix over our index against tabix over its own index of a copy, and the
# index statistics that bcftools reads from the index alone.
check_tbi() {  # OUT.vcf.gz, label
  local f=$1 what=$2
  [ -s "$f.tbi" ] || { fail "$what: no .tbi"; return; }
  cp "$f" "peer_$what.vcf.gz"
  tabix -f -p vcf "peer_$what.vcf.gz"
  tabix "$f" "${REGIONS[@]}" > "ours_$what.txt" 2> "ours_$what.err" || fail "$what: tabix: $(head -2 "ours_$what.err")"
  tabix "peer_$what.vcf.gz" "${REGIONS[@]}" > "peer_$what.txt"
  [ -s "peer_$what.txt" ] || fail "$what: peer query found nothing"
  cmp -s "ours_$what.txt" "peer_$what.txt" ||
    fail "$what: tabix with our index differs ($(wc -l < "ours_$what.txt") vs $(wc -l < "peer_$what.txt") lines)"
  local rs
  rs=$(IFS=,; echo "${REGIONS[*]:0:40}")
  [ "$(bcftools view -H -r "$rs" "$f" 2>&1)" = "$(bcftools view -H -r "$rs" "peer_$what.vcf.gz" 2>&1)" ] ||
    fail "$what: bcftools view -r differs"
  check_stats "$f" "$what"
}
check_stats() {  # OUT, label: -n and -s against the records in the file
  local f=$1 what=$2 n s
  n=$(bcftools index -n "$f" 2>&1) || fail "$what: bcftools index -n: $n"
  [ "$n" = "$(bgzip -dc "$f" | grep -vc '^#')" ] || fail "$what: bcftools index -n says $n"
  s=$(bcftools index -s "$f" 2>&1) || fail "$what: bcftools index -s: $s"
  [ "$(cut -f1,3 <<< "$s")" = "$(bgzip -dc "$f" | grep -v '^#' | cut -f1 | uniq -c | awk '{print $2 "\t" $1}')" ] ||
    fail "$what: bcftools index -s says: $(head -3 <<< "$s")"
}
check_idx() {  # OUT.vcf, label
  local f=$1 what=$2
  [ -s "$f.idx" ] || { fail "$what: no .idx"; return; }
  "$TOOL" query "$f" "${REGIONS[@]}" > "idx_$what.txt" 2> "idx_$what.err" || fail "$what: query: $(head -2 "idx_$what.err")"
  cmp -s "idx_$what.txt" oracle.txt ||
    fail "$what: .idx query differs from the overlap scan ($(wc -l < "idx_$what.txt") vs $(wc -l < oracle.txt) lines)"
}

# 1. The sorter, spilling small chunks, to BGZF and to plain text.
mkdir tmp
for out in sorted.vcf.gz sorted.vcf; do
  timeout 120 "$SORT" sort -t 4 -b 2000 -T tmp -H ref.fai "$out" shuf.vcf 2> sort.err ||
    fail "sort $out: $(tail -2 sort.err)"
done
cmp -s <(grep -v '^#' in.vcf) <(bgzip -dc sorted.vcf.gz | grep -v '^#') || fail "sorted records differ from the input order"
check_tbi sorted.vcf.gz sorter
check_idx sorted.vcf sorter

# 2. The merger of sorted partial files (one of them BGZF).
for k in 0 1 2; do
  { cat header.txt; grep -v '^#' in.vcf | awk -v k=$k 'NR % 3 == k'; } > "part$k.vcf"
done
bgzip part1.vcf
for out in merged.vcf.gz merged.vcf; do
  timeout 60 "$SORT" merge ref.fai "$out" part0.vcf part1.vcf.gz part2.vcf 2> merge.err ||
    fail "merge $out: $(tail -2 merge.err)"
done
[ "$(bgzip -dc merged.vcf.gz | grep -vc '^#')" -eq "$N" ] || fail "merged record count"
check_tbi merged.vcf.gz merger
check_idx merged.vcf merger

# 3. indexVcfFile.
"$TOOL" index in.vcf indexed.vcf.gz 2> index.err || fail "index: $(head -2 index.err)"
check_tbi indexed.vcf.gz indexer

# 4. The sharded writers (several threads, GVCF blocks across shard borders)
# and the score-info file: index statistics only, their content has its own
# tests.
REF=$TD/ref.fa
for g in "" --gvcf; do
  timeout 120 "$T" -r "$REF" -t 4 --traverse_param 70000 --algo TestVcfEmit "emit$g.vcf.gz" $g --density 60 \
    > emit.out 2> emit.err || fail "TestVcfEmit $g: $(tail -2 emit.err)"
  check_stats "emit$g.vcf.gz" "writer$g"
done
/usr/bin/python3 "$HERE/locus_fixture.py" far.bam 3000 5 || fail "far-mate fixture"
timeout 120 "$D" -r "$REF" -i far.bam -t 4 --algo LocusCollector --fun score_info score.txt.gz \
  > lc.out 2> lc.err || fail "LocusCollector: $(tail -2 lc.err)"
[ "$(bgzip -dc score.txt.gz | grep -vc '^#')" -gt 100 ] || fail "too few score-info lines"
# bcftools looks for the index of a VCF-named file only.
cp score.txt.gz score.vcf.gz && cp score.txt.gz.tbi score.vcf.gz.tbi
check_stats score.vcf.gz score_info
finish
