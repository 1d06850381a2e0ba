#!/usr/bin/env bash
# CRAM inputs through the driver: every fixture variant passes through
# ReadWriter as samtools decodes it and as its source BAM does, at -t 1 and
# -t 8; regions served through the .crai equal the BAM route and samtools'
# counts (the public index examples included); set-up errors, read options,
# damaged inputs and mixed CRAM/BAM inputs; the same through a ".bai" made
# from samtools' ".crai" (chosen by cram_index_crai_first=0 or as the only
# index), and damaged or mismatched ".bai" files; files of another writer.
# Usage: cram_input.sh BAM_TOOL CRAM_TOOL   (env: QV_DRIVER, QV_TESTDATA, QV_SRC)
set -uo pipefail
BT=$(realpath "${1:?bam_tool path}")
CT=$(realpath "${2:?cram_tool path}")
DRV=$QV_DRIVER
D=$QV_TESTDATA/cram
REF=$QV_TESTDATA/ref.fa
CONF=$QV_SRC/tests/data/conformance/cram
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
cd "$W"
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
sort_tags() { perl -F'\t' -lane 'print join("\t", @F[0..10], sort @F[11..$#F])'; }
# rw OUT ARGS...: a ReadWriter run, status in RC, stderr in $W/err.
rw() {
  local out=$1
  shift
  rm -f "$out" "$out.bai"
  "$DRV" -r "$REF" "$@" --algo ReadWriter "$out" >/dev/null 2>"$W/err"
  RC=$?
}
expect_fail() {  # label: status 255 or 1 given in $2, text in $3, nothing left at out.bam
  [ "$RC" = "$2" ] || fail "$1: status $RC, expected $2"
  grep -qF -- "$3" "$W/err" || { fail "$1: stderr lacks '$3'"; head -5 "$W/err" >&2; }
  [ ! -e out.bam ] && [ ! -e out.bam.bai ] || fail "$1: output left behind"
}

# Under the sanitizers each run is made once, at -t 8 (the decoding and its
# concurrency); -t 1 adds only the comparison of thread counts.
# The decoder itself meets every variant under the sanitizers in cram_read;
# here three stand for the driver's side (one codec family each, several
# references per slice).
THREADS="1 8"
VARIANTS="v21 v30 v30bzlz noref embed multi small v20 v21rans"
[ -n "${QV_SANITIZED:-}" ] && THREADS=8 && VARIANTS="v30 v30bzlz multi"
# 1. Whole files: samtools' decoding, thread-count independence, the BAM route.
rw bam.bam -t 8 -i "$D/sub.bam"
samtools view bam.bam | sort_tags >bam.txt
# The variants that differ from v30 or v21 in their codecs alone are read
# at -t 8 only: their blocks are decoded on the same threads as v30's.
for v in $VARIANTS; do
  ts=$THREADS
  case $v in v30bzlz | v20 | v21rans) ts=8 ;; esac
  for t in $ts; do
    rw o$t.bam -t $t -i "$D/sub.$v.cram"
    [ "$RC" = 0 ] || { fail "sub.$v -t $t: status $RC"; cat err >&2; continue; }
  done
  samtools quickcheck -v o8.bam || fail "sub.$v: output fails quickcheck"
  samtools view o8.bam >a.txt
  [ "$ts" = 8 ] || samtools view o1.bam | cmp -s - a.txt || fail "sub.$v: -t 1 and -t 8 differ"
  samtools view -T "$REF" "$D/sub.$v.cram" | cmp -s - a.txt || fail "sub.$v: differs from samtools"
  sort_tags <a.txt | cmp -s - bam.txt || fail "sub.$v: differs from the run on sub.bam"
