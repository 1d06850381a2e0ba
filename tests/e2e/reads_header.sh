#!/usr/bin/env bash
# Input headers and records through the driver: merge failures report every
# problem before "Invalid input BAM files" (status 1), reference checks
# (status 1), records without or with an undeclared read group (status 255
# from a walker), and 5000-base reads with and without BI/BD fields.
set -u
T=${QV_DRIVER_TEST:?}
D=${QV_TESTDATA:?}
REF=$D/ref.fa
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init readhdr "$T"
unset QUORVANE_TMPDIR
RUN_TIMEOUT=60
expect_rc() { [ "$RC" -eq "$2" ] || fail "$1: status $RC, expected $2: $(tail -4 "$WORK/$1.err")"; }
expect_err() { grep -qF -- "$2" "$WORK/$1.err" || fail "$1: stderr lacks '$2'"; }

# Small fixtures on the test reference's contigs.
$PY - "$WORK" <<'PYEOF' || fail "fixture generation"
import sys, pysam
w = sys.argv[1]
SQ = [{"SN": "chr1", "LN": 2500000}, {"SN": "chr2", "LN": 300000}, {"SN": "chr3", "LN": 16500}]
RG1 = [{"ID": "rg1", "SM": "s1", "PL": "ILLUMINA"}]

def bam(name, hd=None, sq=SQ, rg=RG1, reads=None, index=True):
    h = {"HD": hd or {"VN": "1.6", "SO": "coordinate"}, "SQ": sq}
    if rg:
        h["RG"] = rg
    path = "%s/%s.bam" % (w, name)
    with pysam.AlignmentFile(path, "wb", header=h) as out:
        hdr = out.header
        for (qn, tid, pos, n, tags) in (reads or [("r1", 0, 100, 50, [("RG", "rg1")])]):
            r = pysam.AlignedSegment(hdr)
            r.query_name = qn
            r.reference_id = tid
            r.reference_start = pos
            r.mapping_quality = 60
            r.cigarstring = "%dM" % n
            r.query_sequence = ("ACGTTGCA" * (n // 8 + 1))[:n]
            r.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + 10 + i % 30) for i in range(n)))
            for k, v in tags:
                r.set_tag(k, v, value_type="Z")
            out.write(r)
    if index:
        pysam.index(path)

bam("good")
bam("good2", rg=[{"ID": "rg2", "SM": "s2", "PL": "ILLUMINA"}], reads=[("q1", 0, 200, 50, [("RG", "rg2")])])
bam("unsorted_norg", hd={"VN": "1.6", "SO": "unsorted"}, rg=None, reads=[("r1", 0, 100, 50, [])])
bam("norg", rg=None, reads=[("r1", 0, 100, 50, [])])
bam("rgclash", rg=[{"ID": "rg1", "SM": "other", "PL": "ILLUMINA"}])
bam("m5a", sq=[dict(SQ[0], M5="0123456789abcdef0123456789abcdef")] + SQ[1:])
bam("m5b", sq=[dict(SQ[0], M5="fedcba9876543210fedcba9876543210")] + SQ[1:])
bam("order", sq=[SQ[1], SQ[0], SQ[2]])
bam("extra", sq=SQ + [{"SN": "chrX", "LN": 1000}])
bam("length", sq=SQ[:2] + [{"SN": "chr3", "LN": 16000}])
bam("nortag", reads=[("r1", 0, 100, 50, [("RG", "rg1")]), ("r2", 0, 150, 50, []), ("r3", 0, 200, 50, [("RG", "rg1")])])
bam("badrg", reads=[("r1", 0, 100, 50, [("RG", "zz")])])
# 5000-base reads: without BI/BD, with both, and one with a short BI.
bi = "".join(chr(33 + (i % 40)) for i in range(5000))
bd = "".join(chr(40 + (i % 20)) for i in range(5000))
bam("long", reads=[("plain", 2, 1000, 5000, [("RG", "rg1")]),
                   ("tagged", 2, 2000, 5000, [("RG", "rg1"), ("BI", bi), ("BD", bd)]),
                   ("onlybd", 2, 9000, 5000, [("RG", "rg1"), ("BD", bd)])])
bam("shortbi", reads=[("bad", 2, 1000, 5000, [("RG", "rg1"), ("BI", bi[:4999])])])
with open(w + "/long.expect", "w") as f:
    n = 5000
    bases = sum(ord(c) for c in ("ACGTTGCA" * 626)[:n])
    f.write("plain\t%d\t%d\t%d\t%d\n" % (n, bases, 78 * n, 78 * n))
    f.write("tagged\t%d\t%d\t%d\t%d\n" % (n, bases, sum(map(ord, bi)), sum(map(ord, bd))))
    f.write("onlybd\t%d\t%d\t%d\t%d\n" % (n, bases, 78 * n, sum(map(ord, bd))))
