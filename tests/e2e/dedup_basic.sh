#!/usr/bin/env bash
# Dedup end to end on a fixture with planted duplicate sets: marking and
# removal, metrics and optical duplicates, identical output for 1 and 8
# threads, sharded partial metrics and their merge, mate fixing on damaged
# mate fields, duplicate read names as text and LMDB (on a full file system
# too) and marking by name, and the error paths.
set -u
D=${QV_DRIVER:?}
REF=${QV_TESTDATA:?}/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init dedup "$D"
RUN_TIMEOUT=300
truth() { awk -v k="$1" '$1 == k { print $2 }' truth.txt; }
cd "$WORK" || exit 1

$PY "$HERE/dedup_fixture.py" dup.bam truth.txt 11 --corrupt-mates bad.bam || exit 1
run lc -r "$REF" -i dup.bam -t 8 --algo LocusCollector --fun score_info score.txt.gz
[ $RC -eq 0 ] || { echo "LocusCollector failed: $(tail -3 lc.err)"; exit 1; }

# 1. Marking: every record kept, exactly the planted copies flagged, one
#    copy of each set left.
run t8 -r "$REF" -i dup.bam -t 8 --algo Dedup --score_info score.txt.gz --metrics m8.txt d8.bam
[ $RC -eq 0 ] || fail "t8 rc=$RC: $(tail -3 t8.err)"
samtools quickcheck d8.bam || fail "quickcheck d8.bam"
[ "$(samtools view -c d8.bam)" = "$(truth records)" ] || fail "record count"
[ "$(samtools view -c -f 1024 d8.bam)" = "$(truth dup_records)" ] || fail "dup count $(samtools view -c -f 1024 d8.bam)"
$PY "$HERE/dedup_check.py" d8.bam truth.txt || fail "planted sets (mark)"
samtools view -H d8.bam | grep -q '^@PG.*--algo Dedup' || fail "@PG line"

run rm -r "$REF" -i dup.bam -t 8 --algo Dedup --score_info score.txt.gz --rmdup r.bam
[ $RC -eq 0 ] || fail "rmdup rc=$RC"
$PY "$HERE/dedup_check.py" r.bam truth.txt rmdup || fail "planted sets (rmdup)"

# 2./3. Metrics: header, one row, histogram, fraction, optical duplicates.
head -1 m8.txt | grep -q '^LIBRARY	UNPAIRED_READS_EXAMINED	READ_PAIRS_EXAMINED	SECONDARY_OR_SUPPLEMENTARY_RDS	UNMAPPED_READS	UNPAIRED_READ_DUPLICATES	READ_PAIR_DUPLICATES	READ_PAIR_OPTICAL_DUPLICATES	PERCENT_DUPLICATION	ESTIMATED_LIBRARY_SIZE$' ||
  fail "metrics header"
[ "$(awk -F'\t' 'NR == 2 { print $1 }' m8.txt)" = "lib1" ] || fail "library row"
grep -q '^#HISTOGRAM$' m8.txt && [ "$(grep -c '^[0-9]*\.0	' m8.txt)" = 100 ] || fail "histogram section"
[ "$(awk -F'\t' 'NR == 2 { print $8 }' m8.txt)" = "$(truth optical)" ] || fail "optical $(awk -F'\t' 'NR==2{print $8}' m8.txt) != $(truth optical)"
grep -q "^duped $(truth dup_records)$" t8.err || fail "report duped"
awk '/^(paired|unpaired|duped) / { v[$1] = $2 } END { exit !(v["paired"] + v["unpaired"] > 0) }' t8.err || fail "report counters"
want=$(awk '/^(paired|unpaired|duped) / { v[$1] = $2 } END { printf "%f", v["duped"] / (v["paired"] + v["unpaired"]) }' t8.err)
[ "$(awk -F'\t' 'NR == 2 { print $9 }' m8.txt)" = "$want" ] || fail "PERCENT_DUPLICATION"
run nomet -r "$REF" -i dup.bam -t 8 --algo Dedup --score_info score.txt.gz --optical_dup_pix_dist 100 nm.bam
grep -q '^optical_dup 0$' nomet.err || fail "optical counted without --metrics"