done
# The crafted edge records, less those whose read group the header lacks
# (the driver refuses them, as for BAM input); MD/NM as stored.
rw out.bam -t 8 -i "$D/edge.v30.cram"
expect_fail "edge read without read group" 255 "has no readgroup"
samtools view -h "$D/edge.bam" | awk '/^@/ || /\tRG:Z:(rg1|grpA|grpB)(\t|$)/' | samtools view -b -o edge.rg.bam -
for v in "v21:version=2.1" "v30:version=3.0" "multi:version=3.0 multi_seq_per_slice=1 seqs_per_slice=50"; do
  opts=()
  for kv in ${v#*:}; do opts+=(--output-fmt-option "$kv"); done
  samtools view -C -T "$REF" "${opts[@]}" -o e.cram edge.rg.bam && samtools index e.cram
  for t in $THREADS; do
    rw e$t.bam -t $t -i e.cram --cram_read_options decode_md=0
    [ "$RC" = 0 ] || { fail "edge ${v%%:*} -t $t: status $RC"; cat err >&2; }
  done
  samtools view -T "$REF" --input-fmt-option decode_md=0 e.cram >p.txt
  samtools view e8.bam | cmp -s - p.txt || fail "edge ${v%%:*}: differs from samtools"
  [ "$THREADS" = 8 ] || samtools view e1.bam | cmp -s - p.txt || fail "edge ${v%%:*}: -t 1 differs"
done

# 2. Regions: an interval and a BED of 20 give the BAM route's reads.
awk 'BEGIN{srand(5); split("chr1 chr2 chr3",c," "); split("200000 300000 16400",l," ");
  for(i=0;i<20;i++){k=int(rand()*3)+1; b=int(rand()*(l[k]-3000)); print c[k]"\t"b"\t"b+1+int(rand()*3000)}}' |
  sort -k1,1 -k2,2n >r.bed
for reg in chr1:50001-60000 r.bed; do
  rw rb.bam -t 8 -i "$D/sub.bam" --interval "$reg"
  samtools view rb.bam | sort_tags >rb.txt
  [ -s rb.txt ] || fail "$reg: the BAM route gives no reads"
  for v in v30 small multi; do
    for t in $THREADS; do
      rw rc.bam -t $t -i "$D/sub.$v.cram" --interval "$reg"
      samtools view rc.bam | sort_tags | cmp -s - rb.txt || fail "sub.$v $reg -t $t: differs from the BAM route"
    done
  done
done
# peer_counts CRAM REGION...: "REGION<tab>count" of each region as htslib
# (samtools view -c) counts it, from one process.
peer_counts() {
  /usr/bin/python3 - "$REF" "$@" <<'EOF'
import sys
import pysam
with pysam.AlignmentFile(sys.argv[2], reference_filename=sys.argv[1]) as f:
    for r in sys.argv[3:]:
        print("%s\t%d" % (r, f.count(region=r)))
EOF
}
set -f
regions="chr2:5000-6000 chr1:1-1 chr1:1-200000 chr1:150000-150100 chr1:199990-250000 chr2 chr3 chr3:16400-16500
chr2:1-1 chr2:299900-300000 chr1:100000-100000 chr2:100-20000 chr2:123456-123600 chr3:1-5000 chr3:8000-8200
chr1:50000-60000 chr2:250000-260000 chr1:199000-199500 chr1:2000000-2100000 *"
for v in v21 v30 multi small; do
  "$BT" -r "$REF" count "$D/sub.$v.cram" $regions >ours.txt 2>err || fail "bam_tool count sub.$v: $(cat err)"
  peer_counts "$D/sub.$v.cram" $regions >peer.txt
  cmp -s ours.txt peer.txt || { fail "sub.$v region counts differ from samtools"; diff ours.txt peer.txt >&2; }
  for c in chr1 chr2 chr3; do
    n=$("$BT" -r "$REF" windows "$D/sub.$v.cram" $c 10000)
    [ "$n" = "$(samtools view -c "$D/sub.bam" $c)" ] || fail "sub.$v windows of $c: $n records"
  done
done
P=$CONF/3.0/passed
CE=$CONF/ce.head.fa
check_counts() {  # file expected-lines regions...: through the .crai, then through a .bai alone
  local f=$1 want=$2
  shift 2
  local got
  got=$("$BT" -r "$CE" count "$P/$f.cram" "$@" 2>&1 | awk '{printf "%s ", $2}')
  [ "$got" = "$want" ] || fail "$f: counts '$got', expected '$want'"
  mkdir -p bi
  cp "$P/$f.cram" "$P/$f.cram.crai" bi/
  "$CT" bai "bi/$f.cram" && rm "bi/$f.cram.crai"
  got=$("$BT" -r "$CE" count "bi/$f.cram" "$@" 2>&1 | awk '{printf "%s ", $2}')
  [ "$got" = "$want" ] || fail "$f through its .bai: counts '$got', expected '$want'"
}
check_counts 1400_index_simple "121 " CHROMOSOME_I:333-444
check_counts 1401_index_unmapped "1000 " '*'
for f in 1402_index_3ref 1403_index_multiref 1404_index_multislice 1405_index_multisliceref; do
  check_counts $f "110 5 10 5 10 300 " CHROMOSOME_I:100-200 CHROMOSOME_II:5-5 CHROMOSOME_II:10-10 \
    CHROMOSOME_II:15-15 CHROMOSOME_III:15-15 '*'
