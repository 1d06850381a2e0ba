#!/usr/bin/env bash
# CRAM output of the read-writing algorithms through the driver, checked
# with samtools: records and header equal to the BAM output of the same run,
# M5 on every @SQ line, a ".crai" equal to samtools' own, region counts
# through it, byte-identical output at 1 and 8 threads, reading the output
# back through either index (whole file and regions), writer options and their errors, Dedup, and a
# failed run that leaves nothing behind.
# Usage: cram_output.sh CRAM_TOOL   (env: QV_DRIVER, QV_TESTDATA)
set -u
CT=$(realpath "${1:?cram_tool path}")
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
REF=$T/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init cramout "$D"
cd "$WORK" || exit 1
IN=$T/reads.bam

# Optional fields sorted; MD and NM dropped from a CRAM line whose BAM line
# has none (decoders generate them); an unmapped read keeps no CIGAR or
# mapping quality in CRAM, so those two fields of unmapped reads are not
# compared.
canon() {  # bam.sam cram.sam -> equal or not
  $PY - "$1" "$2" <<'EOF'
import itertools
import sys
# Line by line from both files (80000 records and more); a line equal as it
# stands needs no splitting.
with open(sys.argv[1]) as fa_, open(sys.argv[2]) as fb_:
    for n, (la, lb) in enumerate(itertools.zip_longest(fa_, fb_), 1):
        if la == lb:
            continue
        if la is None or lb is None:
            sys.exit("record counts differ: line %d is only in %s" % (n, sys.argv[2 if la is None else 1]))
        fa, fb = la.rstrip("\n").split("\t"), lb.rstrip("\n").split("\t")
        if int(fa[1]) & 4:
            fa[4:6] = fb[4:6] = ["*", "*"]
        keys = {t[:2] for t in fa[11:]}
        tb = [t for t in fb[11:] if t[:2] not in ("MD", "NM") or t[:2] in keys]
        if fa[:11] != fb[:11] or sorted(fa[11:]) != sorted(tb):
            sys.exit("line %d differs:\n%s\n%s" % (n, la[:300], lb[:300]))
EOF
}
same_records() {  # label bam cram
  samtools view "$2" >a.sam
  samtools view -T "$REF" "$3" >b.sam
  canon a.sam b.sam || fail "$1: records differ from the BAM output"
}
# Bytes from the first data container on (the header holds the command line).
data_part() {  # cram -> stdout
  local off
  off=$(zcat "$1.crai" | head -1 | cut -f4)
  tail -c +$((off + 1)) "$1"
}

# 1. ReadWriter at 8 and 1 threads, and the BAM of the same run.
mkdir t1 t8
run bam -t 8 -r "$REF" -i "$IN" --algo ReadWriter out.bam
[ $RC -eq 0 ] || fail "bam rc=$RC: $(tail -2 bam.err)"
(cd t8 && run t8 -t 8 -r "$REF" -i "$IN" --algo ReadWriter out.cram)
[ $RC -eq 0 ] || fail "t8 rc=$RC: $(tail -2 t8.err)"
(cd t1 && run t1 -t 1 -r "$REF" -i "$IN" --algo ReadWriter out.cram)
[ $RC -eq 0 ] || fail "t1 rc=$RC: $(tail -2 t1.err)"
C=t8/out.cram
for f in $C $C.crai $C.bai; do [ -s "$f" ] || fail "missing $f"; done
samtools quickcheck -v $C >qc.txt 2>&1 || fail "quickcheck"
[ -s qc.txt ] && fail "quickcheck not silent: $(cat qc.txt)"
htsfile $C | grep -q "CRAM version 2.1" || fail "version: $(htsfile $C)"
same_records "t8" out.bam $C
diff <(samtools view --no-PG -H $C | sed 's/\tM5:[0-9a-f]*//; s/out\.cram/out.bam/g' | sort) \
  <(samtools view --no-PG -H out.bam | sort) >/dev/null || fail "header differs from the BAM's"
diff <(samtools view -H $C | grep '^@SQ' | grep -o 'M5:[0-9a-f]*') \
  <(samtools dict "$REF" | grep '^@SQ' | grep -o 'M5:[0-9a-f]*') >/dev/null || fail "@SQ M5 values"
