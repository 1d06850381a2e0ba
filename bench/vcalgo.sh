#!/usr/bin/env bash
# Variant-calling framework throughput, side by side in one run: 1 M seeded
# single-sample sites through the sites mode of the test caller (parse the
# table, calcQual, fields, annotators, writeRecord, BGZF, index) against
# `bcftools view -Oz --threads N` writing the same records from a VCF (parse
# VCF text, write BGZF). Then the reference-confidence kernel (Google
# Benchmark bench_vcalgo).
# The sites lie on the 40 Mb reference of the full benchmark set (made here
# alone, without its reads), one in about 40 bases: a run has 40 shards to
# share among its threads, as a whole-genome run has thousands; on the 2.8 Mb
# test genome five shards would cap -t 8 whatever the engine costs.
# The peer runs with --threads N at each count and, as the sites-mode target
# reads, with --threads 8 beside every count. With --old DRIVER_TEST (a
# previous build of the test driver, copied aside) the previous binary runs
# in the same rotation, and its VCF and .tbi are compared with the new
# ones (the command-line header line aside; index offsets as block ordinals).
#   bench/vcalgo.sh [--records N] [--threads "1 2 8"] [--repeat R] [--old DRIVER_TEST]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build}
RECORDS=1000000
THREADS="1 2 8"
REPEAT=3
OLD=""
while [ $# -gt 0 ]; do
  case "$1" in
    --records) RECORDS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
    --old) OLD=$2; shift ;;
  esac
  shift
done
cmake --build "$ROOT/$BUILD" --target driver_test bench_vcalgo >/dev/null
DT=$ROOT/$BUILD/tests/driver_test
D=$ROOT/$BUILD/testdata
bash "$ROOT/scripts/gen-testdata.sh" "$D" >/dev/null
CACHE=$ROOT/$BUILD/bench-data/vcf
mkdir -p "$CACHE"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvvcalgo.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
REF=$CACHE/ref40.fa
if [ ! -f "$REF.fai" ]; then
  /usr/bin/python3 "$ROOT/scripts/simulate_reference.py" "$REF" 4242 chr1:16000000 chr2:12000000 chr3:8000000 chr4:4000000
  samtools faidx "$REF"
fi
CONTIGS=$(awk '{printf "%s%s:%s", (NR > 1 ? "," : ""), $1, $2}' "$REF.fai")
VCF=$CACHE/sites40_${RECORDS}_1.vcf.gz
[ -f "$VCF" ] || /usr/bin/python3 "$ROOT/bench/gen-vcf.py" "$VCF" --records "$RECORDS" --samples 1 --format GT:PL \
  --info DP --contigs "$CONTIGS" --seed 5
TABLE=$CACHE/sites40_${RECORDS}_1.tsv
[ -f "$TABLE" ] || bgzip -dc "$VCF" | awk -F'\t' '!/^#/ {
    split($10, f, ":"); n = split(f[2], pl, ","); gl = "";
    for (i = 1; i <= n; i++) gl = gl (i > 1 ? "," : "") (-pl[i] / 10);
    print "site", $1, $2, $4, $5, "2:" gl }' >"$TABLE"
