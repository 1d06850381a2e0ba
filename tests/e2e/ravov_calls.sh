#!/usr/bin/env bash
# The pileup somatic caller's calls on the quick tumor-normal set: records
# and call-statistics rows that agree with each other, allele depths against
# an independent pysam count, identical outputs at any thread count and
# window size, the special planted sites (triallelic, panel of normals),
# the output switches, and the accuracy floors against the planted truth.
set -u
DRV=${QV_DRIVER:?}
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
. "$HERE/e2e_lib.sh"
e2e_init ravov_calls "$DRV"
unset QUORVANE_TMPDIR
Q=${QV_TESTDATA:?}/somatic/tn
[ -r "$Q/tn.bam" ] || { echo "no tumor-normal quick set in $Q" >&2; exit 1; }
W=$WORK
A=RAvov
ok() { [ $RC -eq 0 ] || fail "$1: status $RC: $(tail -3 "$W/$1.err")"; }
IN=(-r "$Q/ref.fa" -i "$Q/tn.bam")
S=(--tumor_sample TUMOR --normal_sample NORMAL)
KNOWN=(-d "$Q/dbsnp.vcf.gz" --cosmic "$Q/cosmic.vcf.gz" --pon "$Q/pon.vcf.gz")
outs() { echo --call_stats_out "$1/cs.txt" --stdcov_out "$1/s.wig" --q20cov_out "$1/q.wig" --power_out "$1/p.wig" \
  --tumor_depth_out "$1/t.wig" --normal_depth_out "$1/n.wig" "$1/o.vcf.gz"; }
FILES="cs.txt s.wig q.wig p.wig t.wig n.wig o.vcf.gz"

# Identity across thread counts and window sizes.
for v in t8 t1 tp; do mkdir -p "$W/$v"; done
run t8 -t 8 "${IN[@]}" --algo $A "${S[@]}" "${KNOWN[@]}" $(outs "$W/t8")
ok t8
run t1 -t 1 "${IN[@]}" --algo $A "${S[@]}" "${KNOWN[@]}" $(outs "$W/t1")
ok t1
run tp -t 3 --traverse_param 20000/1000 "${IN[@]}" --algo $A "${S[@]}" "${KNOWN[@]}" $(outs "$W/tp")
ok tp
for v in t1 tp; do
  for f in $FILES; do
    if [ "$f" = o.vcf.gz ]; then
      cmp -s <(bgzip -dc "$W/t8/$f" | grep -v '^##QuorvaneCommandLine') \
        <(bgzip -dc "$W/$v/$f" | grep -v '^##QuorvaneCommandLine') || fail "$v: $f differs from -t 8"
    else
      cmp -s "$W/t8/$f" "$W/$v/$f" || fail "$v: $f differs from -t 8"
    fi
  done
done
O=$W/t8
[ "$(bcftools view -H "$O/o.vcf.gz" | wc -l)" -gt 20 ] || fail "too few records"

# Rows and records agree: 51 fields, KEEP exactly without reasons, one row per
# record at its position and base, PASS exactly for KEEP; PASS records carry
# SOMATIC, VT=SNP and SS 2/0, REJECT records none of them.
$PY - "$O/cs.txt" <(bcftools view -H "$O/o.vcf.gz") <<'PY' || fail "rows and records"
import sys
rows = {}
for i, line in enumerate(open(sys.argv[1])):
    f = line.rstrip("\n").split("\t")
    if i < 2:
        continue
    if len(f) != 51:
        sys.exit(f"row {i + 1} has {len(f)} fields")
    if (f[50] == "KEEP") != (f[49] == ""):
        sys.exit(f"row {i + 1}: judgement {f[50]} with reasons '{f[49]}'")
    rows[(f[0], f[1], f[3], f[4])] = f
