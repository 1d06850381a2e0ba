#!/usr/bin/env bash
# A heterozygous 40-base insertion at 20x per haplotype whose reads all but
# one show only as soft clips: each assembler of the probe (read-threading,
# multi-k-mer, feature graph) yields it as the planted record, with the
# clips kept and with the callers' default clipping.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_init asmclip "$QV_DRIVER_TEST"
HERE=$(dirname "$0")
/usr/bin/python3 "$HERE/asm_clipped_ins_fixture.py" "$WORK" || { fail "fixture"; finish; }
want=$(cat "$WORK/truth.txt")
[ "$(samtools view "$WORK/reads.bam" | awk '$6 ~ /S/' | wc -l)" -ge 20 ] || fail "fixture: too few clipped reads"
for a in rt mk fg; do
  for cf in 0 2; do
    run "$a$cf" -t 2 -r "$WORK/ref.fa" -i "$WORK/reads.bam" --algo TestAssemble --assembler "$a" --clip_flags $cf \
      --events "$WORK/$a$cf.vcf.gz" "$WORK/$a$cf.txt"
    [ $RC -eq 0 ] || { fail "$a --clip_flags $cf: rc=$RC $(tail -2 "$WORK/$a$cf.err")"; continue; }
    got=$(bcftools norm -f "$WORK/ref.fa" "$WORK/$a$cf.vcf.gz" 2>/dev/null | bcftools query -f '%CHROM %POS %REF %ALT\n' |
      awk 'length($4) - length($3) == 40')
    [ "$got" = "$want" ] || fail "$a --clip_flags $cf: insertion '$got', want '$want'"
  done
done
finish