cmp -s <(data_part t1/out.cram) <(data_part $C) || fail "data containers differ between -t 1 and -t 8"
# The header containers differ in size only by the "-t" word of @PG CL.
sh=$(($(zcat $C.crai | head -1 | cut -f4) - $(zcat t1/out.cram.crai | head -1 | cut -f4)))
diff <(zcat t1/out.cram.crai | awk -v s=$sh 'BEGIN{OFS="\t"} {$4 += s; print}') <(zcat $C.crai) >/dev/null ||
  fail ".crai lines differ between -t 1 and -t 8 beyond the header's shift"

# 2. Index: equal to samtools', region counts through it, read back.
samtools index $C s.crai || fail "samtools index"
diff <(zcat $C.crai) <(zcat s.crai) >/dev/null || fail ".crai differs from samtools'"
REGIONS="chr1:1-1000 chr1:50000-90000 chr1:1000000-1000500 chr1:2000000-2600000 chr2:1-5 chr2:100000-300000
  chr2:299990-300000 chr3 chr1:1500000 chr2:200000-200001 chr1 chr2 chr3:1-1 chr3:16000-16500 chr1:2499000-2500000
  chr1:123456-133456 chr2:5000-5100 chr1:777777-777778 chr2:250000-260000 chr1:1999999-2000001"
# samtools prints the regions one after the other: the records of every
# region (name, flag, position; one run per file) are the BAM's.
region_counts() {  # cram label
  # shellcheck disable=SC2086
  cmp -s <(samtools view -T "$REF" "$1" $REGIONS | cut -f 1-4) <(samtools view out.bam $REGIONS | cut -f 1-4) ||
    fail "$2: records in regions"
}
region_counts $C "our .crai"
# The written ".bai" counts reads in its pseudo-bins (mapped and placed
# unmapped per contig, unplaced at the end) as a BAM's index does: read as
# the index of a BAM of the same records, it gives that BAM's idxstats.
# (samtools ignores a ".bai" beside a CRAM, hence the BAM.) The input gets
# placed unmapped reads (every 40th record, at its place) and unplaced ones.
$PY - "$IN" unm.bam <<'EOF'
import sys
import pysam
with pysam.AlignmentFile(sys.argv[1]) as f, pysam.AlignmentFile(sys.argv[2], "wb", template=f) as w:
    tail = []
    for k, r in enumerate(f.fetch(until_eof=True)):
        if k % 40 == 7:
            r.flag |= 4
            r.cigarstring = None
            r.mapping_quality = 0
        if k % 500 == 11:
            u = pysam.AlignedSegment(f.header)
            u.query_name, u.flag, u.reference_id, u.reference_start = r.query_name + "u", 4, -1, -1
            u.query_sequence, u.query_qualities = r.query_sequence, r.query_qualities
            u.set_tag("RG", r.get_tag("RG"))
            tail.append(u)
        w.write(r)
    for u in tail:
        w.write(u)
EOF
samtools index unm.bam || fail "index of the unmapped-read input"
samtools idxstats unm.bam >stats.want
awk '$1 != "*" && $4 > 0 {u++} $1 == "*" && $4 > 0 {n++} END {exit !(u == 3 && n == 1)}' stats.want ||
  fail "the input lacks placed or unplaced unmapped reads: $(cat stats.want)"
for t in 1 8; do
  run unm$t -t $t -r "$REF" -i unm.bam --algo ReadWriter unm$t.cram
  [ $RC -eq 0 ] || { fail "unmapped reads -t $t: status $RC: $(tail -2 unm$t.err)"; continue; }
  samtools view -b -T "$REF" -o same.bam unm$t.cram || fail "BAM of the CRAM's records"
  cp unm$t.cram.bai same.bam.bai
  samtools idxstats same.bam >stats.$t 2>stats.err
  cmp -s stats.want stats.$t || { diff stats.want stats.$t >&2; fail "-t $t: .bai counts differ from the BAM index's"; }