bgzip -dc "$VCF" >"$WORK/in.vcf"
echo "== $RECORDS single-sample sites to .vcf.gz (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-4s %-30s %8s %8s %9s\n' "-t" "command" "wall s" "cpu s" "peak MB"
# The index with every virtual offset as (block ordinal, offset in block):
# the header has blocks of its own, so two outputs whose headers differ only
# in the command-line line (date, paths) compare equal.
tbi_blocks() {
  /usr/bin/python3 - "$1" "$1.tbi" <<'PY'
import gzip, struct, sys
data = open(sys.argv[1], 'rb').read()
ordinal, pos = {}, 0
while pos < len(data):
    ordinal[pos] = len(ordinal)
    pos += struct.unpack_from('<H', data, pos + 16)[0] + 1
ordinal[pos] = len(ordinal)
d = gzip.open(sys.argv[2]).read()
vo = lambda v: (ordinal[v >> 16], v & 0xffff)
n_ref, l_nm = struct.unpack_from('<i', d, 4)[0], struct.unpack_from('<i', d, 32)[0]
print(d[:36 + l_nm])
o = 36 + l_nm
for r in range(n_ref):
    n_bin, = struct.unpack_from('<i', d, o); o += 4
    for _ in range(n_bin):
        b, n = struct.unpack_from('<Ii', d, o); o += 8
        for c in range(n):
            s, e = struct.unpack_from('<QQ', d, o); o += 16
            print(r, b, (s, e) if b == 37450 and c == 1 else (vo(s), vo(e)))
    n_intv, = struct.unpack_from('<i', d, o); o += 4
    print(r, [vo(v) for v in struct.unpack_from('<%dQ' % n_intv, d, o)]); o += 8 * n_intv
print(d[o:])
PY
}
for t in $THREADS; do
  ours="$DT -t $t -r $REF --algo TestVariantCaller $WORK/ours.vcf.gz --samples sample1 --sites $TABLE --emit_mode all"
  peer="bcftools view -Oz --threads $t -o $WORK/peer.vcf.gz $WORK/in.vcf"
  peer8="bcftools view -Oz --threads 8 -o $WORK/peer8.vcf.gz $WORK/in.vcf"
  cmds=("$ours" "$peer" "$peer8")
  names=("ours: sites mode" "peer: bcftools view -Oz" "peer: --threads 8")
  if [ -n "$OLD" ]; then
    mkdir -p "$WORK/old"
    cmds+=("$OLD -t $t -r $REF --algo TestVariantCaller $WORK/old/ours.vcf.gz --samples sample1 --sites $TABLE --emit_mode all")
    names+=("previous: sites mode")
  fi
  mapfile -t res < <(round_robin "$REPEAT" "${cmds[@]}")
  for k in "${!names[@]}"; do
    read -r w c m <<<"${res[k]}"
    printf '%-4s %-30s %8.2f %8.2f %9.0f\n' "$t" "${names[k]}" "$w" "$c" "$((m / 1024))"
  done
  read -r ow _ <<<"${res[0]}"
  read -r pw _ <<<"${res[1]}"
  read -r p8 _ <<<"${res[2]}"
  awk -v o="$ow" -v p="$pw" -v q="$p8" -v t="$t" 'BEGIN {printf "-t %s: ours/peer %.2f, ours/peer --threads 8 %.2f\n", t, o / p, o / q}'
  if [ -n "$OLD" ]; then
    read -r qw _ <<<"${res[3]}"
    awk -v o="$ow" -v q="$qw" -v t="$t" 'BEGIN {printf "-t %s: ours/previous %.2f\n", t, o / q}'
    cmp -s <(bgzip -dc "$WORK/ours.vcf.gz" | grep -v '^##QuorvaneCommandLine') \
      <(bgzip -dc "$WORK/old/ours.vcf.gz" | grep -v '^##QuorvaneCommandLine') || { echo "VCF at -t $t differs from the previous binary's" >&2; exit 1; }
    cmp -s <(tbi_blocks "$WORK/ours.vcf.gz") <(tbi_blocks "$WORK/old/ours.vcf.gz") || { echo ".tbi at -t $t differs from the previous binary's" >&2; exit 1; }
    echo "-t $t: VCF and .tbi identical to the previous binary's"
  fi
  # The output never depends on the thread count.
  bgzip -dc "$WORK/ours.vcf.gz" | grep -v '^##QuorvaneCommandLine' >"$WORK/body.$t"
  cmp -s "$WORK/body.$t" "$WORK/body.$(set -- $THREADS; echo "$1")" || { echo "output at -t $t differs" >&2; exit 1; }
done
echo "written: $(grep -vc '^#' "$WORK/body.$t") records, identical at -t ${THREADS// /, } (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "== reference-confidence blocks"
"$ROOT/$BUILD/bench/bench_vcalgo" --benchmark_min_time=1 2>/dev/null | grep BM_
