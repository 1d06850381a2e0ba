#!/usr/bin/env bash
# CRAM writing through the CRAM handle, checked with samtools: every version,
# compressor and level gives a file samtools reads back record for record
# (and our reader the same text); slicing, multi-reference containers,
# no_ref and embed_ref; failed writes leave no file; two writes are equal.
# Usage: cram_write.sh CRAM_TOOL [quick|full]   (env: QV_TESTDATA)
# "quick" (the sanitizer build) leaves out the version/compressor/level
# matrix and the long single-reference run. By default the matrix is a
# covering set: every compressor set of each version, and every level of
# each version, at least once; "full" runs every combination (56 writes).
set -euo pipefail
TOOL=$(realpath "${1:?cram_tool path}")
QUICK=${2:-}
D=$QV_TESTDATA
REF=$D/ref.fa
EDGE=$D/cram/edge.bam
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cd "$W"
fail() { echo "FAIL: $*" >&2; exit 1; }
same() {  # label file1 file2
  cmp -s "$2" "$3" || { diff "$2" "$3" | head -6 | cut -c 1-300 >&2 || true; fail "$1"; }
}
# Optional fields sorted; MD and NM of an output line dropped when the input
# line had none (readers generate them).
canon() {  # input.sam output.sam
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import sys
def tags(line):
    f = line.rstrip("\n").split("\t")
    return f[:11], f[11:]
with open(sys.argv[1]) as a, open(sys.argv[2]) as b:
    for la, lb in zip(a, b):
        ca, ta = tags(la)
        cb, tb = tags(lb)
        keys = {t[:2] for t in ta}
        tb = [t for t in tb if t[:2] not in ("MD", "NM") or t[:2] in keys]
        print("\t".join(ca + sorted(ta)))
        print("\t".join(cb + sorted(tb)), file=sys.stderr)
EOF
}
check() {  # label in.bam out.cram [filter]
  local label=$1 in=$2 out=$3 filter=${4:-cat}
  samtools quickcheck -v "$out" >qc.txt 2>&1 || { cat qc.txt >&2; fail "$label: quickcheck"; }
  [ -s qc.txt ] && fail "$label: quickcheck not silent"
  samtools view "$in" | $filter >in.sam
  samtools view -T "$REF" "$out" | $filter >out.sam
  canon in.sam out.sam >want.txt 2>got.txt
  [ "$(wc -l <in.sam)" = "$(wc -l <out.sam)" ] || fail "$label: record count"
  same "$label differs from its input" want.txt got.txt
  "$TOOL" view "$REF" "$out" | $filter >ours.sam
  same "$label: our reader differs from samtools" out.sam ours.sam
}
# Version 2.1 cannot store a mapped record without bases: such records
# (named in star.txt) are left out of its comparison.
no_seq_star() { perl -F'\t' -lane 'BEGIN { open(S, "star.txt"); %s = map { chomp; $_ => 1 } <S> } print unless $s{$F[0]}'; }
samtools view "$EDGE" | perl -F'\t' -lane 'print $F[0] if $F[9] eq "*" && !($F[1] & 4)' >star.txt
[ -s star.txt ] || fail "edge.bam has no mapped record without bases"

samtools view -b -o chr2.bam "$D/reads.bam" chr2

# Full input: the default (2.1, gzip) and 3.0.
"$TOOL" write "$REF" "$D/reads.bam" def.cram
htsfile def.cram | grep "CRAM version 2.1" >/dev/null || fail "default version"
check "reads default" "$D/reads.bam" def.cram
"$TOOL" write "$REF" "$D/reads.bam" v30.cram version=3.0
check "reads 3.0" "$D/reads.bam" v30.cram

combos=()
for v in 2.1 3.0; do
  for comp in gzip gzip+bzip2 gzip+lzma bzip2+lzma+rans; do
    [ "$v" = 2.1 ] && [ "$comp" = bzip2+lzma+rans ] && continue
    for lvl in 0 1 5 9; do combos+=("$v $comp $lvl"); done
  done
done
case "$QUICK" in
  quick) combos=() ;;
  full) ;;
  *) combos=("2.1 gzip 0" "2.1 gzip+bzip2 1" "2.1 gzip+lzma 5" "2.1 gzip 9"
             "3.0 gzip 5" "3.0 gzip+bzip2 9" "3.0 gzip+lzma 0" "3.0 bzip2+lzma+rans 1") ;;