done
check_counts 1406_index_long "61 162 313 " CHROMOSOME_I:500-550 CHROMOSOME_I:500-650 CHROMOSOME_I:610-910
set +f

# 2b. The same file served by a ".bai" made from samtools' ".crai": when
# cram_index_crai_first=0 chooses it over the ".crai", and as the only index.
mkdir bx
cp "$D/sub.v30.cram" "$D/sub.v30.cram.crai" bx/
"$CT" bai bx/sub.v30.cram || fail "cram_tool bai"
for how in chosen only; do
  [ $how = only ] && rm bx/sub.v30.cram.crai
  for t in $THREADS; do
    cram_index_crai_first=0 rw bb.bam -t $t -i bx/sub.v30.cram
    [ "$RC" = 0 ] || { fail "bai $how -t $t: status $RC"; cat err >&2; continue; }
    samtools view bb.bam | sort_tags | cmp -s - bam.txt || fail "bai $how -t $t: differs from the run on sub.bam"
    rw rb.bam -t 8 -i "$D/sub.bam" --interval r.bed
    samtools view rb.bam | sort_tags >rb.txt
    cram_index_crai_first=0 rw bb.bam -t $t -i bx/sub.v30.cram --interval r.bed
    samtools view bb.bam | sort_tags | cmp -s - rb.txt || fail "bai $how -t $t: regions differ from the BAM route"
  done
  set -f
  peer_counts "$D/sub.v30.cram" $regions >peer.txt
  cram_index_crai_first=0 "$BT" -r "$REF" count bx/sub.v30.cram $regions >ours.txt 2>err || fail "bai $how count: $(cat err)"
  set +f
  cmp -s ours.txt peer.txt || { fail "bai $how: region counts differ from samtools"; diff ours.txt peer.txt >&2; }
done
# With the default switch the ".crai" wins over a ".bai" that would fail.
cp "$D/sub.v30.cram.crai" bx/
printf 'BAI\1' >bx/sub.v30.cram.bai
rw bb.bam -t 8 -i bx/sub.v30.cram
[ "$RC" = 0 ] || fail "the .crai does not win by default"
rm -rf bx

# 3. Set-up errors: status 1, nothing written.
cp "$D/sub.v30.cram" x.cram
rw out.bam -i x.cram
expect_fail "no index" 1 "Error: Failed to find index file for x.cram, either .crai or .bai"
cp "$D/sub.v30.cram.crai" x.cram.crai
rm -f out.bam
"$DRV" -i x.cram --algo ReadWriter out.bam >/dev/null 2>err
RC=$?
expect_fail "no reference" 1 "cram input needs reference"
(zcat "$D/sub.v30.cram.crai"; printf -- '-5\t1\t1\t1\t1\t1\n') | gzip >x.cram.crai
rw out.bam -i x.cram
expect_fail "refid -5" 1 "Malformed index file, refid -5"
grep -qF "Error: Failed to load index file x.cram.crai" err || fail "refid -5: no load failure"
for bad in "text" "short" "negative" "truncated" "refid"; do
  case $bad in
    refid) (zcat "$D/sub.v30.cram.crai"; printf '7\t1\t1\t1\t1\t1\n') | gzip >x.cram.crai ;;
    text) printf 'a b c d e f\n' >x.cram.crai ;;
    short) printf '0\t1\t100\t500\n' >x.cram.crai ;;
    negative) printf '0\t1\t100\t-500\t10\t10\n' >x.cram.crai ;;
    truncated) zcat "$D/sub.v30.cram.crai" | gzip | head -c 30 >x.cram.crai ;;
  esac
  rw out.bam -i x.cram
  expect_fail "$bad .crai" 1 "Error: Failed to load index file x.cram.crai"
