#!/usr/bin/env bash
# The haplotype caller's recall where its read-threading assembly misses an
# allele four or more reads carry: variants inside tandem repeats (every k-mer
# size that short reads could span repeats a reference k-mer) and at low depth
# (read errors leave each k-mer of the allele with one read, and pruning takes
# it), both where only the reference comes out and where other haplotypes do
# (depth10b: the region gets other variants or error paths, and at two sites
# most carriers show the insertion as mismatches or soft clips). Reads of
# simulated samples around each site, cut to a few hundred bases and moved
# onto small contigs (tests/data/hap_caller/recall). At --call_conf 10, at
# -t 1 and -t 8, each site carried by four or more reads gets a record of
# QUAL >= 10 whose alleles, after bcftools norm, are the planted ones; the two
# thread counts write the same records.
set -u
DRV=${QV_DRIVER:?}
HERE=$(cd "$(dirname "$0")" && pwd)
DATA=${QV_SRC:-$HERE/../..}/tests/data/hap_caller/recall
. "$HERE/e2e_lib.sh"
e2e_init hap_recall "$DRV"
unset QUORVANE_TMPDIR dbgloc
W=$WORK

# reads | position | REF | ALT | reads with the allele / reads over it
SITES="indels15x|1001|GGT|G|3/10
indels15x|2701|T|TG|5/16
indels15x|4401|A|ATC|10/19
indels15x|6101|GA|G|3/7
repeats25x|7801|T|TA|11/27
repeats25x|9501|TA|T|10/19
repeats25x|9719|C|CA|11/24
repeats25x|11419|C|A|14/31
repeats25x|12025|C|A|17/32
depth10x|13725|CG|C|4/9
depth10x|15425|T|TG|4/4
depth10x|17125|T|G|5/6
depth10b|1001|T|C|4/9
depth10b|2702|T|TG|4/11
depth10b|4403|C|CCA|4/8"

for bam in indels15x repeats25x depth10x depth10b; do
  for t in 1 8; do
    out=$W/$bam.t$t.vcf.gz
    run "$bam.t$t" -t $t -r "$DATA/ref.fa" -i "$DATA/$bam.bam" --interval "$DATA/sites.bed" \
      --algo Zizudavovu --call_conf 10 "$out"
    [ $RC -eq 0 ] || { fail "$bam -t $t: rc=$RC $(tail -2 "$W/$bam.t$t.err")"; continue; }
    bcftools norm -f "$DATA/ref.fa" "$out" 2>/dev/null |
      bcftools query -f '%POS\t%REF\t%ALT\t%QUAL\n' >"$W/$bam.t$t.calls" || fail "$bam -t $t: bcftools norm"
  done
  cmp -s <(bcftools view -H "$W/$bam.t1.vcf.gz") <(bcftools view -H "$W/$bam.t8.vcf.gz") ||
    fail "$bam: -t 1 and -t 8 records differ"
done

while IFS='|' read -r bam pos ref alt carriers; do
  [ "${carriers%/*}" -ge 4 ] || continue
  for t in 1 8; do
    got=$(awk -F'\t' -v p="$pos" '$1 == p { print $2 ">" $3 " " $4 }' "$W/$bam.t$t.calls" 2>/dev/null)
    awk -F'\t' -v p="$pos" -v r="$ref" -v a="$alt" '$1 == p && $2 == r && $3 == a && $4 >= 10 { ok = 1 }
      END { exit !ok }' "$W/$bam.t$t.calls" 2>/dev/null ||
      fail "$bam -t $t: $pos $ref>$alt ($carriers reads) not called at QUAL >= 10; records there: ${got:-none}"
  done
done <<<"$SITES"

# The second assembly is kept to regions whose read-threading assembly gave
# the reference alone or left out an allele the reads carry: the deletion at
# 11845, between the two repeat SNPs, gets its haplotypes from the first and
# is not assembled twice; in depth10b exactly the three sites' regions are
# assembled again for their allele.
# verdict TRACE: "first second kept bad missing", where missing lists the
# alleles that sent a region with haplotypes to the second assembly.
verdict() {
  grep -a -o 'after \(local\|multi-kmer\) assembler, got [0-9]* haplotypes on [^ ]*\|^missing allele [^ ]* [^ ]*' "$1" | awk '
    $1 == "missing" { split($3, a, ":"); trigger = trigger " " a[2] ":" $4; why = r; next }
    { n = $(NF - 3); r = $NF }
    $2 == "local" { if (pending != "") bad = bad " " pending; pending = (n <= 1) ? r : ""; first++
                    if (n > 1) kept++; next }
    { if (r != pending && r != why) bad = bad " second:" r; pending = ""; why = ""; second++ }
    END { if (pending != "") bad = bad " " pending
          printf "%d %d %d %s|%s\n", first, second, kept, bad == "" ? "-" : bad, trigger }'
}
for bam in repeats25x depth10b; do
  dbgloc='*#4' run "trace.$bam" -t 1 -r "$DATA/ref.fa" -i "$DATA/$bam.bam" --interval "$DATA/sites.bed" \
    --algo Zizudavovu --call_conf 10 "$W/trace.$bam.vcf.gz"
  [ $RC -eq 0 ] || fail "traced run on $bam: rc=$RC"
  IFS='|' read -r counts missing <<<"$(verdict "$W/trace.$bam.err")"
  read -r first second kept bad <<<"$counts"
  [ "$bad" = "-" ] || fail "$bam: second assembly not run exactly for the reference-only regions and the missing alleles:$bad"
  case $bam in
    repeats25x)
      [ "$second" -ge 5 ] && [ "$kept" -ge 1 ] && [ -z "$missing" ] ||
        fail "$bam: traced regions $first, assembled twice $second (want >= 5), kept their first haplotypes $kept (want >= 1), missing alleles:${missing:- none} (want none)" ;;
    depth10b)
      [ "$missing" = " 1001:T>C 2702:T>TG 4403:C>CCA" ] ||
        fail "$bam: regions sent to the second assembly for an allele:${missing:- none} (want 1001:T>C 2702:T>TG 4403:C>CCA)" ;;
  esac
done
finish