# An input without LB: one library named "Unknown Library" in the table.
samtools view -H dup.bam | sed 's/\tLB:lib1//' > h.sam
samtools reheader h.sam dup.bam > nolb.bam && samtools index nolb.bam
run nolb -r "$REF" -i nolb.bam -t 4 --algo Dedup --score_info score.txt.gz --metrics mn.txt nl.bam
[ "$(awk -F'\t' 'NR == 2 { print $1 }' mn.txt)" = "Unknown Library" ] || fail "Unknown Library"

# 4. Threads, shards and the merge of partial metrics.
run t1 -r "$REF" -i dup.bam -t 1 --algo Dedup --score_info score.txt.gz --metrics m1.txt d1.bam
cmp -s m1.txt m8.txt || fail "metrics differ for -t 1 / -t 8"
cmp -s <(samtools view d1.bam) <(samtools view d8.bam) || fail "records differ for -t 1 / -t 8"
i=0
for s in chr1:1-1000000 chr1:1000001-2500000 chr2 chr3 NO_COOR; do
  i=$((i + 1))
  run sh$i -r "$REF" -i dup.bam -t 4 --shard "$s" --algo Dedup --score_info score.txt.gz --metrics part$i.txt s$i.bam
  [ $RC -eq 0 ] || fail "shard $s rc=$RC: $(tail -2 sh$i.err)"
done
grep -q '^#LIBRARY lib1$' part1.txt || fail "partial file"
run merge --algo Dedup --merge mm.txt part1.txt part2.txt part3.txt part4.txt part5.txt
[ $RC -eq 0 ] || fail "merge rc=$RC: $(tail -2 merge.err)"
cmp -s mm.txt m8.txt || fail "merged metrics differ"
printf '#LIBRARY lib1\n0 paired 10\nnot a counter line\n' > corrupt.txt
run mbad --algo Dedup --merge mb.txt part1.txt corrupt.txt
[ $RC -ne 0 ] && grep -q "Dedup: cannot read file corrupt.txt" mbad.err || fail "corrupt partial: rc=$RC"
printf '#LIBRARY lib1\n7 paired 10\n' > corrupt2.txt
run mbad2 --algo Dedup --merge mb.txt corrupt2.txt
[ $RC -ne 0 ] && grep -q "Dedup: cannot read file corrupt2.txt" mbad2.err || fail "library index out of range"
run mnone --algo Dedup --merge mb.txt
grep -q "Dedup: no partial files for merge" mnone.err || fail "merge without partial files"

# 5. Mate fixing on damaged mate flags and TLENs.
run lcf -r "$REF" -i bad.bam -t 8 --algo LocusCollector --fun fixmate scf.txt.gz
run fix -r "$REF" -i bad.bam -t 8 --algo Dedup --fun fixmate --fixisize --score_info scf.txt.gz f.bam
[ $RC -eq 0 ] || fail "fixmate rc=$RC: $(tail -2 fix.err)"
$PY "$HERE/dedup_matecheck.py" bad.bam >/dev/null && fail "fixture not damaged"
$PY "$HERE/dedup_matecheck.py" f.bam >/dev/null || fail "pairs inconsistent after fixmate"
grep -q "^U_errors $(truth u_errors)$" fix.err || fail "U_errors"
grep -q "^R_errors $(truth r_errors)$" fix.err || fail "R_errors"
grep -q "^isize_errors $(truth isize_errors)$" fix.err || fail "isize_errors"
[ "$(samtools view -c f.bam)" = "$(truth records)" ] || fail "fixmate record count"

# 6. Duplicate read names: text and LMDB, then marking by name.
run ont -r "$REF" -i dup.bam -t 8 --algo Dedup --score_info score.txt.gz --output_dup_read_name names.txt
[ $RC -eq 0 ] && [ -s names.txt ] || fail "name text output"
[ ! -e names.bam ] || fail "reads written with output_dup_read_name"
run ondb -r "$REF" -i dup.bam -t 8 --algo Dedup --score_info score.txt.gz --output_dup_read_name names.db
[ $RC -eq 0 ] || fail "name db output rc=$RC: $(tail -2 ondb.err)"
n=$(sort -u names.txt | wc -l)
[ "$(mdb_stat -n names.db | awk '/Entries/ { print $2 }')" = "$n" ] || fail "mdb_stat entries"
for src in names.txt names.db; do
  run byname -r "$REF" -i dup.bam -t 8 --algo Dedup --dup_read_name "$src" n.bam
  [ $RC -eq 0 ] || fail "dup_read_name $src rc=$RC: $(tail -2 byname.err)"
  cmp -s <(samtools view -f 1024 n.bam | cut -f1 | sort -u) <(sort -u names.txt) || fail "names marked from $src"
  [ "$(samtools view -c -f 1024 n.bam)" = "$(truth dup_records)" ] || fail "dup count from $src"
