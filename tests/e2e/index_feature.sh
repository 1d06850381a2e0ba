#!/usr/bin/env bash
# Feature indexes end to end: a VCF indexed by index_tool (our .tbi and .idx)
# against tabix/bcftools and an awk overlap filter.
#   $1: the index_tool executable
set -euo pipefail
TOOL=$1
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cd "$W"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Deterministic VCF: sorted records with SNVs, short deletions and long
# deletions carrying END; contigs sized for the interval-tree group
# boundaries (600/601/1200/1201 records) and one contig without records.
# Writes in.vcf and regions.txt (50 regions, 1-based inclusive).
/usr/bin/python3 - <<'PY'
import random
random.seed(17)
contigs = [("chr1", 2500000, 3000), ("chr2", 300000, 1200), ("chr3", 16500, 1201),
           ("chr4", 900000, 600), ("chr5", 50000, 601), ("chrEmpty", 1000, 0)]
recs = {}
with open("in.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, ln, n in contigs:
        f.write("##contig=<ID=%s,length=%d,assembly=test>\n" % (name, ln))
    f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n')
    f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
    f.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for name, ln, n in contigs:
        recs[name] = []
        pos = sorted(random.randint(1, ln - 300) for _ in range(n))
        for i, p in enumerate(pos):
            r = random.random()
            if r < 0.03:
                end = min(ln, p + random.randint(1000, 200000))
                f.write("%s\t%d\t.\tN\t<DEL>\t50\tPASS\tSVTYPE=DEL;END=%d\n" % (name, p, end))
            elif r < 0.1:
                ref = "".join(random.choice("ACGT") for _ in range(random.randint(2, 60)))
                end = p - 1 + len(ref)
                f.write("%s\t%d\t.\t%s\tA\t50\tPASS\t.\n" % (name, p, ref))
            else:
                end = p
                f.write("%s\t%d\trs%d\tA\tG\t50\tPASS\tDP=%d\n" % (name, p, i, random.randint(1, 90)))
            recs[name].append((p - 1, end))
regions = []
# Regions that only a long deletion reaches: inside a deletion, clear of
# every other record.
for name, ln, n in contigs:
    for b, e in recs[name]:
        if e - b < 1000:
            continue
        for start in range(b + 200, e - 20, 997):
            others = [x for x in recs[name] if x != (b, e) and x[0] < start + 10 and x[1] > start]
            if all(x[1] - x[0] >= 1000 for x in others):
                regions.append("%s:%d-%d" % (name, start + 1, start + 10))
                break
        if len(regions) >= 12:
            break
    if len(regions) >= 12:
        break
# Group boundaries of the interval-tree form (records 600, 601, 1200, 1201).
for name in ("chr2", "chr3", "chr4", "chr5"):
    for k in (599, 600, 1199, 1200):
        if k < len(recs[name]):
            b = recs[name][k][0]
            regions.append("%s:%d-%d" % (name, b + 1, b + 1))
# Whole contigs, contig ends and random windows of several sizes.
regions += ["chr1", "chr3", "chrEmpty", "chr5:1-1", "chr1:2499000-2500000", "chr4:899000-900000"]
random.seed(5)
while len(regions) < 50:
    name, ln, n = random.choice(contigs[:5])
    w = random.choice([1, 50, 5000, 100000])
    s = random.randint(1, ln)
    regions.append("%s:%d-%d" % (name, s, min(ln, s + w)))
open("regions.txt", "w").write("\n".join(regions[:50]) + "\n")
PY
[ "$(wc -l < regions.txt)" = 50 ] || fail "region list"
# Under the sanitizers every query is a slow-starting process: the first 25
# regions (those reached only by long deletions and the group boundaries)
# cover the index code, and htslib's reading of our index is left to the
# normal build.
SAN=${QV_SANITIZED:-}
if [ -n "$SAN" ]; then head -25 regions.txt > r25.txt && mv r25.txt regions.txt; fi

# answers DATA PREFIX: our reader's records of every region of regions.txt,
# from one start of the tool, region k's in PREFIX.k (k from 1).
answers() {
  local regs
  mapfile -t regs < regions.txt
  "$TOOL" regions "$1" "${regs[@]}" | awk -v o="$2" '/^@region / { if (f) close(f); f = o "." ++k; printf "" > f; next }
    { print > f }' || fail "our queries of $1"
  [ -e "$2.${#regs[@]}" ] || fail "our queries of $1 answered fewer than ${#regs[@]} regions"
}

# (1) .tbi: ours and tabix's answer every region alike; htslib reads ours.
"$TOOL" index in.vcf ours.vcf.gz
[ -s ours.vcf.gz.tbi ] || fail "no .tbi written"
bgzip -c in.vcf > theirs.vcf.gz
tabix -p vcf theirs.vcf.gz
[ "$(tabix -l ours.vcf.gz)" = "$(tabix -l theirs.vcf.gz)" ] || fail "tabix -l differs"
only_del=0
answers ours.vcf.gz q
k=0
while read -r R; do
  k=$((k + 1))
  a=$(tabix ours.vcf.gz "$R")
  b=$(tabix theirs.vcf.gz "$R")
  [ "$a" = "$b" ] || fail "tabix region $R differs"
  c=$(<"q.$k")
  [ "$c" = "$b" ] || fail "our query of $R through the .tbi differs from tabix"
  [ -n "$SAN" ] || [ "$(bcftools view -H -r "$R" ours.vcf.gz)" = "$(bcftools view -H -r "$R" theirs.vcf.gz)" ] ||
    fail "bcftools view -r $R differs"
  if [ -n "$a" ] && ! grep -qv 'SVTYPE=DEL' <<< "$a"; then only_del=$((only_del + 1)); fi
done < regions.txt
[ "$only_del" -ge 5 ] || fail "too few regions reached only by long deletions ($only_del)"

# (2) .tbi header: magic, format, columns and meta character of the VCF preset.
hdr=$(bgzip -dc ours.vcf.gz.tbi | od -A n -t x1 -N 32 | tr -d ' \n')
[ "${hdr:0:8}" = "54424901" ] || fail "tbi magic $hdr"
# sequence count 5, format 2, columns 1 2 2, meta '#', skip 0
[ "${hdr:8:56}" = "05000000020000000100000002000000020000002300000000000000" ] || fail "tbi header $hdr"

# (3) .idx for plain text: header, dictionary and queries against awk.
overlap() {  # contig begin end (1-based inclusive) -> records by awk
  awk -v c="$1" -v b="$2" -v e="$3" -F'\t' '!/^#/ && $1==c { s=$2-1; en=s+length($4);
    n=split($8,a,";"); for(i=1;i<=n;i++) if (a[i] ~ /^END=/) { en=substr(a[i],5)+0; break }
    if (s < e && en > b-1 && en > s) print }' in.vcf
}
check_idx() {  # data file, expected type
  local d=$1 type=$2
  [ "$(head -c 4 "$d.idx")" = "TIDX" ] || fail "$d.idx magic"
  [ "$(od -A n -t d4 -j 4 -N 8 "$d.idx" | tr -s ' ')" = " $type 3" ] || fail "$d.idx type/version"
  for c in chr1 chr2 chr3 chr4 chr5 chrEmpty; do
    grep -aq "DICT:$c" "$d.idx" || fail "$d.idx lacks DICT:$c"
  done
  answers "$d" "q$type"
  local k=0
  while read -r R; do
    local c=${R%%:*} b=1 e=4294967295
    k=$((k + 1))
    if [ "$c" != "$R" ]; then b=${R#*:}; e=${b#*-}; b=${b%-*}; fi
    [ "$(<"q$type.$k")" = "$(overlap "$c" "$b" "$e")" ] || fail "$d type $type region $R"
  done < regions.txt
}
"$TOOL" index in.vcf plain.vcf
[ ! -e plain.vcf.tbi ] || fail "plain output got a .tbi"
check_idx plain.vcf 1
VCF_INDEX_TYPE=2 "$TOOL" index in.vcf tree.vcf
check_idx tree.vcf 2
for v in 1 7 abc ""; do
  VCF_INDEX_TYPE=$v "$TOOL" index in.vcf env.vcf
  [ "$(od -A n -t d4 -j 4 -N 4 env.vcf.idx | tr -d ' ')" = 1 ] || fail "VCF_INDEX_TYPE=$v should give linear records"
done
"$TOOL" info plain.vcf | grep -q '^contig chr3 16500 1201$' || fail "record count of chr3"
# Groups of 600 records: 1200 records make 2 intervals, 1201 make 3, 600 one, 601 two.
tinfo=$("$TOOL" info tree.vcf)
for want in "chr2 300000 2" "chr3 16500 3" "chr4 900000 1" "chr5 50000 2"; do
  grep -q "^contig $want\$" <<< "$tinfo" || fail "interval count: want $want in $tinfo"
done

# Index choice: data decides, a stale index of the other kind is ignored.
cp plain.vcf.idx ours.vcf.gz.idx
[ "$("$TOOL" query ours.vcf.gz chr3:5000-5100)" = "$(tabix theirs.vcf.gz chr3:5000-5100)" ] ||
  fail "stale .idx beside BGZF data was used"
rm ours.vcf.gz.idx

# (4) error texts.
cp plain.vcf bad.vcf
head -c 20 plain.vcf.idx > bad.vcf.idx
out=$("$TOOL" query bad.vcf chr1 2>&1 >/dev/null || true)
grep -qF "Failed to load header from index file bad.vcf.idx: file truncated" <<< "$out" || fail "truncated header: $out"
head -c $(( $(stat -c %s plain.vcf.idx) - 10 )) plain.vcf.idx > bad.vcf.idx
out=$("$TOOL" query bad.vcf chr1 2>&1 >/dev/null || true)
grep -qF "bad.vcf.idx: file truncated" <<< "$out" || fail "truncated records: $out"
printf 'NOTANINDEXFILE' > bad.vcf.idx
out=$("$TOOL" query bad.vcf chr1 2>&1 >/dev/null || true)
grep -qF "File bad.vcf.idx is not an index file" <<< "$out" || fail "not an index: $out"
cp plain.vcf.idx bad.vcf.idx
echo "chr5	49000	.	A	G	50	PASS	." >> bad.vcf
out=$("$TOOL" query bad.vcf chr1 2>&1 >/dev/null || true)
grep -qF "File size mismatch in index header bad.vcf.idx" <<< "$out" || fail "size mismatch: $out"
printf 'NOTATABIXFILE' | bgzip -c > ours.vcf.gz.tbi
out=$("$TOOL" query ours.vcf.gz chr1 2>&1 >/dev/null || true)
grep -qF "File ours.vcf.gz.tbi is not a tabix file" <<< "$out" || fail "not a tabix file: $out"

# indexVcfFile refuses unsorted input and leaves no output behind.
# chr2, chr1, then chr2 again.
awk -F'\t' '/^#/ { print; next } $1 == "chr2" && n2++ < 3 { print } ' in.vcf > unsorted.vcf
awk -F'\t' '$1 == "chr1" && n1++ < 2 { print } $1 == "chr2" { last = $0 } END { print last }' in.vcf >> unsorted.vcf
out=$("$TOOL" index unsorted.vcf unsorted.out.vcf.gz 2>&1 || true)
grep -qF "Error: Input file unsorted.vcf is not sorted at line" <<< "$out" || fail "unsorted: $out"
[ ! -e unsorted.out.vcf.gz ] && [ ! -e unsorted.out.vcf.gz.tbi ] || fail "failed run left its output"
echo OK