n = 0
for line in open(sys.argv[2]):
    c = line.rstrip("\n").split("\t")
    key = (c[0], c[1], c[3], c[4])
    if key not in rows:
        sys.exit(f"record {key} has no row")
    keep = rows[key][50] == "KEEP"
    if (c[6] == "PASS") != keep or c[6] not in ("PASS", "REJECT"):
        sys.exit(f"record {key}: FILTER {c[6]}, row {rows[key][50]}")
    info = c[7].split(";")
    fmt = c[8].split(":")
    tum = dict(zip(fmt, c[9].split(":")))
    nor = dict(zip(fmt, c[10].split(":")))
    somatic = "SOMATIC" in info and "VT=SNP" in info and tum.get("SS") == "2" and nor.get("SS") == "0"
    bare = "SOMATIC" not in info and not any(x.startswith("VT=") for x in info) and "SS" not in fmt
    if (keep and not somatic) or (not keep and not bare):
        sys.exit(f"record {key}: FILTER {c[6]} with INFO {c[7]} FORMAT {c[8]}")
    if ("BQ" in tum) != (tum["AD"].split(",")[1] != "0"):
        sys.exit(f"record {key}: tumor BQ and alt count disagree")
    n += 1
print(n, "records")
PY

# Allele depths against an independent count.
$PY "$HERE/ravov_check.py" ad "$Q/tn.bam" "$Q/ref.fa" "$O/o.vcf.gz" TUMOR NORMAL >/dev/null ||
  fail "allele depths against pysam"

# The special sites: the triallelic site reports its better alternate with
# "triallelic_site"; the panel-of-normals site (AC=2,3) counts 5.
tri=$(bcftools view -H -i 'INFO/SPECIAL="TRI"' "$Q/somatic.vcf.gz" | cut -f2 | sort -u | head -1)
awk -F'\t' -v p="$tri" '$2 == p && $50 ~ /triallelic_site/' "$O/cs.txt" | grep -q . || fail "triallelic site $tri"
pon=$(bcftools view -H -i 'INFO/SPECIAL="PON"' "$Q/somatic.vcf.gz" | cut -f2 | head -1)
awk -F'\t' -v p="$pon" '$2 == p && $50 ~ /seen_in_panel_of_normals/ && $49 == 5' "$O/cs.txt" | grep -q . ||
  fail "panel-of-normals site $pon: $(awk -F'\t' -v p="$pon" '$2 == p' "$O/cs.txt" | cut -f49-51)"

# Germline heterozygous sites with normal depth of at least 10 that reach
# the output are rejected on the normal.
bcftools view -H -g het "$Q/germline.vcf.gz" | cut -f1,2 | sort -u >"$W/het.tsv"
awk -F'\t' 'NR == FNR { h[$1 ":" $2] = 1; next }
  FNR > 2 && ($1 ":" $2) in h && $38 + $39 >= 10 && $50 !~ /(normal_lod|alt_allele_in_normal)/ { print; bad = 1 }
  END { exit bad }' "$W/het.tsv" "$O/cs.txt" >"$W/germ.bad" || fail "germline sites kept: $(head -2 "$W/germ.bad")"

# Accuracy floors against the planted truth.
bash "$SRC/scripts/somatic-accuracy.sh" "$Q/ref.fa" "$Q/somatic.vcf.gz" "$O/o.vcf.gz" "$Q/callable.bed" TUMOR \
  "$Q/germline.vcf.gz" "$Q/normal.bam" >"$W/acc.txt" 2>"$W/acc.err" || fail "accuracy script: $(tail -2 "$W/acc.err")"
awk -F'\t' '$1 == "SNP" && $2 == "all" { found = 1; if ($7 < 0.85 || $6 < 0.95) exit 1 } END { exit !found }' \
  "$W/acc.txt" || fail "SNV accuracy: $(grep -P '^SNP\tall' "$W/acc.txt")"
grep -q '^germline_leaks 0 of [1-9]' "$W/acc.txt" || fail "germline leaks: $(tail -1 "$W/acc.txt")"

# Output switches.
run pass "${IN[@]}" --algo $A "${S[@]}" "${KNOWN[@]}" --out_only_pass "$W/pass.vcf.gz"
ok pass
[ "$(bcftools view -H "$W/pass.vcf.gz" | cut -f1-7)" = "$(bcftools view -H -f PASS "$O/o.vcf.gz" | cut -f1-7)" ] ||
  fail "out_only_pass records"
