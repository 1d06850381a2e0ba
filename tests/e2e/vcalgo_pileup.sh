#!/usr/bin/env bash
# The variant-calling base on real reads through the pileup mode of the test
# caller: header and validity against the reference, index queries against
# tabix, thread-count independence, sharded runs merged, and GVCF records
# that tile the intervals on any thread count and shard cut.
set -u
T=${QV_DRIVER_TEST:?}
D=${QV_TESTDATA:?}
REF=$D/ref.fa
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init vcpile "$T"
unset QUORVANE_TMPDIR
W=$WORK
run() {
  e2e_run "$@"
  [ $RC -ne 124 ] || fail "$1: timed out"
}
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(grep -v '^[a-z ]*:' "$W/$1.err" | tail -2)"; }
body() { bgzip -dc "$1" | grep -v '^##QuorvaneCommandLine'; }
IN=(-i "$D/reads.bam" -i "$D/reads2.bam")

# Header, validity, index.
for t in 1 8; do
  run "o$t" -t $t -r "$REF" "${IN[@]}" --algo TestVariantCaller "$W/o$t.vcf.gz"
  ok "o$t"
done
bcftools view "$W/o8.vcf.gz" >/dev/null 2>"$W/bv.err" || fail "bcftools view: $(head -2 "$W/bv.err")"
bcftools norm -c e -f "$REF" "$W/o8.vcf.gz" -o /dev/null 2>"$W/norm.err" || fail "REF differs from the reference: $(head -2 "$W/norm.err")"
[ "$(bcftools query -l "$W/o8.vcf.gz" | paste -sd,)" = sample1,sample2 ] || fail "sample columns"
[ "$(bgzip -dc "$W/o8.vcf.gz" | grep -vc '^#')" -gt 500 ] || fail "few calls"
bgzip -dc "$W/o8.vcf.gz" | grep -q "CommandLine=\"$T -t 8 -r $REF -i $D/reads.bam -i $D/reads2.bam --algo TestVariantCaller $W/o8.vcf.gz\"" ||
  fail "command line"
cmp -s <(body "$W/o1.vcf.gz") <(body "$W/o8.vcf.gz") || fail "-t 1 and -t 8 differ"
grep -qx "output file size: $(stat -c %s "$W/o8.vcf.gz")" "$W/o8.err" || fail "output file size"
bgzip -dc "$W/o8.vcf.gz" | bgzip >"$W/copy.vcf.gz" && tabix -p vcf "$W/copy.vcf.gz"
bgzip -dc "$W/o8.vcf.gz" | awk '!/^#/ && NR % 40 == 0 {print $1 ":" ($2 > 500 ? $2 - 500 : 1) "-" $2 + 3000}' | head -30 >"$W/regions"
while read -r R; do
  cmp -s <(tabix "$W/o8.vcf.gz" "$R") <(tabix "$W/copy.vcf.gz" "$R") || fail "tabix $R"
done <"$W/regions"
# Genotype fields: one PL per genotype of the kept alleles, the smallest 0,
# GQ the second smallest capped at 99, AD per kept allele.
$PY - "$W/o8.vcf.gz" <<'PYEOF' >"$W/gt.txt" 2>&1 || fail "genotype fields: $(tail -2 "$W/gt.txt")"
import sys
import pysam
n = 0
for rec in pysam.VariantFile(sys.argv[1]):
    k = len(rec.alleles)
    for s in rec.samples.values():
        pl = s.get("PL")
        if pl is None or pl[0] is None:
            continue
        if len(pl) != k * (k + 1) // 2 or min(pl) != 0:
            sys.exit("%s:%d PL %s" % (rec.chrom, rec.pos, pl))
        if s["GQ"] != min(99, sorted(pl)[1]):
            sys.exit("%s:%d GQ %s, PL %s" % (rec.chrom, rec.pos, s["GQ"], pl))
        if len(s["AD"]) != k or sum(s["AD"]) > s["DP"]:
            sys.exit("%s:%d AD %s DP %s" % (rec.chrom, rec.pos, s["AD"], s["DP"]))
        n += 1