done
"$CT" index "$REF" $C || fail "cram_tool index"
diff <(zcat $C.crai) <(zcat s.crai) >/dev/null || fail "the .crai built by reading the file differs"
samtools view out.bam >want.sam
run back -t 4 -r "$REF" -i $C --algo ReadWriter back.bam
[ $RC -eq 0 ] || fail "read back rc=$RC: $(tail -2 back.err)"
samtools view back.bam >got.sam
canon got.sam want.sam || fail "records read back through the .crai"
# Through the written ".bai": chosen over the ".crai" by
# cram_index_crai_first=0, then as the only index; whole file (unmapped
# reads included) and regions, at 1 and 8 threads.
printf 'chr1\t0\t1000\nchr1\t49000\t91000\nchr1\t1999000\t2600000\nchr2\t0\t5\nchr2\t100000\t300000\nchr3\t0\t3000000\n' >regs.bed
run regbam -t 8 -r "$REF" -i "$IN" --interval regs.bed --algo ReadWriter reg.bam
samtools view reg.bam >wantreg.sam
mkdir bai
cp $C $C.crai $C.bai bai/
hows="chosen only" threads="1 8"
full_form || hows=only threads=8
for how in $hows; do
  [ $how = only ] && rm bai/out.cram.crai
  for t in $threads; do
    cram_index_crai_first=0 run bai$how$t -t $t -r "$REF" -i bai/out.cram --algo ReadWriter back.bam
    [ $RC -eq 0 ] || fail "read back through the .bai ($how) -t $t rc=$RC: $(tail -2 bai$how$t.err)"
    samtools view back.bam >got.sam
    canon got.sam want.sam || fail "records read back through the .bai ($how) -t $t"
    cram_index_crai_first=0 run baireg$how$t -t $t -r "$REF" -i bai/out.cram --interval regs.bed --algo ReadWriter back.bam
    samtools view back.bam >got.sam
    canon got.sam wantreg.sam || fail "regions read back through the .bai ($how) -t $t"
  done
done

# 3. Writer options.
run v30 -t 8 -r "$REF" -i "$IN" --algo ReadWriter --cram_write_options version=3.0,reads_per_slice=1000 v30.cram
[ $RC -eq 0 ] || fail "v30 rc=$RC: $(tail -2 v30.err)"
htsfile v30.cram | grep -q "CRAM version 3.0" || fail "version=3.0"
"$CT" methods v30.cram | grep -q '^RANS' || fail "version=3.0 writes no rANS block"
same_records "version=3.0" out.bam v30.cram
[ "$(zcat v30.cram.crai | wc -l)" -ge 80 ] || fail "reads_per_slice=1000: $(zcat v30.cram.crai | wc -l) lines"
run bpc -t 8 -r "$REF" -i "$IN" --algo ReadWriter --cram_write_options bases_per_container=150000 bpc.cram
[ $RC -eq 0 ] || fail "bpc rc=$RC"
nb=$(zcat bpc.cram.crai | cut -f4 | sort -u | wc -l)
nd=$(zcat $C.crai | cut -f4 | sort -u | wc -l)
[ "$nb" -ge $((80000 * 100 / 150000)) ] && [ "$nb" -gt $((nd * 5)) ] || fail "bases_per_container: $nb vs $nd"
same_records "bases_per_container" out.bam bpc.cram
for o in multi_ref_per_slice=1 no_ref=1 embed_ref=1 compressor=bzip2+lzma version=3.0,compressor=rans; do
  full_form || [ $o = multi_ref_per_slice=1 ] || continue
  rm -f m.cram m.cram.crai m.cram.bai
  run opt -t 8 -r "$REF" -i "$IN" --algo ReadWriter --cram_write_options $o m.cram
  [ $RC -eq 0 ] || fail "$o: rc=$RC"
  T_OPT=(-T "$REF")
  case $o in no_ref=1 | embed_ref=1) T_OPT=() ;; esac
  [ "$(samtools view -c "${T_OPT[@]}" m.cram)" = 80000 ] || fail "$o: record count"
  zcat m.cram.crai | grep -q '^-2' && fail "$o: a -2 index line"
  for r in chr1:100000-200000 chr2:1-50000; do
    [ "$(samtools view -c -T "$REF" m.cram $r)" = "$(samtools view -c out.bam $r)" ] || fail "$o: region $r"
  done
done
# Multi-reference slices: samtools' region counts through our .crai, and our
# reader through either index, whole and in regions.
rm -f m.cram*
run multi -t 8 -r "$REF" -i "$IN" --algo ReadWriter --cram_write_options multi_ref_per_slice=1,reads_per_slice=3000 m.cram
[ $RC -eq 0 ] || fail "multi_ref_per_slice rc=$RC"
zcat m.cram.crai | grep -q '^-2' && fail "multi_ref_per_slice: a -2 index line"
region_counts m.cram "multi_ref_per_slice"
echo "$REGIONS" | tr ' ' '\n' | grep -- '-' | awk -F'[:-]' '{b = $2 ? $2 - 1 : 0; e = $3 ? $3 : 3000000;
  print $1 "\t" b "\t" e}' | sort -k1,1 -k2,2n >r20.bed
