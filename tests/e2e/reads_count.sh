#!/usr/bin/env bash
# Reads through the driver: per-contig, per-shard and unmapped counts of the
# read-counting test algorithm against samtools, for one and two inputs, any
# thread count and an interval.
set -u
T=${QV_DRIVER_TEST:?}
D=${QV_TESTDATA:?}
REF=$D/ref.fa
A=$D/reads.bam
B=$D/reads2.bam
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init reads "$T"
unset QUORVANE_TMPDIR
run() {
  e2e_run "$@"
  [ $RC -eq 0 ] || fail "$1: status $RC: $(tail -3 "$WORK/$1.err")"
}
field() { awk -v k="$1" -v n="$2" '$1==k && (n=="" || $2==n) {print $NF}' "$3"; }
shards() { grep '^shard' "$1"; }

# Counts expected from samtools: per contig and for '*'.
expect_counts() { # out-file inputs...
  local out=$1
  shift
  for c in chr1 chr2 chr3; do
    local want=0
    for f in "$@"; do want=$((want + $(samtools view -c "$f" "$c"))); done
    local got
    got=$(field contig "$c" "$out")
    [ "${got:-0}" = "$want" ] || fail "$out: contig $c got ${got:-none} want $want"
  done
  local want=0
  for f in "$@"; do want=$((want + $(samtools view -c "$f" '*'))); done
  [ "$(field unmapped '' "$out")" = "$want" ] || fail "$out: unmapped got $(field unmapped '' "$out") want $want"
}
idx_total() { # inputs...
  local n=0
  for f in "$@"; do n=$((n + $(samtools idxstats "$f" | awk '{s+=$3+$4} END {print s}'))); done
  echo $n
}

# 1. One input: per-contig counts, "reads: " line, -t 1 and -t 8 alike.
run one8 -r "$REF" -i "$A" -t 8 --algo TestReadCounter "$WORK/one8.txt"
expect_counts "$WORK/one8.txt" "$A"
grep -qx "reads: $(idx_total "$A")" "$WORK/one8.err" || fail "reads line: $(grep '^reads' "$WORK/one8.err")"
run one1 -r "$REF" -i "$A" -t 1 --algo TestReadCounter "$WORK/one1.txt"
cmp -s <(shards "$WORK/one1.txt") <(shards "$WORK/one8.txt") || fail "per-shard counts differ between -t 1 and -t 8"
# Small shards and windows move the cache over many borders.
run small -r "$REF" -i "$A" -t 3 --traverse_param 7919/97 --algo TestReadCounter "$WORK/small.txt"
expect_counts "$WORK/small.txt" "$A"

# Refill settings change how the cache reads, never what it delivers; bad
# values end the set-up.
MIN_FILL_SIZE=100000 run fill -r "$REF" -i "$A" -t 3 --algo TestReadCounter "$WORK/fill.txt"
cmp -s <(shards "$WORK/fill.txt") <(shards "$WORK/one8.txt") || fail "MIN_FILL_SIZE=100000 changes the counts"
MIN_SKIP_DIST=0 run skip -r "$REF" -i "$A" -t 3 --traverse_param 100000/5000 --algo TestReadCounter "$WORK/skip.txt"
expect_counts "$WORK/skip.txt" "$A"
for bad in "MIN_FILL_SIZE=abc" "MIN_SKIP_DIST=-1" "MIN_FILL_SIZE=4294967296" "MIN_SKIP_DIST="; do
  env "$bad" timeout 60 "$T" -r "$REF" -i "$A" --algo TestReadCounter "$WORK/bad.txt" >/dev/null 2>"$WORK/bad.err" </dev/null
  rc=$?
  [ $rc -eq 1 ] && grep -qF "Error: Invalid value" "$WORK/bad.err" && grep -qF "${bad%%=*}" "$WORK/bad.err" ||
    fail "$bad: status $rc: $(tail -2 "$WORK/bad.err")"
done