PYEOF
W=$WORK
ALGO=(--algo TestReadCounter "$WORK/counts.txt")

# 1. Merge failures: every problem of every input, then the verdict.
run unsorted -r "$REF" -i "$W/unsorted_norg.bam" -i "$W/good.bam" "${ALGO[@]}"
expect_rc unsorted 1
expect_err unsorted "Error: BAM file $W/unsorted_norg.bam is not sorted by coordinate"
expect_err unsorted "Error: There is no readgroup (@RG) in BAM file $W/unsorted_norg.bam"
expect_err unsorted "Error: Invalid input BAM files"
[ "$(grep -c 'Invalid input BAM files' "$W/unsorted.err")" = 1 ] || fail "verdict printed more than once"

run norg -r "$REF" -i "$W/norg.bam" "${ALGO[@]}"
expect_rc norg 1
expect_err norg "Error: There is no readgroup (@RG) in BAM file $W/norg.bam"
expect_err norg "Error: Invalid input BAM files"

run rgclash -r "$REF" -i "$W/good.bam" -i "$W/good2.bam" -i "$W/rgclash.bam" "${ALGO[@]}"
expect_rc rgclash 1
expect_err rgclash "Readgroup rg1 with different attributes is present in multiple bam files:  $W/good.bam, $W/rgclash.bam."
expect_err rgclash "Error: Invalid input BAM files"

run m5 -r "$REF" -i "$W/m5a.bam" -i "$W/good.bam" -i "$W/m5b.bam" "${ALGO[@]}"
expect_rc m5 1
expect_err m5 "Error: BAM file $W/m5b.bam @SQ SN:chr1 M5:fedcba9876543210fedcba9876543210 does not match M5:0123456789abcdef0123456789abcdef from previous input files"
expect_err m5 "Error: Invalid input BAM files"

# All at once: one run names every problem.
run all -r "$REF" -i "$W/m5a.bam" -i "$W/unsorted_norg.bam" -i "$W/m5b.bam" -i "$W/rgclash.bam" "${ALGO[@]}"
expect_rc all 1
for t in "not sorted by coordinate" "There is no readgroup" "does not match M5" \
  "with different attributes is present in multiple bam files:  $W/m5a.bam, $W/m5b.bam, $W/rgclash.bam." \
  "Invalid input BAM files"; do
  expect_err all "$t"
done

# Identical read groups in two inputs merge silently (a copy: one file given
# twice is refused).
cp "$W/good.bam" "$W/copy.bam"
cp "$W/good.bam.bai" "$W/copy.bam.bai"
run same -r "$REF" -i "$W/good.bam" -i "$W/copy.bam" "${ALGO[@]}"
expect_rc same 0
[ "$(awk '$1=="total"{print $2}' "$W/counts.txt")" = 2 ] || fail "same input twice: $(cat "$W/counts.txt")"

# 2. Reference checks.
run order -r "$REF" -i "$W/order.bam" "${ALGO[@]}"
expect_rc order 1
expect_err order "Contigs in bam file $W/order.bam are not in the same order as the reference contigs. The input bam file need be sorted in the reference order."
run extra -r "$REF" -i "$W/extra.bam" "${ALGO[@]}"
expect_rc extra 1
expect_err extra "Error: Contig chrX from the bam files is not present in the reference"
run length -r "$REF" -i "$W/length.bam" "${ALGO[@]}"
expect_rc length 1
expect_err length "Error: Contig chr3 has different size in the bam files than in the reference"

# 3. Read groups of records, raised inside a walker.
run nortag -r "$REF" -i "$W/nortag.bam" -t 2 "${ALGO[@]}"
expect_rc nortag 255
expect_err nortag "Error: Read r2 from $W/nortag.bam has no readgroup"
run badrg -r "$REF" -i "$W/badrg.bam" -t 2 "${ALGO[@]}"
expect_rc badrg 255
expect_err badrg "Error: Read r1 from $W/badrg.bam has a readgroup zz not present in the BAM header"

# 4. Long reads: default BI/BD text covers 5000 bases; present fields are
# used; a BI of the wrong length is an error, not an overread.
run long -r "$REF" -i "$W/long.bam" -t 2 --algo TestReadCounter "$W/long.txt" --touch --dump "$W/long.dump"
expect_rc long 0
sort "$W/long.dump" | cmp -s - <(sort "$W/long.expect") || fail "long reads: $(cat "$W/long.dump") vs $(cat "$W/long.expect")"
run shortbi -r "$REF" -i "$W/shortbi.bam" -t 2 --algo TestReadCounter "$W/short.txt" --touch
expect_rc shortbi 255
expect_err shortbi "Error: Read bad from $W/shortbi.bam has a BI field that is not a text of one quality per base (5000 bases)"

finish
