#!/usr/bin/env bash
# Realigner end to end on a slice of the base reads: every read written once,
# sorted and indexed; mate repair (an unmapped read placed at its mate);
# identical output for 1 and 8 threads and small shards; no read moved for
# special platforms; the option and input errors at 1 and 8 threads.
set -u
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
REF=$T/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init realign "$D"
RUN_TIMEOUT=300
cd "$WORK" || exit 1

$PY "$HERE/realign_fixture.py" pairs "$T/reads.bam" chr1:1-200000 fx.bam || exit 1
read -r MATE MPOS < fx.bam.txt

# 1./2. Every read once, sorted, indexed; mate fields repaired.
for t in 1 8; do
  run t$t -r "$REF" -i fx.bam -t $t --algo Realigner o$t.bam
  [ $RC -eq 0 ] || fail "t$t rc=$RC: $(tail -3 t$t.err)"
  samtools quickcheck o$t.bam && [ -s o$t.bam.bai ] || fail "t$t output or index"
done
$PY "$HERE/realign_check.py" fx.bam o8.bam || fail "record checks"
cmp -s <(samtools view o1.bam) <(samtools view o8.bam) || fail "-t 1 and -t 8 differ"
samtools view -H o8.bam | grep -q '^@PG.*--algo Realigner' || fail "@PG line"
# The unmapped end sits at its mate; the mapped end has MC... no MQ.
u=$(samtools view -f 4 o8.bam | awk -v n="$MATE" '$1 == n { print $3":"$4 }')
[ "$u" = "chr1:$((MPOS + 1))" ] || fail "unmapped read placed at $u, want chr1:$((MPOS + 1))"
samtools view -F 4 o8.bam | awk -v n="$MATE" '$1 == n' | grep -q 'MQ:' && fail "mapped mate of an unmapped read has MQ"

# A name that occurs twice: a record's own duplicate copy makes its
# fragment ambiguous (no record of it is paired: mate fields and tags as they
# came), and a namesake pair of another read group is another fragment (each
# pair repaired from its own ends, gaining MQ).
$PY "$HERE/realign_fixture.py" twice "$T/reads.bam" chr1:1-200000 tw.bam || exit 1
read -r DUP SHARED < tw.bam.txt
for t in 1 8; do
  run tw$t -r "$REF" -i tw.bam -t $t --algo Realigner tw$t.bam
  [ $RC -eq 0 ] || fail "tw$t rc=$RC: $(tail -3 tw$t.err)"
  grep -q "more than one primary record for one end of a fragment in one read group: 1;" tw$t.err || fail "tw$t: no warning line"
  $PY - tw.bam tw$t.bam "$DUP" "$SHARED" <<'PY' || fail "tw$t: mate fields of names that occur twice"
import sys, pysam
def mates(path, name):
    out = []
    for r in pysam.AlignmentFile(path).fetch(until_eof=True):
        if r.query_name == name:
            out.append((r.flag, r.get_tag("RG"), r.next_reference_id, r.next_reference_start, r.template_length,
                        r.has_tag("MQ")))
    return sorted(out)
inp, out, dup, shared = sys.argv[1:]
a, b = mates(inp, dup), mates(out, dup)
if a != b or len(a) != 3:
    sys.exit("copied record's fragment changed: %s -> %s" % (a, b))
a, b = mates(inp, shared), mates(out, shared)
if [x[:5] for x in a] != [x[:5] for x in b] or len(b) != 4 or not all(x[5] for x in b):
    sys.exit("two groups' namesakes: %s -> %s" % (a, b))
PY
done

# Small shards: reads near the borders written once, by the right shard.
run ts -r "$REF" -i fx.bam -t 8 --traverse_param 20000 --algo Realigner os.bam
[ $RC -eq 0 ] && cmp -s <(samtools view o1.bam) <(samtools view os.bam) || fail "small shards differ"

# Mate fixing off: mate fields as they came.
run m0 -r "$REF" -i fx.bam -t 8 --algo Realigner --max_isize_for_matefix 0 m0.bam
[ $RC -eq 0 ] && $PY "$HERE/realign_check.py" fx.bam m0.bam --no-matefix || fail "max_isize_for_matefix 0"

# Special platform: nothing moves.
samtools view -H fx.bam | sed 's/PL:ILLUMINA/PL:IONTORRENT/' > ion.sam
samtools reheader ion.sam fx.bam > ion.bam && samtools index ion.bam
run ion -r "$REF" -i ion.bam -t 8 --algo Realigner ion_o.bam
[ $RC -eq 0 ] && $PY "$HERE/realign_check.py" ion.bam ion_o.bam --no-move || fail "IONTORRENT reads moved"