esac
for combo in ${combos[@]+"${combos[@]}"}; do
  read -r v comp lvl <<<"$combo"
  {
      label="$v/$comp/$lvl"
      "$TOOL" write "$REF" chr2.bam c.cram "version=$v,compressor=$comp,compression_level=$lvl" ||
        fail "$label: write failed"
      htsfile c.cram | grep "CRAM version $v" >/dev/null || fail "$label: version"
      check "chr2 $label" chr2.bam c.cram
      if [ "$lvl" = 0 ]; then
        [ "$("$TOOL" methods c.cram)" = RAW ] || fail "$label: level 0 wrote compressed blocks"
      fi
      "$TOOL" write "$REF" "$EDGE" e.cram "version=$v,compressor=$comp,compression_level=$lvl" ||
        fail "edge $label: write failed"
      if [ "$v" = 2.1 ]; then check "edge $label" "$EDGE" e.cram no_seq_star; else check "edge $label" "$EDGE" e.cram; fi
  }
done
# MD/NM that disagree with the reference come back as they were; SEQ "*"
# stays "*" in 3.0.
"$TOOL" write "$REF" "$EDGE" e.cram version=3.0
[ "$(samtools view -T "$REF" e.cram | grep -c 'MD:Z:99A0.*NM:i:7\|NM:i:7.*MD:Z:99A0')" = 6 ] || fail "stored MD/NM lost"
[ "$(samtools view -T "$REF" e.cram | awk '$10 == "*"' | wc -l)" = "$(samtools view "$EDGE" | awk '$10 == "*"' | wc -l)" ] ||
  fail "SEQ * records changed"

# Slicing.
samtools view -h chr2.bam | perl -ne 'print if /^@/ || $n++ < 25' | samtools view -b -o r25.bam -
"$TOOL" write "$REF" r25.bam s.cram reads_per_slice=10
[ "$("$TOOL" slices "$REF" s.cram | cut -f5 | tr '\n' ' ')" = "10 10 5 " ] || fail "slices of 10, 10, 5"
samtools index s.cram
[ "$(zcat s.cram.crai | wc -l)" = 3 ] || fail "crai lines of 3 slices"
check "25 records in slices of 10" r25.bam s.cram
"$TOOL" write "$REF" chr2.bam s.cram reads_per_slice=100,slices_per_container=3
"$TOOL" slices "$REF" s.cram | cut -f1 | uniq -c | awk '{print $1}' >per.txt
[ "$(head -n -1 per.txt | sort -u)" = 3 ] && [ "$(tail -1 per.txt)" -le 3 ] || fail "containers of 3 slices"
check "3 slices per container" chr2.bam s.cram
"$TOOL" write "$REF" "$D/cram/sub.bam" m.cram multi_ref_per_slice=1,reads_per_slice=500,version=3.0
[ "$("$TOOL" slices "$REF" m.cram | awk '$2 != -2' | wc -l)" = 0 ] || fail "multi-reference slices"
samtools index m.cram
# One index line per reference run of each slice.
[ "$(zcat m.cram.crai | wc -l)" -gt "$("$TOOL" slices "$REF" m.cram | wc -l)" ] || fail "crai of multi-reference slices"
[ "$(zcat m.cram.crai | awk '$1 < 0 && $1 != -1' | wc -l)" = 0 ] || fail "crai names reference -2"
check "multi-reference slices" "$D/cram/sub.bam" m.cram

# Automatic multi-reference mode: 50 short contigs of 200 reads each.
/usr/bin/python3 - <<'EOF'
import random
random.seed(7)
with open("many.fa", "w") as fa, open("many.sam", "w") as sam:
    seqs = []
    for i in range(50):
        s = "".join(random.choice("ACGT") for _ in range(2000))
        seqs.append(s)
        fa.write(">c%d\n%s\n" % (i, s))
        sam.write("@SQ\tSN:c%d\tLN:2000\n" % i)
    for i, s in enumerate(seqs):
        for pos in sorted(random.randrange(0, 1950) for _ in range(200)):
            sam.write("r%d_%d\t0\tc%d\t%d\t30\t50M\t*\t0\t0\t%s\t%s\n" % (i, pos, i, pos + 1, s[pos:pos + 50], "I" * 50))
EOF
samtools faidx many.fa
samtools view -b -o many.bam many.sam
"$TOOL" write many.fa many.bam many.cram verbose=1 2>verbose.txt
grep -q "Multi-ref enabled for this container" verbose.txt || fail "automatic multi-reference mode"
[ "$("$TOOL" slices many.fa many.cram | awk '$2 == -2' | wc -l)" -gt 0 ] || fail "no multi-reference slice"
samtools view many.bam >in.sam
samtools view -T many.fa many.cram | perl -F'\t' -lane 'print join("\t", @F[0..10])' >out.sam
cut -f1-11 in.sam | same "automatic multi-reference differs" - out.sam