if n < 500:
    sys.exit("only %d genotypes" % n)
PYEOF
# AD and DP of every sample recomputed from the reads, for each kind of
# evidence, on one sample and on two.
CHK=$(dirname "$0")/vcall_evidence_check.py
$PY "$CHK" "$W/o8.vcf.gz" pileup "$D/reads.bam" "$D/reads2.bam" >"$W/ev.txt" 2>&1 || fail "pileup AD/DP, two samples: $(tail -3 "$W/ev.txt")"
for ev in pileup reads both none; do
  run "ev$ev" -t 4 -r "$REF" -i "$D/deep/deep.bam" --algo TestVariantCaller --evidence $ev "$W/ev$ev.vcf.gz"
  ok "ev$ev"
done
for ev in pileup reads both; do
  $PY "$CHK" "$W/ev$ev.vcf.gz" $ev "$D/deep/deep.bam" >"$W/ev.txt" 2>&1 || fail "$ev AD/DP: $(tail -3 "$W/ev.txt")"
done
run evr2 -t 4 -r "$REF" "${IN[@]}" --algo TestVariantCaller --evidence reads "$W/evr2.vcf.gz"
ok evr2
$PY "$CHK" "$W/evr2.vcf.gz" reads "$D/reads.bam" "$D/reads2.bam" >"$W/ev.txt" 2>&1 || fail "reads AD/DP, two samples: $(tail -3 "$W/ev.txt")"
[ "$(bgzip -dc "$W/evnone.vcf.gz" | grep -v '^#' | cut -f9 | sort -u)" = "GT:GQ:PL" ] || fail "no evidence: AD or DP written"
cmp -s <(bgzip -dc "$W/evnone.vcf.gz" | grep -v '^#' | cut -f1-7) <(bgzip -dc "$W/evpileup.vcf.gz" | grep -v '^#' | cut -f1-7) ||
  fail "the evidence changed the calls"
# Given alleles: only the given SNP sites are called, with their ALTs.
run giv -t 4 -r "$REF" -i "$D/deep/deep.bam" --algo TestVariantCaller --given "$D/deep/deep.truth.vcf.gz" "$W/giv.vcf.gz"
ok giv
$PY - "$W/giv.vcf.gz" "$D/deep/deep.truth.vcf.gz" <<'PYEOF' >"$W/giv.txt" 2>&1 || fail "given sites: $(tail -1 "$W/giv.txt")"
import sys
import pysam
snps = {}
for r in pysam.VariantFile(sys.argv[2]):
    if len(r.ref) == 1 and all(len(a) == 1 for a in r.alts):
        snps.setdefault((r.chrom, r.pos), set(r.alts))
n = 0
for r in pysam.VariantFile(sys.argv[1]):
    want = snps.get((r.chrom, r.pos))
    if want is None or not set(r.alts) <= want:
        sys.exit("%s:%d %s not a given SNP" % (r.chrom, r.pos, r.alts))
    n += 1
if n < 0.9 * len(snps):
    sys.exit("%d of %d given SNPs called" % (n, len(snps)))
PYEOF
# Sharded runs merged.
parts=()
i=0
for s in chr1:1-1250000 chr1:1250001-2500000,chr2 chr3,NO_COOR; do
  i=$((i + 1))
  run "p$i" -t 4 -r "$REF" "${IN[@]}" --shard "$s" --algo TestVariantCaller "$W/p$i.vcf.gz"
  ok "p$i"
  parts+=("$W/p$i.vcf.gz")