run r20 -t 8 -r "$REF" -i "$IN" --interval r20.bed --algo ReadWriter r20.bam
samtools view r20.bam >want20.sam
firsts="1 0"
full_form || firsts=0
for first in $firsts; do
  cram_index_crai_first=$first run mback$first -t 8 -r "$REF" -i m.cram --algo ReadWriter back.bam
  samtools view back.bam >got.sam
  canon got.sam want.sam || fail "multi_ref_per_slice read back (cram_index_crai_first=$first)"
  cram_index_crai_first=$first run mreg$first -t 8 -r "$REF" -i m.cram --interval r20.bed --algo ReadWriter back.bam
  samtools view back.bam >got.sam
  canon got.sam want20.sam || fail "multi_ref_per_slice regions (cram_index_crai_first=$first)"
done
run xbai -r "$REF" -i "$IN" --algo ReadWriter --cram_write_options output_index_file=x.bai xb.cram
[ $RC -eq 0 ] && [ -s x.bai ] && [ ! -e xb.cram.crai ] && [ ! -e xb.cram.bai ] || fail "output_index_file=x.bai"
run xcrai -r "$REF" -i "$IN" --algo ReadWriter --cram_write_options output_index_file=x.crai xc.cram
[ $RC -eq 0 ] && [ -s x.crai ] && [ ! -e xc.cram.crai ] && [ ! -e xc.cram.bai ] || fail "output_index_file=x.crai"
run fmt -r "$REF" -i "$IN" --algo ReadWriter --output_format cram o.bam
htsfile o.bam | grep -q CRAM || fail "--output_format cram o.bam"
run upper -r "$REF" -i "$IN" --algo ReadWriter o.CRAM
htsfile o.CRAM | grep -q BAM || fail "o.CRAM without --output_format is BAM"

# 4. Errors: nothing left behind.
mkdir err
cd err || exit 1
check_err() {  # name text args...
  local name=$1 text=$2
  shift 2
  run "$name" "$@"
  [ $RC -eq 255 ] || fail "$name rc=$RC"
  grep -qF -- "$text" "$WORK/$name.err" || fail "$name message: $(tail -2 "$WORK/$name.err")"
}
check_err idx 'Invalid cram index file name x.idx' -r "$REF" -i "$IN" --algo ReadWriter \
  --cram_write_options output_index_file=x.idx o.cram
check_err key 'cram_write_options: Unknown option keys: foo' -r "$REF" -i "$IN" --algo ReadWriter \
  --cram_write_options foo=1 o.cram
for w in compressor gzip bzip2 lzma rans; do grep -q "$w" "$WORK/key.err" || fail "usage lacks $w"; done
check_err rans 'cram_write_options: Invalid compressor value rans' -r "$REF" -i "$IN" --algo ReadWriter \
  --cram_write_options compressor=rans o.cram
check_err ver 'cram_write_options: Invalid version value 1.0' -r "$REF" -i "$IN" --algo ReadWriter \
  --cram_write_options version=1.0 o.cram
check_err lvl 'cram_write_options: Invalid compression_level value 10' -r "$REF" -i "$IN" --algo ReadWriter \
  --cram_write_options compression_level=10 o.cram