# The 100001st record of one reference opens a new container.
[ "$QUICK" != quick ] && /usr/bin/python3 - <<'EOF'
with open("long.sam", "w") as sam:
    sam.write("@SQ\tSN:chr1\tLN:2500000\n")
    for i in range(100001):
        sam.write("q%d\t0\tchr1\t%d\t30\t10M\t*\t0\t0\tNNNNNNNNNN\t*\n" % (i, 1000 + i))
EOF
if [ "$QUICK" != quick ]; then
  samtools view -b -o long.bam long.sam
  "$TOOL" write "$REF" long.bam long.cram
  "$TOOL" slices "$REF" long.cram | cut -f1,5 >lsl.txt
  [ "$(grep -c "^0	10000$" lsl.txt)" = 10 ] && [ "$(tail -1 lsl.txt)" = "1	1" ] || fail "container break at record 100001"
fi

# no_ref and embed_ref read back without the reference.
for opt in no_ref=1 embed_ref=1; do
  "$TOOL" write "$REF" "$EDGE" x.cram "version=3.0,$opt"
  samtools quickcheck x.cram || fail "$opt quickcheck"
  samtools view "$EDGE" | perl -F'\t' -lane 'print join("\t", @F[0..10], sort @F[11..$#F])' >want.txt
  samtools view x.cram | perl -F'\t' -lane 'print join("\t", @F[0..10], sort @F[11..$#F])' >got.txt
  if [ "$opt" = embed_ref=1 ]; then
    # Readers generate MD/NM for records that had none.
    canon <(samtools view "$EDGE") <(samtools view x.cram) >want.txt 2>got.txt
  fi
  same "$opt differs from its input" want.txt got.txt
done
"$TOOL" write "$REF" "$EDGE" x.cram no_ref=1,embed_ref=1 2>err.txt && fail "embed_ref with no_ref accepted"
[ -e x.cram ] && fail "refused write left a file"

# Failures: an NM tag of type Z, a contig the FASTA lacks.
samtools view -h "$EDGE" | perl -ne 'if (!/^@/ && !$d && !/\tNM:/) { chomp; print "$_\tNM:Z:x\n"; $d = 1; next } print' |
  samtools view -b -o nmz.bam -
"$TOOL" write "$REF" nmz.bam bad.cram 2>err.txt && fail "NM:Z accepted"
grep -q "Unhandled type code for NM tag" err.txt || fail "NM:Z message"
[ -e bad.cram ] && fail "failed write left a file"
printf '@SQ\tSN:chrX\tLN:1000\nx1\t0\tchrX\t5\t30\t4M\t*\t0\t0\tACGT\tIIII\n' | samtools view -b -o unk.bam -
"$TOOL" write "$REF" unk.bam bad.cram 2>err.txt && fail "unknown contig accepted"
grep -q "CramRef: Unknow reference chrX" err.txt || fail "unknown contig message"
[ -e bad.cram ] && fail "failed write left a file"

# Index building by reading a file through equals samtools' index, for
# samtools' variants and for files written here (multi-reference included).
for f in "$D"/cram/sub.v21.cram "$D"/cram/sub.multi.cram "$D"/cram/edge.small.cram; do
  cp "$f" ix.cram
  "$TOOL" index "$REF" ix.cram
  cmp -s <(zcat ix.cram.crai) <(zcat "$f.crai") || fail "index of $(basename "$f") differs from samtools'"
done
for opt in multi_ref_per_slice=1,reads_per_slice=500,version=3.0 reads_per_slice=100,slices_per_container=3; do
  "$TOOL" write "$REF" "$D/cram/sub.bam" ix.cram "$opt"
  samtools index ix.cram s.crai
  cram_check_record_counter=1 "$TOOL" index "$REF" ix.cram
  cmp -s <(zcat ix.cram.crai) <(zcat s.crai) || fail "index of the $opt output differs from samtools'"
done
printf 'CRAM' >cut.cram
head -c 5000 ix.cram | tail -c +5 >>cut.cram
"$TOOL" index "$REF" cut.cram 2>/dev/null && fail "index of a cut file built"
[ -e cut.cram.crai ] && fail "failed index build left a file"

# Determinism: the file id holds the path, so both go to one path.
"$TOOL" write "$REF" "$EDGE" d.cram version=3.0
mv d.cram d1.cram
"$TOOL" write "$REF" "$EDGE" d.cram version=3.0
cmp -s d.cram d1.cram || fail "two writes differ"
echo OK