run all "${IN[@]}" --algo $A "${S[@]}" "${KNOWN[@]}" --out_all_allele --call_stats_out "$W/all.txt" "$W/all.vcf.gz"
ok all
[ "$(bcftools view -H "$W/all.vcf.gz" | wc -l)" -eq 0 ] || fail "out_all_allele wrote records"
grep -q triallelic_site "$W/all.txt" && fail "out_all_allele set triallelic_site"
[ "$(tail -n +3 "$W/all.txt" | wc -l)" -gt "$(tail -n +3 "$O/cs.txt" | wc -l)" ] || fail "out_all_allele rows"
run more "${IN[@]}" --algo $A "${S[@]}" "${KNOWN[@]}" --more_info_in_vcf --call_stats_out "$W/more.txt" \
  "$W/more.vcf.gz"
ok more
# FILTER names the reasons; QUAL is -10 log10 p of the two LOD margins.
$PY - "$W/more.txt" <(bcftools view -H "$W/more.vcf.gz") <<'PY' || fail "more_info_in_vcf records"
import math, sys
rows = {}
for i, line in enumerate(open(sys.argv[1])):
    if i >= 2:
        f = line.rstrip("\n").split("\t")
        rows[(f[0], f[1])] = f
for line in open(sys.argv[2]):
    c = line.rstrip("\n").split("\t")
    f = rows[(c[0], c[1])]
    want = f[49].replace(",", ";") or "PASS"
    if c[6] != want:
        sys.exit(f"{c[0]}:{c[1]} FILTER {c[6]}, reasons {want}")
    info = dict(x.split("=") for x in c[7].split(";") if "=" in x)
    if abs(float(info["TLOD"]) - float(f[18])) > 0.006 or abs(float(info["NLOD"]) - float(f[34])) > 0.006:
        sys.exit(f"{c[0]}:{c[1]} TLOD/NLOD {info}")
    a = float(f[18]) - 6.3
    b = float(f[34]) - (5.5 if f[8].startswith("DBSNP") else 2.2)
    x, y = 10 ** -a, 10 ** -b
    want_q = -10 * math.log10((x + y) / (1 + x + y))
    if abs(float(c[5]) - want_q) > 0.01 + 0.005:
        sys.exit(f"{c[0]}:{c[1]} QUAL {c[5]}, want {want_q:.4f}")
    for key in ("RLOWBQ", "RMAPQ0", "RSC"):
        if key not in c[8].split(":"):
            sys.exit(f"{c[0]}:{c[1]} no {key}")
PY
# Without a normal: "none" as its name, one sample column, and the power is
# the tumor power alone.
run tonly -r "$Q/ref.fa" -i "$Q/tumor.bam" --algo $A --tumor_sample TUMOR --call_stats_out "$W/to.txt" "$W/to.vcf.gz"
ok tonly
[ "$(tail -n +3 "$W/to.txt" | wc -l)" -gt 0 ] || fail "tumor-only run wrote no rows"
tail -n +3 "$W/to.txt" | awk -F'\t' '$7 != "none" || $11 != $12 || $50 ~ /normal_lod|germline_risk/' |
  grep -q . && fail "tumor-only rows: $(tail -n +3 "$W/to.txt" | head -1 | cut -f7,11,12,50)"
bcftools view -H "$W/to.vcf.gz" | awk -F'\t' 'NF != 10' | grep -q . && fail "tumor-only records have a normal column"
run pon -r "$Q/ref.fa" -i "$Q/tumor.bam" --algo $A --detect_pon --pon_sample TUMOR --call_stats_out "$W/pon.txt" \
  "$W/pon.vcf.gz"
ok pon
[ "$(tail -n +3 "$W/pon.txt" | wc -l)" -gt 0 ] || fail "panel run wrote no rows"
# Only the tumor LOD is judged; the candidate choice still marks a
# triallelic site.
tail -n +3 "$W/pon.txt" | cut -f50 | tr ',' '\n' | grep -vxE 'fstar_tumor_lod|triallelic_site|' | grep -q . &&
  fail "panel run: reasons other than fstar_tumor_lod"
finish
