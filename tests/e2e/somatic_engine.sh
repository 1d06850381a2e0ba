#!/usr/bin/env bash
# The tumor-normal caller's engine end to end on the quick tumor-normal set:
# area-information rows against the planted truth (tests/e2e/
# somatic_area_check.py), identical for every thread count and chunk size,
# detection and region traces at planted and germline sites, and a run on a
# damaged input that leaves no output behind.
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/somatic/tn
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init somatic_engine "$DRV"
unset QUORVANE_TMPDIR
W=$WORK
[ -s "$Q/tn.bam" ] || { fail "no data set"; finish; }
A=DAzideduvedu
S=(--algo $A --tumor_sample TUMOR --normal_sample NORMAL)
SPAN=chr1:1-25000
TN=(-r "$Q/ref.fa" -i "$Q/tn.bam" --interval $SPAN)
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }

# A planted AF-0.5 SNV (P) and a germline heterozygous SNP (G) in the span.
read -r P G < <($PY - "$Q" <<'PY'
import sys, pysam
q = sys.argv[1]
p = next(r.pos for r in pysam.VariantFile(q + "/somatic.vcf.gz").fetch("chr1", 0, 25000)
         if r.info.get("AF") == 0.5 and "SPECIAL" not in r.info and len(r.ref) == 1 and len(r.alts[0]) == 1)
normal = pysam.AlignmentFile(q + "/normal.bam")
g = next(r.pos for r in pysam.VariantFile(q + "/germline.vcf.gz").fetch("chr1", 0, 25000)
         if len(r.ref) == 1 and len(r.alts[0]) == 1 and r.samples[0]["GT"][0] != r.samples[0]["GT"][1]
         and normal.count("chr1", r.pos - 1, r.pos) >= 10)
print(p, g)
PY
)
[ -n "$P" ] && [ -n "$G" ] || { fail "no P or G site"; finish; }

# Area rows: format, order, recall; the same bytes whatever the threads and
# the chunking of the likelihoods.
run t8 -t 8 "${TN[@]}" "${S[@]}" --area_info "$W/a8.txt" "$W/o8.vcf.gz"
ok t8
$PY "$HERE/somatic_area_check.py" "$Q" "$W/a8.txt" --region $SPAN --limits >"$W/check.out" 2>&1 ||
  fail "area rows: $(grep -E 'FAULT|Error' "$W/check.out" | head -5)"
grep -E '^(rows|germline)' "$W/check.out"
# Without the normal's veto at detection the germline sites become rows:
# what shows that the veto above is what kept them out.
run nv -t 8 "${TN[@]}" "${S[@]}" --ignore_normal_lod_loc 1 --area_info "$W/anv.txt" "$W/onv.vcf.gz"
ok nv
$PY "$HERE/somatic_area_check.py" "$Q" "$W/anv.txt" --region $SPAN --limits --no-veto >"$W/checknv.out" 2>&1 ||
  fail "no veto: $(grep -E 'FAULT|Error' "$W/checknv.out" | head -5)"
grep -E '^(rows|germline)' "$W/checknv.out" | sed 's/^/no veto: /'
[ "$(wc -l <"$W/a8.txt")" -gt 5 ] || fail "too few area rows"
bcftools view "$W/o8.vcf.gz" >/dev/null 2>&1 || fail "bcftools view"
for v in "t1:1:12800" "c64:8:64" "c0:3:0"; do
  IFS=: read -r n t c <<<"$v"
  run "$n" -t "$t" "${TN[@]}" "${S[@]}" --phmm_chunk_size "$c" --area_info "$W/a$n.txt" "$W/o$n.vcf.gz"
  ok "$n"
  cmp -s "$W/a8.txt" "$W/a$n.txt" || fail "area rows differ for $n"
done
run tp -t 8 "${TN[@]}" --traverse_param 5000 "${S[@]}" --area_info "$W/atp.txt" "$W/otp.vcf.gz"
ok tp
$PY "$HERE/somatic_area_check.py" "$Q" "$W/atp.txt" --region $SPAN >"$W/checktp.out" 2>&1 ||
  fail "small shards: $(grep -E 'FAULT|Error' "$W/checktp.out" | head -5)"
run tonly -t 8 -r "$Q/ref.fa" -i "$Q/tumor.bam" --interval $SPAN --algo $A --tumor_sample TUMOR \
  --area_info "$W/ato.txt" "$W/oto.vcf.gz"
ok tonly
$PY "$HERE/somatic_area_check.py" "$Q" "$W/ato.txt" --region $SPAN --tumor-only >"$W/checkto.out" 2>&1 ||
  fail "tumor only: $(grep -E 'FAULT|Error' "$W/checkto.out" | head -5)"

# Detection and region traces, each on a stretch around its site: what
# they print depends on the reads within a few hundred bases.
near() { local lo=$(($1 - 3000)); [ $lo -ge 1 ] || lo=1; echo "--interval chr1:$lo-$(($1 + 3000))"; }
# shellcheck disable=SC2207
TP=(-r "$Q/ref.fa" -i "$Q/tn.bam" $(near "$P")) TG=(-r "$Q/ref.fa" -i "$Q/tn.bam" $(near "$G"))
trace() {
  local name=$1 dbg=$2
  shift 2
  dbgloc=$dbg e2e_run "$name" "$@"
  ok "$name"
}
trace dP "chr1:$P-$P#64" -t 2 "${TP[@]}" "${S[@]}" "$W/d.vcf.gz"
for t in "At locus chr1:$P tumorRefCnt=" "At locus chr1:$P normalRefCnt=" "Locus chr1:$P is active after check normal."; do
  grep -qF "$t" "$W/dP.err" || fail "no '$t'"
