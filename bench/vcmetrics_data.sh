# Sourced by the call-set metric benchmarks: a seeded VCF (GT:AD) of
# $RECORDS records and $SAMPLES samples (default 2) over two contigs, its
# reference, and a dbSNP of about half its sites, kept in $CACHE between
# runs. Sets REF, CALLS and DBSNP.
CONTIGS=chr1:60000000,chr2:40000000
SAMPLES=${SAMPLES:-2}
if [ "$SAMPLES" = 2 ]; then SUFFIX=$RECORDS; else SUFFIX=${RECORDS}_$SAMPLES; fi
CALLS=$CACHE/calls_$SUFFIX.vcf.gz
DBSNP=$CACHE/dbsnp_$SUFFIX.vcf.gz
REF=$CACHE/ref.fa
if [ ! -f "$REF.fai" ]; then
  /usr/bin/python3 - "$REF" "$CONTIGS" <<'PY'
import random, sys
rnd = random.Random(5)
with open(sys.argv[1], "w") as f:
    for c in sys.argv[2].split(","):
        name, n = c.split(":")
        f.write(">%s\n" % name)
        n = int(n)
        for i in range(0, n, 60):
            f.write("".join(rnd.choice("ACGT") for _ in range(min(60, n - i))) + "\n")
PY
  samtools faidx "$REF"
fi
[ -f "$CALLS" ] || /usr/bin/python3 "$ROOT/bench/gen-vcf.py" "$CALLS" --records "$RECORDS" --samples "$SAMPLES" \
  --format GT:AD --contigs "$CONTIGS" --seed 21
if [ ! -f "$DBSNP.tbi" ]; then
  bcftools view -G "$CALLS" | awk 'BEGIN { srand(3) } /^#/ || rand() < 0.5' | bgzip -c >"$DBSNP"
  tabix -f -p vcf "$DBSNP"
fi
