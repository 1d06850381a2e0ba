#!/usr/bin/env bash
# Region texts against a reference whose contig names hold ':' (the HLA
# contigs of GRCh38): --interval, --shard and interval files name such a
# contig whole, "{name}" and "{name}:range" say where a name ends, a text
# that reads both ways is refused naming both readings, a start or end below
# 1 is refused quoting it, thousands separators are refused with the range
# as meant (only in a number written in groups of three), an interval that starts past its contig's end (after padding) is
# left out and a run left with none refused, and every --interval counts.
# Reads kept are counted against samtools, which reads regions the same way.
# At one and at eight threads.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init region_names "$D"
cd "$WORK" || exit 1

# Four contigs: "HLA-B*07:02:01:01" also reads as range 01 of
# "HLA-B*07:02:01". Reads of 50 bases, the reference's own, a different
# number per contig.
/usr/bin/python3 - <<'EOF'
import random
rnd = random.Random(7)
contigs = [("chrH", 3000, 10), ("HLA-A*01:01:01:01", 1200, 12), ("HLA-B*07:02:01", 1200, 14),
           ("HLA-B*07:02:01:01", 1200, 16)]
seqs = {}
with open("hla.fa", "w") as f:
    for name, n, _ in contigs:
        s = "".join(rnd.choice("ACGT") for _ in range(n))
        seqs[name] = s
        f.write(">%s\n" % name)
        for i in range(0, n, 60):
            f.write(s[i:i + 60] + "\n")
with open("hla.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n")
    for name, n, _ in contigs:
        f.write("@SQ\tSN:%s\tLN:%d\n" % (name, n))
    f.write("@RG\tID:rg1\tSM:S1\n")
    k = 0
    for name, n, reads in contigs:
        for i in range(reads):
            pos = 1 + i * (n - 60) // reads
            k += 1
            f.write("r%d\t0\t%s\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" %
                    (k, name, pos, seqs[name][pos - 1:pos + 49], "I" * 50))
EOF
samtools faidx hla.fa && samtools sort -o hla.bam hla.sam 2>/dev/null && samtools index hla.bam || {
  fail "fixture"
  finish
  exit
}
A='HLA-A*01:01:01:01' B='HLA-B*07:02:01' BB='HLA-B*07:02:01:01'
printf '%s\n' "$A" "{$B}:1-600" >hla.list

# count_of <samtools regions...>: reads samtools finds there.
count_of() { samtools view -c hla.bam "$@"; }

# kept <threads> <label> <want> <driver options...>: the run goes through
# and its BAM holds <want> reads.
kept() {
  local t=$1 label=$2 want=$3
  shift 3
  rm -f o.bam o.bam.bai
  CHECK_LABEL="-t $t $label" check_run "$t" 0 -r hla.fa -i hla.bam "$@" --algo ReadWriter o.bam -- || return
  local got
  got=$(samtools view -c o.bam 2>/dev/null)
  [ "$got" = "$want" ] || fail "-t $t $label: $got reads kept, not $want"
}