done
trace dG "chr1:$G-$G#64" -t 2 "${TG[@]}" "${S[@]}" "$W/d.vcf.gz"
grep -q "is active" "$W/dG.err" && fail "germline site $G active"
grep -qF "At locus chr1:$G normalRefCnt=" "$W/dG.err" || fail "germline site $G not traced"
trace dGi "chr1:$G-$G#64" -t 2 "${TG[@]}" "${S[@]}" --ignore_normal_lod_loc 1 "$W/d.vcf.gz"
grep -qF "Locus chr1:$G is active" "$W/dGi.err" || fail "ignore_normal_lod_loc: $G not active"
trace dT "chr1:$P-$P#64" -t 2 -r "$Q/ref.fa" -i "$Q/tumor.bam" $(near "$P") --algo $A --tumor_sample TUMOR "$W/d.vcf.gz"
grep -qF "Locus chr1:$P is active without normal." "$W/dT.err" || fail "tumor only: not active without normal"
trace d128 "chr1:$P-$P#192" -t 2 "${TP[@]}" "${S[@]}" "$W/d.vcf.gz"
[ "$(grep -c '^lociCalcSingleRead1 ' "$W/d128.err")" -gt 30 ] || fail "no per-base trace lines"

# Region traces.
trace r4 "chr1:$P#4" -t 2 "${TP[@]}" "${S[@]}" "$W/d.vcf.gz"
grep -q "^extened active region chr1:" "$W/r4.err" || fail "no extended region line"
n=$(grep -o 'after hc assembler, got [0-9]* haplotypes' "$W/r4.err" | head -1 | grep -o '[0-9]*')
[ "${n:-0}" -ge 2 ] || fail "haplotypes at $P: ${n:-none}"
for m in "2:t:f" "0:f:t"; do
  IFS=: read -r mode fg hc <<<"$m"
  trace "m$mode" "chr1:$P#4" -t 2 "${TP[@]}" "${S[@]}" --assemble_mode "$mode" "$W/d.vcf.gz"
  grep -q "doFeatureAssemble=$fg doHCAssemble=$hc" "$W/m$mode.err" || fail "assemble_mode $mode"
done
DEEP=(-r "$Q/ref.fa" -i "$Q/deep_tn.bam" --interval chr1:100800-101030)
trace deep "chr1:100800-101030#4" -t 4 "${DEEP[@]}" "${S[@]}" --resample_depth 1000 "$W/d.vcf.gz"
grep -q "doFeatureAssemble=t doHCAssemble=f" "$W/deep.err" || fail "deep region: no feature assembly"
trace c8 "chr1:$P#8" -t 4 "${TP[@]}" "${S[@]}" --phmm_chunk_size 64 "$W/d.vcf.gz"
grep -q "^+chr1:[0-9]*-[0-9]* R[0-9]*xH[0-9]*$" "$W/c8.err" || fail "no matrix line"
# Several regions may be traced, on several threads: their lines come in any
# order, so the largest split counts, not the first line printed.
k=$(grep -o '^CHUNK chr1:.* split into [0-9]* chunks' "$W/c8.err" | grep -o '[0-9]* chunks' | cut -d' ' -f1 | sort -n | tail -1)
[ "${k:-0}" -gt 1 ] || fail "chunks: ${k:-none}"
trace r16 "chr1:$P#16" -t 2 "${TP[@]}" "${S[@]}" "$W/d.vcf.gz"
grep -qP '^REF\t[0-9]+\t[0-9]+\t[0-9]+M\t[ACGT]+$' "$W/r16.err" || fail "no REF line"
grep -qP '^HAP\t[0-9]+\t[0-9]+\t[0-9MID]+\t[ACGT]+$' "$W/r16.err" || fail "no HAP line"
grep -qP '^R[0-9]+ \S+\t[0-9]+\t[0-9]+\t[0-9MIDS]+\t[TN]$' "$W/r16.err" || fail "no realigned read line"
# Every CIGAR invariant holds over the whole span.
trace rall "*#16" -t 8 "${TN[@]}" "${S[@]}" "$W/d.vcf.gz"

# A damaged input fails at any thread count and leaves no VCF, index or
# area file, nor a shard's temporary area file.
head -c 2000000 "$Q/tn.bam" >"$W/cut.bam"
samtools index "$W/cut.bam" 2>/dev/null || cp "$Q/tn.bam.bai" "$W/cut.bam.bai"
mkdir -p "$W/out"
for t in 1 8; do
  run "cut$t" -t $t -r "$Q/ref.fa" -i "$W/cut.bam" "${S[@]}" --area_info "$W/out/a.txt" "$W/out/o.vcf.gz"
  [ $RC -ne 0 ] || fail "damaged BAM -t $t: status 0"
  grep -q "cut.bam" "$W/cut$t.err" || fail "damaged BAM -t $t: no file named: $(tail -1 "$W/cut$t.err")"
  [ -z "$(ls -A "$W/out")" ] || fail "damaged BAM -t $t left: $(ls "$W/out" | paste -sd' ')"
done

finish