done
# A plain-text index is read as well.
zcat "$D/sub.v30.cram.crai" >x.cram.crai
rw p.bam -t 8 -i x.cram
[ "$RC" = 0 ] && samtools view p.bam | sort_tags | cmp -s - bam.txt || fail "plain-text .crai"
cp "$D/sub.v30.cram.crai" x.cram.crai
rw out.bam -i x.cram --cram_read_options foo=1
expect_fail "unknown read option" 1 "Error: cram_read_options: Unknown option keys: foo"
grep -qF 'supported cram read options as key/value pairs, separated by ",":' err || fail "no option usage"
grep -qP '^\tdecode_md$' err || fail "usage lacks decode_md"
rw out.bam -i x.cram --cram_read_options decode_md=x
expect_fail "bad option value" 1 "cram_read_options: Invalid decode_md value x"

# 4. Read options and damaged inputs, at -t 1 and -t 8.
rw md0.bam -t 8 -i x.cram --cram_read_options decode_md=0
samtools view -T "$REF" --input-fmt-option decode_md=0 x.cram | cmp -s - <(samtools view md0.bam) ||
  fail "decode_md=0 differs from samtools"
mkdir r2
cp "$REF" "$REF.fai" r2/
[ -f "${REF%.fa}.dict" ] && cp "${REF%.fa}.dict" r2/
# One base of chr1 changed: the slices over it no longer match their MD5.
off=$(awk '$1=="chr1"{print $3 + 5000}' "$REF.fai")
b=$(dd if=r2/ref.fa bs=1 skip="$off" count=1 2>/dev/null)
printf '%s' "$([ "$b" = A ] && echo C || echo A)" | dd of=r2/ref.fa bs=1 seek="$off" conv=notrunc 2>/dev/null
head -c -38 x.cram >t.cram
cp x.cram.crai t.cram.crai
/usr/bin/python3 -c "import sys; d=bytearray(open('x.cram','rb').read()); d[len(d)//2]^=0xff; open('c.cram','wb').write(d)"
cp x.cram.crai c.cram.crai
for t in $THREADS; do
  rm -f out.bam out.bam.bai
  "$DRV" -t $t -r r2/ref.fa -i x.cram --algo ReadWriter out.bam >/dev/null 2>err
  RC=$?
  expect_fail "md5 mismatch -t $t" 255 \
    "Error: Failed to read cram file x.cram: reference mismatch: the CRAM was written against another reference (M5 of contig chr1)"
  grep -qF "ERROR: md5sum reference mismatch" err || fail "md5 mismatch -t $t: not reported"
  rm -f out.bam
  "$DRV" -t $t -r r2/ref.fa -i x.cram --cram_read_options ignore_md5=1 --algo ReadWriter out.bam >/dev/null 2>err ||
    fail "ignore_md5=1 -t $t: status $?"
  rm -f out.bam out.bam.bai
  for f in t c; do
    rw out.bam -t $t -i $f.cram
    expect_fail "$f.cram -t $t" 255 "Error: Failed to read cram file $f.cram"
  done
done

# Damaged or mismatched ".bai" as the only index: a clear error naming it,
# at load (status 1) or when a walker seeks through it (255).
rm -f x.cram.crai
crai_to_bai() {  # awk program applied to the .crai lines
  zcat "$D/sub.v30.cram.crai" | awk -v OFS='\t' "$1" | gzip >y.cram.crai
  cp x.cram y.cram
  "$CT" bai y.cram && mv y.cram.bai x.cram.bai
}
slice_past() {  # every slice number of a .bai moved past its container's slices
  /usr/bin/python3 - "$1" <<'EOF'
import struct, sys
d = bytearray(open(sys.argv[1], "rb").read())
at = 8
for _ in range(struct.unpack_from("<i", d, 4)[0]):
    (nbin,) = struct.unpack_from("<i", d, at); at += 4
    for _ in range(nbin):
        b, nc = struct.unpack_from("<Ii", d, at); at += 8
        for k in range(2 * nc):
            if b != 37450:
                struct.pack_into("<Q", d, at, struct.unpack_from("<Q", d, at)[0] + 5)
            at += 8
    (ni,) = struct.unpack_from("<i", d, at); at += 4
    for _ in range(ni):
        v = struct.unpack_from("<Q", d, at)[0]
        struct.pack_into("<Q", d, at, v + 5 if v else 0); at += 8
open(sys.argv[1], "wb").write(d)
EOF
}
for bad in magic truncated pastend shifted slice; do
  want=("Error: Failed to load index file x.cram.bai" 1)
  case $bad in
    magic) printf 'BIA\1\3\0\0\0' >x.cram.bai; want=("Incorrect bam index file format for file x.cram.bai" 1) ;;
    truncated) crai_to_bai '{print}'; head -c 100 x.cram.bai >y.bai; mv y.bai x.cram.bai
      want=("Error: Failed to read index file x.cram.bai, corrupted/truncated file" 1) ;;
    pastend) crai_to_bai '{$4 += 5000000; print}' ;;
    shifted) crai_to_bai '{$4 += 7; print}'; want=("Error: Failed to rewind cram file x.cram:" 255) ;;
    slice) crai_to_bai '{print}'; slice_past x.cram.bai; want=("Error: Failed to rewind cram file x.cram:" 255) ;;
  esac
  for t in $THREADS; do
    rw out.bam -t $t -i x.cram
    expect_fail "$bad .bai -t $t" "${want[1]}" "${want[0]}"
    grep -qF "x.cram.bai" err || fail "$bad .bai -t $t: the index is not named"
  done