# Errors: message, status 1, no output.
printf 'chrZ\t0\t100\n' > badiv.bed
# The reader compares contig sizes (a contig the reference lacks is never visited).
bcftools view -h "$T/calls3.vcf.gz" | sed 's/ID=chr1,length=[0-9]*/ID=chr1,length=12345/' > bad.vcf
bcftools view -H "$T/calls3.vcf.gz" | head -3 >> bad.vcf
bgzip -f bad.vcf && tabix -f -p vcf bad.vcf.gz
head -c 200000 fx.bam > trunc.bam
samtools index trunc.bam 2>/dev/null || cp fx.bam.bai trunc.bam.bai
NERR=0
check_error() {  # name, message, driver args... (-t 1 and -t 8; under the sanitizers one of them in turn)
  local name=$1 msg=$2
  shift 2
  NERR=$((NERR + 1))
  for t in $(case_threads $NERR 1 8); do
    rm -f e.bam e.bam.bai
    run "$name$t" -t $t "$@"
    [ $RC -eq 1 ] || fail "$name -t $t: rc=$RC"
    grep -qF -- "$msg" "$name$t.err" || fail "$name -t $t: no '$msg' in $(tail -2 "$name$t.err")"
    [ -e e.bam ] || [ -e e.bam.bai ] && fail "$name -t $t: output left"
  done
}
check_error foo "Realigner: unknown option" -r "$REF" -i fx.bam --algo Realigner --foo e.bam
check_error noout "Realigner: missing output file" -r "$REF" -i fx.bam --algo Realigner
check_error two "Realigner: extra argument after output" -r "$REF" -i fx.bam --algo Realigner e.bam f.bam
check_error noref "Realigner: missing reference" -i fx.bam --algo Realigner e.bam
check_error none "Realigner: missing reference and bam input" --algo Realigner e.bam
check_error noin "Realigner: missing bam input" -r "$REF" --algo Realigner e.bam
check_error vcf "Realigner: Contigs in vcf bad.vcf.gz are not compatible with reference" \
  -r "$REF" -i fx.bam --algo Realigner -k bad.vcf.gz e.bam
check_error nolist "Realigner: Failed to load interval list nope.bed" \
  -r "$REF" -i fx.bam --algo Realigner --interval_list nope.bed e.bam
check_error badlist "Realigner: the contig lists in target list and reference file are not matched" \
  -r "$REF" -i fx.bam --algo Realigner --interval_list badiv.bed e.bam
check_error interval "Realigner: interval is not supported" \
  -r "$REF" -i fx.bam --interval chr1:1-100000 --algo Realigner e.bam
check_error isize "Realigner: invalid max_isize_for_matefix -5" \
  -r "$REF" -i fx.bam --algo Realigner --max_isize_for_matefix -5 e.bam
check_error chunk "Realigner: invalid chunk_size -1" -r "$REF" -i fx.bam --algo Realigner --chunk_size -1 e.bam
check_error trunc "trunc.bam" -r "$REF" -i trunc.bam --algo Realigner e.bam
for t in 1 8; do
  rm -f e.bam e.bam.bai e.bam.crai
  run cram$t -t $t -r "$REF" -i fx.bam --algo Realigner --output_format cram e.bam
  [ $RC -eq 0 ] || fail "CRAM output -t $t: rc=$RC"
  htsfile e.bam | grep -q CRAM && [ -s e.bam.crai ] || fail "CRAM output -t $t: not a CRAM with its .crai"
  [ "$(samtools view -c -T "$REF" e.bam)" = "$(samtools view -c fx.bam)" ] || fail "CRAM output -t $t: record count"
done
dbglevel=0 run dbg0 -r "$REF" -i fx.bam --interval chr1:1-100000 --algo Realigner e.bam
[ $RC -eq 0 ] || fail "dbglevel=0 with --interval: rc=$RC"

# Help.
run help --help --algo Realigner
grep -q '^Usage for Realigner:' help.err && grep -q '^  driver -i input.bam -r reference.fasta \[driver_options\] \\$' help.err &&
  grep -q '^         --algo Realigner \[algo_options\] output.bam$' help.err || fail "usage lines"
for o in "-k, --known_sites" bam_compression output_format cram_write_options interval_list; do
  grep -qF -- "$o" help.err || fail "help lacks $o"
done
grep -qE 'chunk_size|max_isize_for_matefix' help.err && fail "hidden options listed"
finish