done
# The LMDB store on a full file system (a tmpfs with 8 kB left): 255, the
# output and the reason, nothing left, no crash (a store written through a
# map it cannot back dies by SIGBUS).
if [ "$(id -u)" = 0 ]; then
  rm -rf fullfs && mkdir fullfs
  unshare -m --propagation private bash -c '
    mount -t tmpfs -o size=4m none fullfs || exit 9
    head -c $(($(df -B1 --output=avail fullfs | tail -1) - 8192)) /dev/zero >fullfs/fill
    "$@" >fulldb.out 2>fulldb.err </dev/null
    echo $? >fulldb.rc
    ls -A fullfs >fulldb.list' fulldb "$D" -r "$REF" -i dup.bam -t 8 --algo Dedup --score_info score.txt.gz \
    --output_dup_read_name fullfs/names.db || fail "full file system: no tmpfs here"
  [ "$(cat fulldb.rc)" = 255 ] && grep -qxF "Error: Failed to write file fullfs/names.db: No space left on device" fulldb.err ||
    fail "LMDB store on a full file system: status $(cat fulldb.rc): $(tail -2 fulldb.err)"
  [ "$(cat fulldb.list)" = fill ] || fail "LMDB store on a full file system: left $(cat fulldb.list)"
else
  echo "note: the full file system case skipped: the test does not run as root" >&2
fi
run excl -r "$REF" -i dup.bam --algo Dedup --score_info score.txt.gz --dup_read_name names.txt x.bam
[ $RC -ne 0 ] && grep -q "Dedup: --score_info and --dup_read_name are exclusive" excl.err || fail "exclusive options"

# Errors of the options.
run unk -r "$REF" -i dup.bam --algo Dedup --score_info score.txt.gz --no_such_option x.bam
[ $RC -ne 0 ] && grep -q "Dedup: unknown option --no_such_option" unk.err || fail "unknown option accepted"
run bigra -r "$REF" -i dup.bam --algo Dedup --score_info score.txt.gz --readahead 99999999999 x.bam
[ $RC -eq 1 ] && grep -q "Dedup: invalid value for --readahead: 99999999999" bigra.err || fail "readahead out of range (rc=$RC)"
# A score file made over another reference: refused, naming both files.
{ bgzip -dc score.txt.gz | grep '^##' | sed 's/^##contig=<ID=chr2,length=[0-9]*/##contig=<ID=chr2,length=123456/'
  bgzip -dc score.txt.gz | grep -v '^##'; } | bgzip > other.txt.gz && tabix -p vcf other.txt.gz
grep -q 'ID=chr2,length=123456' <(bgzip -dc other.txt.gz) || fail "other-reference fixture"
run otherref -r "$REF" -i dup.bam --algo Dedup --score_info other.txt.gz x.bam
[ $RC -eq 1 ] && grep -q "Dedup: Contigs in score info file other.txt.gz are not compatible with input dup.bam and reference $REF" otherref.err ||
  fail "score file of another reference accepted (rc=$RC): $(tail -2 otherref.err)"
[ ! -e x.bam ] || fail "output left by a refused score file"
run nosi -r "$REF" -i dup.bam --algo Dedup x.bam
[ $RC -ne 0 ] && grep -q "Dedup: missing score_info file" nosi.err || fail "missing score_info"
run fun -r "$REF" -i dup.bam --algo Dedup --score_info score.txt.gz --fun other x.bam
[ $RC -ne 0 ] || fail "unknown fun accepted"
printf '##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2500000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t2501\t*\t*\t*\t*\t*\t1;2;3;4;n\n' | bgzip > old.txt.gz && tabix -p vcf old.txt.gz
run old -r "$REF" -i dup.bam --algo Dedup --score_info old.txt.gz x.bam
[ $RC -ne 0 ] && grep -q "score_info format changed" old.err || fail "old score-info layout accepted (rc=$RC)"

[ $FAILS -eq 0 ] && echo "dedup_basic: all passed"
exit $((FAILS > 0))