done
run m --algo TestVariantCaller --merge "$W/m.vcf.gz" "${parts[@]}"
ok m
cmp -s <(body "$W/m.vcf.gz") <(body "$W/o8.vcf.gz") || fail "merged partial files differ from the unsharded run"
grep -qx "input file size: $(stat -c %s "${parts[@]}" | paste -sd' ')" "$W/m.err" || fail "input file size"
run rev --algo TestVariantCaller --merge "$W/rev.vcf.gz" "${parts[1]}" "${parts[0]}" "${parts[2]}"
[ $RC -ne 0 ] || fail "partial files out of order passed"
grep -qx "Error: TestVariantCaller: Partial file ${parts[0]} is out of order" "$W/rev.err" || fail "order message: $(tail -1 "$W/rev.err")"
[ ! -e "$W/rev.vcf.gz" ] || fail "an out-of-order merge left an output"
run back --algo TestVariantCaller --merge "$W/back.vcf.gz" "${parts[0]}" "${parts[2]}" "${parts[1]}"
[ $RC -ne 0 ] || fail "a contig coming back passed"
# Shards whose borders overlap merge: the later one's head is trimmed.
run ov1 -t 2 -r "$REF" "${IN[@]}" --shard chr1:1-1300000 --algo TestVariantCaller "$W/ov1.vcf.gz"
ok ov1
run ov2 -t 2 -r "$REF" "${IN[@]}" --shard chr1:1200001-2500000,chr2,chr3 --algo TestVariantCaller "$W/ov2.vcf.gz"
ok ov2
run ovm --algo TestVariantCaller --merge "$W/ovm.vcf.gz" "$W/ov1.vcf.gz" "$W/ov2.vcf.gz"
ok ovm
cmp -s <(body "$W/ovm.vcf.gz") <(body "$W/o8.vcf.gz") || fail "overlapping partial files merged differ from the unsharded run"
# A write failure on a temporary file: the system's message, the caller's,
# and neither the output nor its index left (the compressed header fits
# under the limit, the first shard's records do not).
(
  trap '' XFSZ
  ulimit -f 10
  e2e_run wf -t 2 -r "$REF" -i "$D/reads.bam" --algo TestVariantCaller "$W/wf.vcf.gz" --emit_mode all
  echo $RC >"$W/wf.rc"
)
[ "$(cat "$W/wf.rc")" != 0 ] || fail "a failed temporary write passed"
grep -q "File too large" "$W/wf.err" || fail "system message: $(head -3 "$W/wf.err")"
grep -qx "TestVariantCaller: failed to write to temp file" "$W/wf.err" || fail "write failure message: $(grep -v '^[a-z ]*:' "$W/wf.err" | head -3)"
[ ! -e "$W/wf.vcf.gz" ] && [ ! -e "$W/wf.vcf.gz.tbi" ] || fail "a failed run left its output"

# GVCF on one sample: records tile the intervals, whatever the threads or shards.
G=(-i "$D/reads.bam" --interval chr2:1-100000,chr3 --algo TestVariantCaller)
for t in 1 8; do
  run "g$t" -t $t -r "$REF" "${G[@]}" "$W/g$t.vcf.gz" --emit_mode gvcf
  ok "g$t"
done
cmp -s <(body "$W/g1.vcf.gz") <(body "$W/g8.vcf.gz") || fail "GVCF -t 1 and -t 8 differ"
bcftools view "$W/g8.vcf.gz" >/dev/null 2>&1 || fail "bcftools view GVCF"
$PY "$(dirname "$0")/gvcf_check.py" tile "$W/g8.vcf.gz" chr2:1-100000 chr3:1-16500 2>"$W/tile.err" ||
  fail "GVCF tiling: $(cat "$W/tile.err")"
parts=()
i=0
for s in chr2:1-40000 chr2:40001-100000 chr3:1-9000,chr3:9001-16500; do
  i=$((i + 1))
  run "gp$i" -t 4 -r "$REF" -i "$D/reads.bam" --shard "$s" --algo TestVariantCaller "$W/gp$i.vcf.gz" --emit_mode gvcf
  ok "gp$i"
  parts+=("$W/gp$i.vcf.gz")
