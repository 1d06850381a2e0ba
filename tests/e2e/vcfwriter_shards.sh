#!/usr/bin/env bash
# Sharded VCF/GVCF writers end to end through the real traversal (test
# algorithm TestVcfEmit): thread-count independence, index kinds, GVCF block
# tiling across shard borders, partial outputs of "--shard" runs and their
# merge, and the failure paths that must leave no complete-looking output.
set -u
T=${QV_DRIVER_TEST:?}
REF=${QV_TESTDATA:?}/ref.fa
. "$(dirname "$0")/e2e_lib.sh"
e2e_init vcfw "$T"
unset QUORVANE_TMPDIR
run() {
  e2e_run "$@"
  [ $RC -ne 124 ] || fail "$1: timed out"
}
body() { case $1 in *.gz) bgzip -dc "$1" ;; *) cat "$1" ;; esac; }
SH=(--traverse_param 70000)

# 1. 1 and 8 threads give identical bytes; bcftools accepts; tabix by contig.
for kind in vcf vcf.gz; do
  for t in 1 8; do
    run "v$t.$kind" -r "$REF" -t $t "${SH[@]}" --algo TestVcfEmit "$WORK/v$t.$kind" --density 50
    [ $RC -eq 0 ] || fail "vcf -t $t ($kind) rc=$RC: $(tail -2 "$WORK/v$t.$kind.err")"
  done
  cmp -s <(body "$WORK/v1.$kind") <(body "$WORK/v8.$kind") || fail "$kind: -t 1 and -t 8 differ"
  bcftools view "$WORK/v8.$kind" >/dev/null 2>"$WORK/bv.err" || fail "bcftools view $kind: $(head -2 "$WORK/bv.err")"
done
[ -s "$WORK/v1.vcf.idx" ] || fail "out.vcf has no .idx"
[ -s "$WORK/v1.vcf.gz.tbi" ] || fail "out.vcf.gz has no .tbi"
[ ! -e "$WORK/v1.vcf.gz.idx" ] || fail "out.vcf.gz got an .idx"
cmp -s "$WORK/v1.vcf" <(bgzip -dc "$WORK/v1.vcf.gz") || fail "plain and BGZF outputs differ"
n2=$(bgzip -dc "$WORK/v8.vcf.gz" | grep -c '^chr2	')
[ "$n2" -gt 100 ] || fail "too few chr2 records: $n2"
[ "$(tabix "$WORK/v8.vcf.gz" chr2 | wc -l)" -eq "$n2" ] || fail "tabix chr2 count"
[ "$(tabix "$WORK/v8.vcf.gz" chr1:1000001-1200000 | wc -l)" -eq \
  "$(bgzip -dc "$WORK/v8.vcf.gz" | awk '$1=="chr1" && $2>=998000 && $2<=1200000' | \
     awk '{l=length($4); if ($2+l-1>=1000001) n++} END{print n+0}')" ] || fail "tabix region count"
# The appended parts end in one BGZF end-of-file block.
tail -c 28 "$WORK/v8.vcf.gz" | od -An -tx1 | tr -d ' \n' | grep -q '^1f8b08040000000000ff0600424302001b0003000000000000000000$' ||
  fail "BGZF end-of-file block missing"

# 2. GVCF: blocks tile every contig without gap or overlap; blocks of one band
# span shard borders.
for t in 1 8; do
  run "g$t" -r "$REF" -t $t "${SH[@]}" --algo TestVcfEmit "$WORK/g$t.vcf.gz" --gvcf --density 200
  [ $RC -eq 0 ] || fail "gvcf -t $t rc=$RC: $(tail -2 "$WORK/g$t.err")"
done
cmp -s <(bgzip -dc "$WORK/g1.vcf.gz") <(bgzip -dc "$WORK/g8.vcf.gz") || fail "gvcf: -t 1 and -t 8 differ"
bcftools query -f '%CHROM\t%POS\t%END\n' "$WORK/g8.vcf.gz" >"$WORK/q.txt" || fail "bcftools query"
awk -v F="$REF.fai" 'BEGIN { while ((getline l < F) > 0) { split(l, a, "\t"); len[a[1]] = a[2] } }
  { if ($1 != c) { if (c != "" && e != len[c]) print "end of " c " at " e; c = $1; e = 0 }
    if ($2 != e + 1) print "gap or overlap at " $1 ":" $2 " after " e; e = $3 }
  END { if (e != len[c]) print "end of " c " at " e }' "$WORK/q.txt" >"$WORK/tile.txt"
[ ! -s "$WORK/tile.txt" ] || fail "tiling: $(head -3 "$WORK/tile.txt")"
[ "$(cut -f1 "$WORK/q.txt" | sort -u | tr '\n' ' ')" = "chr1 chr2 chr3 " ] || fail "contigs of the GVCF"
awk '$2 <= 70000 && $3 > 70000' "$WORK/q.txt" | grep -q . || fail "no block spans the shard border at 70000"
bgzip -dc "$WORK/g8.vcf.gz" | grep -q '^#FGQB' && fail "FGQB line in an unsharded output"