# 2. Two inputs add up; the merged stream is the same for any thread count.
run two8 -r "$REF" -i "$A" -i "$B" -t 8 --algo TestReadCounter "$WORK/two8.txt"
expect_counts "$WORK/two8.txt" "$A" "$B"
grep -qx "reads: $(idx_total "$A" "$B")" "$WORK/two8.err" || fail "reads line of two inputs"
run two1 -r "$REF" -i "$A" -i "$B" -t 1 --algo TestReadCounter "$WORK/two1.txt"
cmp -s <(shards "$WORK/two1.txt") <(shards "$WORK/two8.txt") || fail "two inputs: per-shard counts differ by threads"

# 3. An interval counts the reads overlapping it.
run ival -r "$REF" -i "$A" -t 4 --interval chr1:100001-200000 --algo TestReadCounter "$WORK/ival.txt"
want=$(samtools view -c "$A" chr1:100001-200000)
[ "$(field contig chr1 "$WORK/ival.txt")" = "$want" ] || fail "interval: got $(field contig chr1 "$WORK/ival.txt") want $want"
printf 'chr1\t2498999\t2500000\nchr2\t999\t50000\n' >"$WORK/two.bed"
run ival2 -r "$REF" -i "$A" -i "$B" -t 4 --interval "$WORK/two.bed" --algo TestReadCounter "$WORK/ival2.txt"
for r in chr1:2499000-2500000 chr2:1000-50000; do
  c=${r%%:*}
  want=$(($(samtools view -c "$A" "$r") + $(samtools view -c "$B" "$r")))
  [ "$(field contig "$c" "$WORK/ival2.txt")" = "$want" ] || fail "interval $r: got $(field contig "$c" "$WORK/ival2.txt") want $want"
done

# 4. Unmapped reads: two inputs with reads without coordinates (more than one
# batch in total), placed unmapped reads counted on their contig.
$PY - "$A" "$B" "$WORK" <<'PYEOF' || fail "fixture generation"
import sys, pysam
a, b, work = sys.argv[1:4]
def make(src, dst, every, nunmapped, rg):
    with pysam.AlignmentFile(src) as f:
        out = pysam.AlignmentFile(dst + ".tmp.bam", "wb", template=f)
        for i, r in enumerate(f.fetch(until_eof=True)):
            if i % every:
                continue
            if i % (every * 7) == 0:
                # placed but unmapped, as aligners write a mate's partner
                r.flag = (r.flag | 4) & ~0x10
                r.cigartuples = None
                r.mapping_quality = 0
            out.write(r)
        hdr = f.header
        for k in range(nunmapped):
            u = pysam.AlignedSegment(hdr)
            u.query_name = "u%06d" % k
            u.flag = 4
            u.reference_id = -1
            u.reference_start = -1
            u.query_sequence = "ACGT" * 10
            u.query_qualities = pysam.qualitystring_to_array("I" * 40)
            u.set_tag("RG", rg)
            out.write(u)
        out.close()
    pysam.sort("-o", dst, dst + ".tmp.bam")
    pysam.index(dst)
make(a, work + "/ua.bam", 3, 60000, "rg1")
make(b, work + "/ub.bam", 5, 45000, "rg2")
PYEOF
run un -r "$REF" -i "$WORK/ua.bam" -i "$WORK/ub.bam" -t 8 --algo TestReadCounter "$WORK/un.txt"
expect_counts "$WORK/un.txt" "$WORK/ua.bam" "$WORK/ub.bam"
grep -qx "reads: $(idx_total "$WORK/ua.bam" "$WORK/ub.bam")" "$WORK/un.err" || fail "reads line with unmapped reads"
run un1 -r "$REF" -i "$WORK/ua.bam" -t 1 --algo TestReadCounter "$WORK/un1.txt"
expect_counts "$WORK/un1.txt" "$WORK/ua.bam"
# Without reference the merged header gives the contigs.
run noref -i "$WORK/ua.bam" -t 2 --algo TestReadCounter "$WORK/noref.txt"
expect_counts "$WORK/noref.txt" "$WORK/ua.bam"

finish
