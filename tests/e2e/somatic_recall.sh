#!/usr/bin/env bash
# The tumor-normal callers' recall where the read-threading assembly misses an
# allele the tumor's reads carry: inside a tandem repeat, where its region gets
# nothing but the reference (every k-mer size the reads could span repeats a
# reference k-mer), and where its wider region gets another haplotype (a
# deletion both samples carry) that leaves the SNV out. The tumor is the 25x
# repeat sample of tests/data/hap_caller/recall, the normal the same reads
# under other names with the SNVs at 11419 (14 of 31 reads) and 12025 (17 of
# 32) turned back to the reference base. DAzideduvedu and the combined
# caller's SNV/indel detector pass both at -t 1 and -t 8, with the same
# records at both.
set -u
DRV=${QV_DRIVER:?}
HERE=$(cd "$(dirname "$0")" && pwd)
DATA=${QV_SRC:-$HERE/../..}/tests/data/hap_caller/recall
. "$HERE/e2e_lib.sh"
e2e_init somatic_recall "$DRV"
unset QUORVANE_TMPDIR dbgloc
W=$WORK

/usr/bin/python3 - "$DATA/repeats25x.bam" "$W/tumor.bam" "$W/normal.bam" <<'PY' || { fail "making the pair"; finish; }
import sys
import pysam
src, out_t, out_n = sys.argv[1:4]
sites = (11418, 12024)  # 0-based positions of the C>A SNVs
inp = pysam.AlignmentFile(src)
def header(rg, sm):
    h = inp.header.to_dict()
    h["RG"] = [{"ID": rg, "SM": sm, "LB": "l" + rg, "PL": "ILLUMINA"}]
    h.pop("PG", None)
    return h
tumor = pysam.AlignmentFile(out_t, "wb", header=header("t", "TUMOR"))
normal = pysam.AlignmentFile(out_n, "wb", header=header("n", "NORMAL"))
for r in inp:
    t = pysam.AlignedSegment.fromstring(r.to_string(), tumor.header)
    t.set_tag("RG", "t")
    tumor.write(t)
    n = pysam.AlignedSegment.fromstring(r.to_string(), normal.header)
    n.set_tag("RG", "n")
    n.query_name = "n." + r.query_name
    seq, quals = list(n.query_sequence), n.query_qualities
    for q, p in n.get_aligned_pairs(matches_only=True):
        if p in sites and seq[q] == "A":
            seq[q] = "C"
    n.query_sequence = "".join(seq)
    n.query_qualities = quals
    normal.write(n)
tumor.close()
normal.close()
PY
samtools index "$W/tumor.bam" && samtools index "$W/normal.bam" || fail "indexing the pair"
# The fixture itself: the tumor carries the allele, the normal does not.
alts() { samtools mpileup -Q0 -q0 -r "c1:$2-$2" -f "$DATA/ref.fa" "$1" 2>/dev/null | cut -f5 | tr -cd 'Aa' | wc -c; }
for pos in 11419 12025; do
  [ "$(alts "$W/tumor.bam" $pos)" -ge 10 ] && [ "$(alts "$W/normal.bam" $pos)" -eq 0 ] || fail "the pair does not differ at $pos"
done

SM="--tumor_sample TUMOR --normal_sample NORMAL"
for caller in "dz|--algo DAzideduvedu $SM" "pw|--algo Pelwick $SM --disable_detector sv"; do
  name=${caller%%|*}
  for t in 1 8; do
    out=$W/$name.t$t.vcf.gz
    # shellcheck disable=SC2086
    run "$name.t$t" -t $t -r "$DATA/ref.fa" -i "$W/tumor.bam" -i "$W/normal.bam" ${caller#*|} "$out"
    [ $RC -eq 0 ] || { fail "$name -t $t: rc=$RC $(tail -2 "$W/$name.t$t.err")"; continue; }
    got=$(bcftools query -f '%POS %REF>%ALT %FILTER\n' "$out" 2>/dev/null | paste -sd';')
    for pos in 11419 12025; do
      bcftools query -i "POS == $pos && REF == \"C\" && ALT == \"A\" && FILTER == \"PASS\"" -f '%POS\n' "$out" |
        grep -qx $pos || fail "$name -t $t: $pos C>A not passed; records: ${got:-none}"
    done
  done
  cmp -s <(bcftools view -H "$W/$name.t1.vcf.gz" 2>/dev/null) <(bcftools view -H "$W/$name.t8.vcf.gz" 2>/dev/null) ||
    fail "$name: -t 1 and -t 8 records differ"
done
finish