done
rm -f x.cram.bai y.cram y.cram.crai
cp "$D/sub.v30.cram.crai" x.cram.crai

# 5. Mixed inputs: a CRAM and a BAM give what the two BAMs give.
samtools view -b -o s2.bam "$D/sub.bam" chr2
samtools index s2.bam
rw mb.bam -t 8 -i "$D/sub.bam" -i s2.bam
rw mc.bam -t 8 -i "$D/sub.v30.cram" -i s2.bam
[ "$RC" = 0 ] || fail "mixed inputs: status $RC"
cmp -s <(samtools view mb.bam | sort_tags) <(samtools view mc.bam | sort_tags) || fail "mixed inputs differ from BAM inputs"

# 6. Reader statistics: one line of each kind for the input, slices read
# about once at -t 1.
BAMCACHE_DUMPSTAT=1 cram_dumpstat=1 "$DRV" -t 1 -r "$REF" -i "$D/sub.small.cram" --algo ReadWriter st.bam >/dev/null 2>err
[ "$(grep -c '^stat: total .* fills/seeks/fseeks .*sub.small.cram' err)" = 1 ] || fail "no single stat line"
[ "$(grep -c '^cram stat: total .*sub.small.cram' err)" = 1 ] || fail "no single cram stat line"
grep -q '^CramRef stat: total' err || fail "no CramRef stat line"
! grep -q 'refcnt' err || fail "reference spans left referenced"
slices=$(zcat "$D/sub.small.cram.crai" | awk '{print $4, $5}' | sort -u | wc -l)
read_slices=$(sed -n 's/^cram stat: total [0-9]*\/\([0-9]*\)\/.*/\1/p' err)
[ $((read_slices * 10)) -le $((slices * 11)) ] || fail "$read_slices slices decoded for $slices in the file"

# 7. Files of another (Java) writer, from the htslib-test package: the
# records samtools decodes. Their compression headers hold Huffman tables
# without symbols for series no record uses. They have no read group and are
# not all sorted, which the driver refuses, so they are read through
# cram_tool. xx#large_aux_java's reference is the package's zz under the name
# xx (its @SQ M5 is zz's).
J=/usr/share/htslib-test/test
{ echo '>xx'; samtools faidx "$J/xx.fa" zz | tail -n +2; } >xxj.fa
samtools faidx xxj.fa
# ce#5b_java holds a secondary record without bases (CRAM flag 0x8) whose
# stored read length is 0 while its features describe a 100-base alignment.
for k in "xx#large_aux_java:$W/xxj.fa" "ce#5b_java:$J/ce.fa" "auxf#values_java:$J/auxf.fa"; do
  f=${k%%:*} ref=${k#*:}
  [ -s "$J/$f.cram" ] || { fail "$J/$f.cram missing (package htslib-test)"; continue; }
  samtools view -T "$ref" "$J/$f.cram" | sort_tags >want.sam
  [ -s want.sam ] || fail "$f: samtools decodes no record"
  "$CT" view "$ref" "$J/$f.cram" >got.sam 2>"$W/err" || fail "$f: $(tail -1 "$W/err")"
  cmp -s want.sam <(sort_tags <got.sam) || fail "$f: records differ from samtools'"
  rm -f want.sam got.sam
done

[ "$FAILS" = 0 ] || { echo "cram_input: $FAILS failures" >&2; exit 1; }
echo "cram_input: ok"