check_err noref 'CramWriter: cram output requires reference' -i "$IN" --algo ReadWriter o.cram
# A damaged block in the middle of the input fails the run after the
# output was opened and parts were written.
cp "$IN" cut.bam
cp "$IN.bai" cut.bam.bai
printf '%048d' 0 | dd of=cut.bam bs=1 seek=5000000 conv=notrunc 2>/dev/null
# failed_input NAME INPUT MESSAGE: at -t 1 and -t 8 the run fails with
# MESSAGE and leaves no index and nothing that looks like a complete o.cram.
failed_input() {
  local t
  for t in 1 8; do
    run "$1$t" -t $t -r "$REF" -i "$2" --algo ReadWriter o.cram
    [ $RC -eq 255 ] || fail "$1 at -t $t: rc=$RC"
    grep -q "$3" "$WORK/$1$t.err" || fail "$1 at -t $t: $(tail -1 "$WORK/$1$t.err")"
    [ ! -e o.cram.crai ] && [ ! -e o.cram.bai ] || fail "$1 at -t $t left an index"
    ! samtools quickcheck o.cram 2>/dev/null || fail "$1 at -t $t left a complete-looking o.cram"
  done
}
failed_input cut cut.bam 'Failed to read cut.bam'
rm -f cut.bam cut.bam.bai
# A CRAM input whose last container is cut.
head -c -300 "$WORK/$C" >cut.cram
cp "$WORK/$C.crai" cut.cram.crai
failed_input cutc cut.cram 'Failed to read cram file cut.cram'
rm -f cut.cram cut.cram.crai
# A full disk: writes past a size limit fail with EFBIG (SIGXFSZ ignored),
# in the single writer, in the part files of a sharded write and in their
# merge, for CRAM, BAM and a VCF whose blocks are compressed on the pool
# alike: a clear error naming the output, and nothing left behind. The smallest limit fails while the output is set up.
# Messages go through a pipe, which the limit does not cap.
capped() {  # name limit args...: a driver run with files capped at limit bytes
  local name=$1 lim=$2
  shift 2
  timeout 120 $PY -c 'import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
n = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))
os.execv(sys.argv[2], sys.argv[2:])' "$lim" "$D" "$@" 2>&1 >/dev/null </dev/null | cat >"$WORK/$name.err"
  RC=${PIPESTATUS[0]}
}
cases="1:30000:255 8:30000:255 8:1000000:255 8:200:255"
full_form || cases="8:30000:255"
for out in o.cram o.bam o.vcf.gz; do
  algo=(ReadWriter)
  [ $out = o.vcf.gz ] && algo=(Genotyper --emit_mode all)
  for k in $cases; do
    IFS=: read -r t lim want <<<"$k"
    name=full${out#o.}$t-$lim
    capped $name $lim -t $t -r "$REF" -i "$IN" --algo "${algo[@]}" $out
    [ $RC -eq $want ] || fail "$name: rc=$RC, expected $want: $(tail -2 "$WORK/$name.err")"
    # A whole line of the error names the output the user asked for and the
    # reason; a temporary's name (which contains the output's) never shows.
    case $out in
      o.cram) want=("Error: Failed to write to cram file o.cram: File too large"
                    "Error: Failed to merge tmp file o.cram, File too large") ;;
      o.bam) want=("Error: Failed to write to o.bam: File too large"
                   "Error: Failed to write to file o.bam, File too large") ;;
      *) want=("o.vcf.gz: File too large"
               "Error: Genotyper: Failed to close output file o.vcf.gz, File too large"
               "Error: Genotyper: Failed to write to file o.vcf.gz, File too large") ;;
    esac
    pats=()
    for w in "${want[@]}"; do pats+=(-e "$w"); done
    grep -qxF "${pats[@]}" "$WORK/$name.err" || fail "$name: message: $(tail -2 "$WORK/$name.err")"
    grep -q 'qvtmp' "$WORK/$name.err" && fail "$name: the message names a temporary: $(grep qvtmp "$WORK/$name.err")"
    grep -qi 'double free\|AddressSanitizer\|Aborted' "$WORK/$name.err" && fail "$name: crashed"
    left=$(ls -A)
    [ -z "$left" ] || fail "$name left: $left"
    rm -rf ./* ./.[!.]*
  done
done
left=$(ls -A)
[ -z "$left" ] || fail "files left by failed runs: $left"
cd ..

# 5. Dedup writes the same records as CRAM as as BAM.
if full_form; then
  $PY "$HERE/dedup_fixture.py" dup.bam truth.txt 11 >/dev/null || fail "dedup fixture"
  run lc -r "$REF" -i dup.bam -t 8 --algo LocusCollector --fun score_info score.txt.gz
  for mode in mark rmdup; do
    extra=()
    [ $mode = rmdup ] && extra=(--rmdup)
    run db -t 8 -r "$REF" -i dup.bam --algo Dedup --score_info score.txt.gz "${extra[@]}" --metrics mb.txt d.bam
    run dc -t 8 -r "$REF" -i dup.bam --algo Dedup --score_info score.txt.gz "${extra[@]}" --metrics mc.txt d.cram
    [ $RC -eq 0 ] || fail "dedup $mode cram rc=$RC: $(tail -2 dc.err)"
    same_records "dedup $mode" d.bam d.cram
    [ "$(samtools view -c -f 1024 d.bam)" = "$(samtools view -c -f 1024 -T "$REF" d.cram)" ] || fail "dedup $mode -f 1024"
    cmp -s mb.txt mc.txt || fail "dedup $mode metrics"
  done
fi
finish