# 3. Sharded runs: partial outputs with "#FGQB" lines; their merge equals the
# unsharded output byte for byte (GVCF and VCF, BGZF and plain). Under the
# sanitizers two of the four pairs: each mode and each kind of file once.
P1=(--shard chr1:1-1000000)
P2=(--shard chr1:1000001-2500000,chr2:1-100000)
P3=(--shard chr2:100001-300000,chr3)
for kind in vcf.gz vcf; do
  for mode in gvcf vcf; do
    full_form || [ "$kind/$mode" = vcf.gz/gvcf ] || [ "$kind/$mode" = vcf/vcf ] || continue
    extra=(--density 200)
    [ $mode = gvcf ] && extra+=(--gvcf)
    ref="$WORK/g1.vcf.gz"
    [ $mode = vcf ] && ref="$WORK/v1.vcf.gz" && extra=(--density 50)
    parts=()
    for i in 1 2 3; do
      eval "piece=(\"\${P$i[@]}\")"
      run "p$i$mode$kind" -r "$REF" -t 4 "${SH[@]}" "${piece[@]}" --algo TestVcfEmit "$WORK/p$i$mode.$kind" "${extra[@]}"
      [ $RC -eq 0 ] || fail "partial $i $mode $kind rc=$RC: $(tail -2 "$WORK/p$i$mode$kind.err")"
      parts+=("$WORK/p$i$mode.$kind")
    done
    [ "$(body "$WORK/p2$mode.$kind" | grep -c '^#FGQB')" -ge 2 ] || fail "partial $mode $kind lacks FGQB lines"
    run "m$mode$kind" --algo TestVcfEmit --merge "$WORK/m$mode.$kind" "${parts[@]}"
    [ $RC -eq 0 ] || fail "merge $mode $kind rc=$RC: $(tail -2 "$WORK/m$mode$kind.err")"
    cmp -s <(body "$WORK/m$mode.$kind") <(bgzip -dc "$ref") || fail "merged $mode $kind differs from unsharded"
    case $kind in
      *.gz) [ -s "$WORK/m$mode.$kind.tbi" ] || fail "merged $kind lacks .tbi" ;;
      *) [ -s "$WORK/m$mode.$kind.idx" ] || fail "merged $kind lacks .idx" ;;
    esac
  done
done
[ "$(tabix "$WORK/mgvcf.vcf.gz" chr2 | wc -l)" -eq "$(bgzip -dc "$WORK/g1.vcf.gz" | grep -c '^chr2	')" ] ||
  fail "tabix on merged GVCF"

# 4. An empty contig: no index entry in a full run, an empty one in a sharded
# partial output.
run quiet -r "$REF" -t 4 "${SH[@]}" --algo TestVcfEmit "$WORK/quiet.vcf.gz" --quiet chr2
[ "$(tabix -l "$WORK/quiet.vcf.gz" | tr '\n' ' ')" = "chr1 chr3 " ] || fail "empty contig indexed: $(tabix -l "$WORK/quiet.vcf.gz")"
run quietp -r "$REF" -t 4 "${SH[@]}" --shard chr2:1-300000,chr3 --algo TestVcfEmit "$WORK/quietp.vcf.gz" --quiet chr2
[ $RC -eq 0 ] || fail "quiet partial rc=$RC"
[ "$(tabix -l "$WORK/quietp.vcf.gz" | tr '\n' ' ')" = "chr2 chr3 " ] || fail "sharded empty contig: $(tabix -l "$WORK/quietp.vcf.gz")"

# 5. Failures leave no complete-looking output: an unwritable output, and an
# output whose index cannot be saved.
run badout -r "$REF" -t 2 --algo TestVcfEmit "$WORK/nodir/x.vcf.gz"
[ $RC -ne 0 ] || fail "unwritable output accepted"
grep -q 'Error: TestVcfEmit: Failed to open output file' "$WORK/badout.err" || fail "open error text: $(tail -1 "$WORK/badout.err")"
mkdir "$WORK/idxdir" && mkdir "$WORK/idxdir/o.vcf.gz.tbi"  # a directory where the index goes
run badidx -r "$REF" -t 2 --algo TestVcfEmit "$WORK/idxdir/o.vcf.gz"
[ $RC -ne 0 ] || fail "unsaveable index accepted"
# The index is claimed with its output: refused at set-up, before any work.
[ $RC -eq 1 ] || fail "index refusal status $RC"
grep -q 'cannot write output .*o.vcf.gz.tbi: Is a directory' "$WORK/badidx.err" ||
  fail "index error text: $(tail -2 "$WORK/badidx.err")"
[ ! -e "$WORK/idxdir/o.vcf.gz" ] || fail "output left beside a failed index"

# A run failing in the middle leaves no index beside its half-written output.
run failrun -r "$REF" -t 4 "${SH[@]}" --algo TestVcfEmit "$WORK/fail.vcf.gz" --fail_shard 20
[ $RC -ne 0 ] || fail "failing run reported success"
[ ! -e "$WORK/fail.vcf.gz.tbi" ] || fail "index beside a failed run's output"

echo "$FAILS failure(s)"
[ $FAILS -eq 0 ]