why="$BB is ambiguous: it names the contig $BB, and the range 01 of the contig $B; write {$BB} for the whole contig, or {$B}:01 for the range"
for t in 1 8; do
  kept $t "--interval A" "$(count_of "{$A}")" --interval "$A"
  kept $t "--interval A:range" "$(count_of "{$A}:100-400")" --interval "$A:100-400"
  kept $t "--interval {A}:range" "$(count_of "{$A}:100-400")" --interval "{$A}:100-400"
  kept $t "--interval {BB}" "$(count_of "{$BB}")" --interval "{$BB}"
  kept $t "--interval {B}:01" "$(count_of "{$B}:1-1")" --interval "{$B}:01"
  kept $t "--shard A" "$(count_of "{$A}")" --shard "$A"
  kept $t "--shard {BB},chrH" "$(($(count_of "{$BB}") + $(count_of chrH)))" --shard "{$BB},chrH"
  kept $t "interval file" "$(count_of "{$A}" "{$B}:1-600")" --interval hla.list
  # Every --interval counts, as one list (overlaps joined).
  kept $t "two --interval" "$(count_of chrH "{$A}")" --interval chrH --interval "$A"
  kept $t "three --interval" "$(count_of chrH:1-1500 "{$A}" "{$B}:1-600")" --interval chrH:1-1000 --interval chrH:900-1500 \
    --interval hla.list --interval "{$B}:1-600"
  # Both readings name a contig: refused, naming both.
  rm -f o.bam o.bam.bai
  check_run $t 1 -r hla.fa -i hla.bam --interval "$BB" --algo ReadWriter o.bam -- \
    "Failed to parse interval string $BB" "$why"
  check_run $t 1 -r hla.fa -i hla.bam --shard "chrH,$BB" --algo ReadWriter o.bam -- \
    "Failed to parse interval string $BB" "$why"
  printf '%s\n' chrH "$BB" >amb.list
  check_run $t 1 -r hla.fa -i hla.bam --interval amb.list --algo ReadWriter o.bam -- \
    "Failed to parse string $BB at line 2" "$why" "Failed to load intervals from file amb.list"
  # A start or end below 1 is quoted as typed, never as a wrapped number.
  for r in "chrH:-5-100|start -5" "chrH:5--5|end -5" "{$A}:-5-10|start -5" "chrH:0-100|start 0" "chrH:0|start 0" \
    "chrH:5-0|end 0" "chrH:1-0|end 0"; do
    check_run $t 1 -r hla.fa -i hla.bam --interval "${r%%|*}" --algo ReadWriter o.bam -- \
      "Failed to parse interval string ${r%%|*}" "its ${r#*|} is not a position from 1"
  done
  # Thousands separators: the pieces after the commas name no contig.
  sep="write positions without separators: chrH:1000-2000"
  for opt in --interval --shard; do
    check_run $t 1 -r hla.fa -i hla.bam $opt chrH:1,000-2,000 --algo ReadWriter o.bam -- \
      "Failed to parse interval string chrH:1,000-2,000" "$sep"
  done
  # Only a number written in groups of three has separators: any other
  # comma ends an item, and each item is judged alone.
  for r in "chrH:1000-2000,3000|3000" "chrH:1-1000,2,chrH:5000|2"; do
    check_run $t 1 -r hla.fa -i hla.bam --interval "${r%%|*}" --algo ReadWriter o.bam -- \
      "Error: Interval: Contig ${r#*|} is not present in reference"
    ! grep -q "without separators" "$CHECK_ERR" || fail "-t $t ${r%%|*}: $(cat "$CHECK_ERR")"
  done
  echo chrH:1,000-2,000 >sep.list
  check_run $t 1 -r hla.fa -i hla.bam --interval sep.list --algo ReadWriter o.bam -- \
    "Failed to parse string chrH:1,000-2,000 at line 1" "$sep" "Failed to load intervals from file sep.list"
  # An interval that starts past its contig's end (after padding) is left
  # out; with none left the run is refused. One that ends past it is clipped.
  past="starts past the end of chrH (length 3000): left out"
  for r in "chrH:3001|chrH:3001-3001|" "chrH:3500-4000|chrH:3500-4000|" "chrH:3101|chrH:3101-3101|--interval_padding 100"; do
    IFS='|' read -r iv shown extra <<<"$r"
    # shellcheck disable=SC2086
    check_run $t 1 -r hla.fa -i hla.bam --interval "$iv" $extra --algo ReadWriter o.bam -- \
      "Warning: --interval $iv: $shown $past" \
      "Error: --interval $iv: every interval starts past the end of its contig: none is left"
  done
  kept $t "past the end and {A}" "$(count_of "{$A}")" --interval chrH:3500-4000 --interval "{$A}"
  grep -qxF "Warning: --interval chrH:3500-4000,{$A}: chrH:3500-4000 $past" "$CHECK_ERR" ||
    fail "-t $t past the end and {A}: $(cat "$CHECK_ERR")"
  kept $t "padded back within" "$(count_of chrH:2601-3000)" --interval chrH:3001-3100 --interval_padding 400
  kept $t "end past the end" "$(count_of chrH:2601-3000)" --interval chrH:2601-3100
  grep -q "clipped there" "$CHECK_ERR" || fail "-t $t end past the end: $(cat "$CHECK_ERR")"
  rm -f o.bam o.bam.bai
  # A name the reference lacks is still cut at its last ':', and named.
  check_run $t 1 -r hla.fa -i hla.bam --interval 'HLA-C*01:02:1-5' --algo ReadWriter o.bam -- \
    "Error: Interval: Contig HLA-C*01:02 is not present in reference"
  [ ! -e o.bam ] || fail "-t $t: a refused run left o.bam"
done
finish