done
run gm --algo TestVariantCaller --merge "$W/gm.vcf.gz" "${parts[@]}"
ok gm
cmp -s <(body "$W/gm.vcf.gz" | grep -v '^#') <(body "$W/g8.vcf.gz" | grep -v '^#') || fail "merged GVCF differs"
run two -r "$REF" "${IN[@]}" --algo TestVariantCaller "$W/two.vcf.gz" --emit_mode gvcf
[ $RC -ne 0 ] || fail "two samples in gvcf mode passed"
grep -qx "TestVariantCaller: Only a single sample is allowed in GVCF emit mode" "$W/two.err" || fail "gvcf sample message"
[ ! -e "$W/two.vcf.gz" ] || fail "gvcf failure left an output"
# Split groups on three BAMs: joined on RECID, the groups hold the unsplit
# run's sample columns.
IN3=(-i "$D/reads.bam" -i "$D/reads2.bam" -i "$D/reads3.bam")
printf '%s\tsample1\tsample3\n%s\tsample2\n' "$W/s1.vcf.gz" "$W/s2.vcf.gz" >"$W/groups.txt"
run sp -t 4 -r "$REF" "${IN3[@]}" --algo TestVariantCaller "$W/sp.vcf.gz" --split_by_sample "$W/groups.txt"
ok sp
run un -t 4 -r "$REF" "${IN3[@]}" --algo TestVariantCaller "$W/un.vcf.gz"
ok un
bgzip -dc "$W/sp.vcf.gz" | grep -qx $'#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO' || fail "split main #CHROM line"
cmp -s <(bgzip -dc "$W/s1.vcf.gz" | grep -v '^#' | cut -f1,2,10-) <(bgzip -dc "$W/un.vcf.gz" | grep -v '^#' | cut -f1,2,10,12) ||
  fail "group 1 differs from the unsplit run"
cmp -s <(bgzip -dc "$W/s2.vcf.gz" | grep -v '^#' | cut -f1,2,10-) <(bgzip -dc "$W/un.vcf.gz" | grep -v '^#' | cut -f1,2,11) ||
  fail "group 2 differs from the unsplit run"
$PY "$(dirname "$0")/vcf_split_check.py" index "$W/sp.vcf.gz" "$W/s2.vcf.gz" >/dev/null 2>"$W/idx.err" || fail "group index: $(cat "$W/idx.err")"

# dbSNP marking on deep.bam, variant and gvcf records alike, against pysam.
DB=$D/deep/dbsnp.vcf.gz
for m in variant gvcf; do
  run "db$m" -t 4 -r "$REF" -i "$D/deep/deep.bam" --interval chr2 --algo TestVariantCaller "$W/db$m.vcf.gz" -d "$DB" --emit_mode $m
  ok "db$m"
  $PY - "$W/db$m.vcf.gz" "$DB" <<'PYEOF' >"$W/db$m.txt" 2>&1 || fail "dbSNP marking ($m): $(tail -3 "$W/db$m.txt")"
import sys
import pysam
calls, db = pysam.VariantFile(sys.argv[1]), pysam.VariantFile(sys.argv[2])
assert "DB" in calls.header.info
marked = n = 0
for rec in calls:
    if rec.alts is None or "END" in rec.info:
        continue
    want = None
    for line in db.fetch(rec.chrom, rec.pos - 1, rec.pos):
        if line.pos == rec.pos and line.ref == rec.ref and any(a in rec.alts for a in (line.alts or ())):
            want = line.id
            break
    got = rec.id
    if got != want or ("DB" in rec.info) != (want is not None):
        sys.exit("%s:%d ID %s DB %s, expected %s" % (rec.chrom, rec.pos, got, "DB" in rec.info, want))
    n += 1
    marked += want is not None
if marked < 100 or marked == n:
    sys.exit("%d of %d records marked" % (marked, n))
print(marked, n)
PYEOF
done
run dbbad -r "$REF" -i "$D/deep/deep.bam" --algo TestVariantCaller "$W/dbbad.vcf.gz" -d "$D/deep/dbsnp_badlen.vcf.gz"
[ $RC -ne 0 ] || fail "a dbSNP file of another reference passed"
grep -qx "TestVariantCaller: contigs in vcf $D/deep/dbsnp_badlen.vcf.gz are not compatible with the reference" "$W/dbbad.err" ||
  fail "bad dbSNP message: $(grep -v '^[a-z ]*:' "$W/dbbad.err" | tail -2)"
[ ! -e "$W/dbbad.vcf.gz" ] || fail "a bad dbSNP file left an output"
finish
