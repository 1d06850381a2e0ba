#!/usr/bin/env bash
# Applying a recalibration table while rewriting a BAM, beside the same
# rewrite without one, at 2 and 8 threads:
#   driver -t N -r ref.fa -i reads.bam --algo ReadWriter out.bam
#   driver -t N -r ref.fa -i reads.bam --read_filter QualCalFilter,table=t.txt,indel=false --algo ReadWriter out.bam
#   driver -t N -r ref.fa -i reads.bam -q t.txt --algo ReadWriter out.bam      (BI/BD added)
# Target: overhead <= 10% wall at 8 threads without BI/BD. Then the
# preparation of a table with 50 read groups (every group a copy of the
# counted one) at 1 and 8 threads, from the "ReadQualCal::delayed_init"
# profile line of a run over a tiny interval; target >= 4x faster at 8.
# usage: bench/qcal_apply.sh DRIVER DATA_DIR [REPEATS]
#   DATA_DIR from bench/gen-data.sh (ref.fa, reads.bam, truth.vcf.gz).
set -euo pipefail
D=${1:?driver}
DATA=${2:?data dir from bench/gen-data.sh}
N=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/qv_qcal_apply_bench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$HERE/lib.sh"
REF=$DATA/ref.fa
BAM=$DATA/reads.bam
K=()
[ -f "$DATA/truth.vcf.gz" ] && K=(-k "$DATA/truth.vcf.gz")

"$D" -t 8 -r "$REF" -i "$BAM" --algo QualCal "${K[@]}" "$WORK/t.txt" 2>/dev/null
echo "reads: $(samtools idxstats "$BAM" | awk '{s += $3 + $4} END {print s}')"
printf '%-8s %10s %14s %10s %12s %12s\n' threads plain_s no_bibd_s over_% bibd_s bibd_over_%
for t in 2 8; do
  # shellcheck disable=SC2207
  res=($(round_robin "$N" \
    "$D -t $t -r $REF -i $BAM --algo ReadWriter $WORK/a.bam" \
    "$D -t $t -r $REF -i $BAM --read_filter QualCalFilter,table=$WORK/t.txt,indel=false --algo ReadWriter $WORK/b.bam" \
    "$D -t $t -r $REF -i $BAM -q $WORK/t.txt --algo ReadWriter $WORK/c.bam"))
  printf '%-8s %10s %14s %10s %12s %12s\n' "$t" "${res[0]}" "${res[3]}" \
    "$(awk -v a="${res[3]}" -v b="${res[0]}" 'BEGIN {printf "%.1f", 100 * (a / b - 1)}')" "${res[6]}" \
    "$(awk -v a="${res[6]}" -v b="${res[0]}" 'BEGIN {printf "%.1f", 100 * (a / b - 1)}')"
done

# Fifty read groups: the first counted group's lines under 50 names.
/usr/bin/python3 - "$WORK/t.txt" "$WORK/t50.txt" <<'EOF'
import re, sys
lines = open(sys.argv[1]).read().split("\n")
out, i, first = [lines[0]], 1, None
while i < len(lines) and lines[i].startswith("#:"):
    m = re.match(r"(#:QUORVANE_QCAL_TABLE:\d+:)\d+(;?)", lines[i])
    title, head = lines[i + 1], lines[i + 2]
    j = i + 3
    while j < len(lines) and lines[j] != "":
        j += 1
    rows = lines[i + 3:j]
    if "RecalTable" in title:
        first = first or rows[0].split("\t")[0]
        mine = [r.split("\t", 1)[1] for r in rows if r.split("\t")[0] == first]
        rows = [f"g{g}\t{r}" for g in range(50) for r in mine]
    out += [m.group(1) + str(len(rows)) + m.group(2), title, head] + rows + [""]
    i = j + 1
open(sys.argv[2], "w").write("\n".join(out) + "\n")
EOF
samtools view -H "$BAM" | awk -v OFS='\t' '/^@RG/ && !d { for (g = 0; g < 50; g++) print "@RG", "ID:g" g, "SM:s", "PL:ILLUMINA"; d = 1 } { print }' >"$WORK/h.sam"
samtools reheader "$WORK/h.sam" "$BAM" >"$WORK/rg50.bam" && samtools index "$WORK/rg50.bam"
first=$(samtools view -H "$BAM" | awk -F'\t' '/^@SQ/ { sub("SN:", "", $2); print $2; exit }')
for t in 1 8; do
  best=
  for _ in $(seq "$N"); do
    s=$("$D" -t "$t" -r "$REF" -i "$WORK/rg50.bam" --interval "$first:1-1000" -q "$WORK/t50.txt" --algo ReadWriter \
      "$WORK/p.bam" 2>&1 | awk '/^ReadQualCal::delayed_init:/ { print $(NF - 1) }')
    best=$(printf '%s\n%s\n' "$best" "$s" | grep . | sort -g | head -1)
  done
  echo "prepare 50 read groups, $t threads: ${best}s"
done
