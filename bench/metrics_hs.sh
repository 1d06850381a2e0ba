#!/usr/bin/env bash
# HsMetricAlgo beside its peers at 2 and 8 threads:
#   driver -t N -r ref.fa -i reads.bam --algo HsMetricAlgo --targets_list t.interval_list --baits_list b.interval_list hs.txt
#   PicardCommandLine CollectHsMetrics (same lists; single-threaded)       target ratio <= 0.2 at 8 threads
#   mosdepth -t N --by t.bed (coverage over the targets only)                target ratio <= 1.5 at 8 threads
# with about 20,000 generated targets of 120-400 bp (baits 60 bp wider)
# spread over the reference. Prints median wall times, ratios and peak RSS.
# usage: bench/metrics_hs.sh DRIVER DATA_DIR [REPEATS]
#   DATA_DIR from bench/gen-data.sh (ref.fa, ref.dict, reads.bam).
set -euo pipefail
D=${1:?driver}
DATA=${2:?data dir from bench/gen-data.sh}
N=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/qv_hs_bench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$HERE/lib.sh"
REF=$DATA/ref.fa
BAM=$DATA/reads.bam
[ -f "$REF.fai" ] || samtools faidx "$REF"
mosdepth_libhts

/usr/bin/python3 - "$REF.fai" "$WORK" <<'PY'
import random, sys
fai, work = sys.argv[1:3]
contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(fai)]
genome = sum(n for _, n in contigs)
rnd = random.Random(20000)
head = "@HD\tVN:1.6\tSO:coordinate\n" + "".join(f"@SQ\tSN:{c}\tLN:{n}\n" for c, n in contigs)
targets = []
for c, n in contigs:
    want = max(1, round(20000 * n / genome))
    step = n // want
    for i in range(want):
        b = i * step + rnd.randint(100, max(101, step - 500))
        e = b + rnd.randint(120, 400)
        if e + 30 < n:
            targets.append((c, b, e))
for name, pad in (("t", 0), ("b", 30)):
    with open(f"{work}/{name}.interval_list", "w") as f, open(f"{work}/{name}.bed", "w") as g:
        f.write(head)
        for i, (c, b, e) in enumerate(targets):
            f.write(f"{c}\t{b - pad + 1}\t{e + pad}\t+\t{name}{i}\n")
            g.write(f"{c}\t{b - pad}\t{e + pad}\n")
print(f"targets: {len(targets)}")
PY
echo "reads: $(samtools idxstats "$BAM" | awk '{s += $3 + $4} END {print s}')"
L="--targets_list $WORK/t.interval_list --baits_list $WORK/b.interval_list"
printf '%-8s %9s %9s %7s %9s %7s %8s %8s %8s\n' threads ours_s peer_s ratio mosdepth ratio ours_MB peer_MB mos_MB
for t in 2 8; do
  # shellcheck disable=SC2207
  res=($(round_robin "$N" \
    "$D -t $t -r $REF -i $BAM --algo HsMetricAlgo $L $WORK/hs.txt" \
    "PicardCommandLine CollectHsMetrics -R $REF -I $BAM -O $WORK/p.txt -BAIT_INTERVALS $WORK/b.interval_list -TARGET_INTERVALS $WORK/t.interval_list" \
    "mosdepth -t $t -n --by $WORK/t.bed $WORK/m $BAM"))
  printf '%-8s %9s %9s %7s %9s %7s %8d %8d %8d\n' "$t" "${res[0]}" "${res[3]}" \
    "$(awk -v a="${res[0]}" -v b="${res[3]}" 'BEGIN {printf "%.2f", a / b}')" "${res[6]}" \
    "$(awk -v a="${res[0]}" -v b="${res[6]}" 'BEGIN {printf "%.2f", a / b}')" \
    $((res[2] / 1024)) $((res[5] / 1024)) $((res[8] / 1024))
done
