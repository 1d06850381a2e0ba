#!/usr/bin/env bash
# The pileup somatic caller end to end: usage and error messages (status 1,
# no output left), the seven outputs and their headers, depth tracks against
# an independent pysam count and samtools depth, identical outputs at any
# thread count and window size, and the merges of shard outputs and of
# partial VCF and text files. Inputs: tests/e2e/somatic_fixture.py.
set -u
DRV=${QV_DRIVER:?}
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init ravov "$DRV"
unset QUORVANE_TMPDIR
W=$WORK
F=$W/fx
mkdir -p "$F"
$PY "$HERE/somatic_fixture.py" "$F" >/dev/null || { fail "fixture"; finish; }
A=RAvov
ok() { [ $RC -eq 0 ] || fail "$1: status $RC: $(tail -3 "$W/$1.err")"; }
cd "$F" || exit 1
TN=(-r ref.fa -i tn.bam)
S=(--tumor_sample TUMOR --normal_sample NORMAL)
outs() { echo --call_stats_out "$1/cs.txt" --stdcov_out "$1/s.wig" --q20cov_out "$1/q.wig" --power_out "$1/p.wig" \
  --tumor_depth_out "$1/t.wig" --normal_depth_out "$1/n.wig" "$1/o.vcf.gz"; }
FILES="cs.txt s.wig q.wig p.wig t.wig n.wig o.vcf.gz"

# Usage: the rows with help text, in table order.
run help --help --algo $A
head -5 "$W/help.err" >"$W/help.top"
printf '%s\n' "Usage for $A:" "  driver -i input.bam -r reference.fasta [driver_options] \\" \
  "         --algo $A [algo_options] output.vcf[.gz]" "" "Options for $A:" | cmp -s - "$W/help.top" ||
  fail "usage lines: $(cat "$W/help.top")"
opts=$(sed -n "/^Options for $A:/,\$p" "$W/help.err" | grep -o -- '--[a-z0-9_]*' | paste -sd' ')
want="--dbsnp --normal_sample --tumor_sample --cosmic --pon --call_stats_out --stdcov_out --q20cov_out --power_out"
want="$want --tumor_depth_out --normal_depth_out --detect_pon --pon_sample --min_init_tumor_lod --min_tumor_lod"
want="$want --contamination_frac --min_cell_mutation_frac --min_normal_lod --min_strand_bias_lod"
want="$want --min_strand_bias_power --min_dbsnp_normal_lod --min_normal_allele_frac --min_tumor_allele_frac"
want="$want --min_base_qual --max_indel --max_read_clip_frac --max_mapq0_frac --min_pir_median --min_pir_mad"
want="$want --max_alt_mapq --max_normal_alt_cnt --max_normal_alt_qsum --max_normal_alt_frac --power_allele_frac"
[ "$opts" = "$want" ] || fail "options listed: $opts"

# Errors: status 1, the message on stderr, no output at -t 1 and -t 8.
E=$W/e
mkdir -p "$E"
NERR=0
err() {  # at -t 1 and -t 8 (under the sanitizers at one of them in turn)
  local name=$1 msg=$2
  shift 2
  NERR=$((NERR + 1))
  for t in $(case_threads $NERR 1 8); do
    rm -rf "$E"/*
    run "$name.$t" -t $t "$@"
    # Argument errors end with 1; failures of a started run with any other
    # non-zero status.
    if [ "${RUNERR:-}" ]; then [ $RC -ne 0 ]; else [ $RC -eq 1 ]; fi || fail "$name -t $t: status $RC"
    grep -qF -- "$msg" "$W/$name.$t.err" || fail "$name -t $t: no '$msg' in: $(tail -2 "$W/$name.$t.err")"
    [ -z "$(ls "$E")" ] || fail "$name -t $t: left $(ls "$E")"
  done
}
err unknown "$A: unknown option " "${TN[@]}" --algo $A "${S[@]}" --foo $(outs "$E")
err noout "$A: missing output file" "${TN[@]}" --algo $A "${S[@]}"
err extra "$A: extra argument after output" "${TN[@]}" --algo $A "${S[@]}" "$E/a.vcf.gz" "$E/b.vcf.gz"
err noref "$A: missing reference" -i tn.bam --algo $A "${S[@]}" $(outs "$E")
err nothing "$A: missing reference and bam input" --algo $A "${S[@]}" "$E/o.vcf.gz"
err nobam "$A: missing bam input" -r ref.fa --algo $A "${S[@]}" "$E/o.vcf.gz"
err tumorx "$A: tumor sample SM tag \"X\" is not present in the bam file" "${TN[@]}" --algo $A --tumor_sample X \
  --normal_sample NORMAL $(outs "$E")
err unused "$A: the input bam file has SM tags that are not being used" "${TN[@]}" --algo $A --tumor_sample TUMOR \
  $(outs "$E")
err ponmulti "$A: multiple tumor sample id" "${TN[@]}" --algo $A --detect_pon $(outs "$E")
err mergeref "$A: --merge must not have input reference or bam files" -r ref.fa --algo $A --merge "$E/m.vcf.gz" \
  p1.vcf.gz
err mergenone "$A: no partial files for merge" --algo $A --merge "$E/m.vcf.gz"
err badlod "$A: Invalid min_tumor_lod value abc" "${TN[@]}" --algo $A "${S[@]}" --min_tumor_lod abc $(outs "$E")
err badmapq "$A: Invalid max_alt_mapq value 300" "${TN[@]}" --algo $A "${S[@]}" --max_alt_mapq 300 $(outs "$E")
err badqsum "$A: Invalid max_normal_alt_qsum value -1" "${TN[@]}" --algo $A "${S[@]}" --max_normal_alt_qsum -1 \
  $(outs "$E")
# An output whose directory is missing is a set-up error.
err badopen "cannot write output $E/no_such_dir/cs.txt: its directory $E/no_such_dir: No such file or directory" \
  "${TN[@]}" --algo $A "${S[@]}" --call_stats_out "$E/no_such_dir/cs.txt" --power_out "$E/p.wig" "$E/o.vcf.gz"

# A full run at -t 8, -t 1 and with small windows: identical outputs.
for v in t8 t1 tp; do mkdir -p "$W/$v"; done
run t8 -t 8 "${TN[@]}" --algo $A "${S[@]}" $(outs "$W/t8")
ok t8
run t1 -t 1 "${TN[@]}" --algo $A "${S[@]}" $(outs "$W/t1")
ok t1
run tp -t 3 --traverse_param 20000/1000 "${TN[@]}" --algo $A "${S[@]}" $(outs "$W/tp")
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
for f in s q p t n; do
  head -1 "$O/$f.wig" | grep -qx 'track type=wiggle_0 name=SomaticCoverage' || fail "$f.wig track line"
  sed -n 2p "$O/$f.wig" | grep -qE '^fixedStep chrom=chr1 start=[0-9]+ step=1$' || fail "$f.wig first block"
done
grep -v '^[tf]' "$O/s.wig" "$O/q.wig" | grep -vE ':[01]$' | head -1 | grep -q . && fail "coverage values not 0/1"
grep -v '^[tf]' "$O/p.wig" | grep -vE '^(0\.[0-9]{6}|1\.000000)$' | head -1 | grep -q . && fail "power values"
grep -v '^[tf]' "$O/t.wig" "$O/n.wig" | grep -vE ':[0-9]+$' | head -1 | grep -q . && fail "depth values"
$PY "$HERE/ravov_check.py" layout "$O/s.wig" "$O/q.wig" "$O/p.wig" "$O/t.wig" "$O/n.wig" >/dev/null ||
  fail "wiggle layout"
$PY "$HERE/ravov_check.py" depth tn.bam ref.fa TUMOR "$O/t.wig" "$O/n.wig" >"$W/depth.txt" ||
  fail "depths against pysam"
# samtools depth of the tumor reads alone, overlaps counted once: agreement
# at 99% of the positions both report.
samtools view -b -r "$(samtools view -H tn.bam | awk '/^@RG/ && /SM:TUMOR/ {sub("ID:", "", $2); print $2}')" \
  tn.bam >"$W/tumor_only.bam" && samtools index "$W/tumor_only.bam"
samtools depth -a -Q 1 -q 5 -s "$W/tumor_only.bam" >"$W/sd.txt"
$PY - "$O/t.wig" "$W/sd.txt" <<'PY' || fail "t.wig against samtools depth"
import sys
ours, contig, pos = {}, None, 0
for line in open(sys.argv[1]).read().split("\n")[1:]:
    if not line:
        continue
    if line.startswith("fixedStep"):
        kv = dict(w.split("=") for w in line.split()[1:])
        contig, pos = kv["chrom"], int(kv["start"])
        continue
    ours[(contig, pos)] = int(line)
    pos += 1
both = same = 0
for line in open(sys.argv[2]):
    c, p, d = line.split()
    k = (c, int(p))
    if k in ours:
        both += 1
        same += ours[k] == int(d)
sys.exit(0 if both and same >= 0.99 * both else f"{same} of {both} agree")
PY

# The mate rules on a tiny fixture: disagreeing tumor mates add nothing,
# normal mates keep the non-reference base, a base over the mate's deletion
# adds nothing, and a read ends where its 40-base fragment ends.
mkdir -p "$W/pf"
$PY "$HERE/ravov_check.py" pairs "$W/pf" || fail "pairs fixture"
run pairs -r "$W/pf/pref.fa" -i "$W/pf/pairs.bam" --algo $A "${S[@]}" --tumor_depth_out "$W/pf/t.wig" \
  --normal_depth_out "$W/pf/n.wig" "$W/pf/o.vcf.gz"
ok pairs
for c in "40 1 1" "41 0 1" "130 1 0" "131 0 0" "240 1 0" "241 - -"; do
  set -- $c
  got="$($PY "$HERE/ravov_check.py" value "$W/pf/t.wig" chr1 $1) $($PY "$HERE/ravov_check.py" value "$W/pf/n.wig" chr1 $1)"
  [ "$got" = "$2 $3" ] || fail "mate rules at $1: tumor/normal $got, want $2 $3"
done
$PY "$HERE/ravov_check.py" depth "$W/pf/pairs.bam" "$W/pf/pref.fa" TUMOR "$W/pf/t.wig" "$W/pf/n.wig" >/dev/null ||
  fail "mate-rule depths against pysam"

# Headers.
[ "$(head -1 "$O/cs.txt")" = "##quorvan RAvov" ] || fail "call-statistics first line"
sed -n 2p "$O/cs.txt" | awk -F'\t' 'NF != 51 || $1 != "contig" || $51 != "judgement" {exit 1}' ||
  fail "call-statistics columns"
bcftools view "$O/o.vcf.gz" >/dev/null 2>"$W/bv.err" || fail "bcftools view"
grep -q "not defined" "$W/bv.err" && fail "undefined keys: $(head -1 "$W/bv.err")"
H=$(bgzip -dc "$O/o.vcf.gz" | grep '^#')
for l in '##FILTER=<ID=PASS,Description="Accept as a confident somatic mutation">' \
  '##FILTER=<ID=REJECT,Description="Rejected as a confident somatic mutation">' \
  '##FORMAT=<ID=SS,Number=1,Type=Integer,Description="Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-transcriptional modification,5=unknown">' \
  '##INFO=<ID=VT,Number=1,Type=String,Description="Variant type, can be SNP, INS or DEL">' \
  '##contig=<ID=chr1,length=150000,assembly=unknown>'; do
  grep -qxF "$l" <<<"$H" || fail "header lacks $l"
done
for id in AD BQ DP FA GQ GT PL; do grep -q "^##FORMAT=<ID=$id," <<<"$H" || fail "no FORMAT $id"; done
for id in DB MQ0 SOMATIC; do grep -q "^##INFO=<ID=$id," <<<"$H" || fail "no INFO $id"; done
grep -qE '^##QuorvaneCommandLine.RAvov=<ID=RAvov,Version="quorvane-genomics-201711.01",Date="[0-9T:Z-]+",CommandLine=".* --algo RAvov --tumor_sample TUMOR' <<<"$H" ||
  fail "command-line line"
grep -q "^##reference=file://ref.fa$" <<<"$H" || fail "reference line"
tail -1 <<<"$H" | awk -F'\t' '$10 != "TUMOR" || $11 != "NORMAL" {exit 1}' || fail "sample columns"
grep -q '^output file size: [1-9]' "$W/t8.err" "$W/t8.out" || fail "no output file size"
run more "${TN[@]}" --algo $A "${S[@]}" --more_info_in_vcf "$W/more.vcf.gz"
ok more
for id in fstar_tumor_lod triallelic_site seen_in_panel_of_normals; do
  bgzip -dc "$W/more.vcf.gz" | grep -q "^##FILTER=<ID=$id," || fail "more_info_in_vcf: no FILTER $id"
done

# Tumor only, and a panel-of-normals run that names its one sample: one
# sample column, and power without the normal factor.
mkdir -p "$W/to"
run tonly -r ref.fa -i tumor.bam --algo $A --tumor_sample TUMOR $(outs "$W/to")
ok tonly
bgzip -dc "$W/to/o.vcf.gz" | grep '^#CHROM' | awk -F'\t' 'NF != 10 || $10 != "TUMOR" {exit 1}' || fail "tumor-only columns"
$PY - "$W/to/p.wig" "$W/to/t.wig" <<'PY' || fail "tumor-only power is not the tumor power"
import sys
p = [l for l in open(sys.argv[1]) if l[0] not in "tf"]
t = [l for l in open(sys.argv[2]) if l[0] not in "tf"]
# Power depends on the tumor depth alone.
seen = {}
for a, b in zip(p, t):
    if seen.setdefault(b, a) != a:
        sys.exit(f"depth {b.strip()} has powers {seen[b].strip()} and {a.strip()}")
PY
run pon -r ref.fa -i tumor.bam --algo $A --detect_pon "$W/pon.vcf.gz"
ok pon
bgzip -dc "$W/pon.vcf.gz" | grep '^#CHROM' | awk -F'\t' 'NF != 10 || $10 != "TUMOR" {exit 1}' || fail "PON sample name"

# Shards, then the merges.
mkdir -p "$W/p1" "$W/p2" "$W/v1" "$W/v2"
run p1 "${TN[@]}" --shard chr1:1-75000 --algo $A "${S[@]}" $(outs "$W/p1")
ok p1
run p2 -t 8 "${TN[@]}" --shard chr1:75001-150000,chr2,chrX --algo $A "${S[@]}" $(outs "$W/p2")
ok p2
run mvcf --algo $A --merge "$W/m.vcf.gz" "$W/p1/o.vcf.gz" "$W/p2/o.vcf.gz"
ok mvcf
cmp -s <(bcftools view -H "$W/m.vcf.gz") <(bcftools view -H "$O/o.vcf.gz") || fail "VCF merge differs"
printf 'row%s\n' 1 2 3 >"$W/c3.txt"
sed -i '1i ##quorvan RAvov\nheader' "$W/c3.txt"
run mtxt --algo $A --merge --merge_txt "$W/m.txt" "$W/p1/cs.txt" "$W/p2/cs.txt" "$W/c3.txt"
ok mtxt
{ cat "$W/p1/cs.txt"; tail -n +3 "$W/p2/cs.txt"; printf 'row%s\n' 1 2 3; } | cmp -s - "$W/m.txt" ||
  fail "text merge"
# Coverage tracks of the parts join into the whole run's: the step line that
# opens the second part goes where the part continues the first.
for f in s p n; do
  run mw$f --algo $A --merge --merge_txt "$W/m.$f.wig" "$W/p1/$f.wig" "$W/p2/$f.wig"
  ok mw$f
  cmp -s "$W/m.$f.wig" "$O/$f.wig" || fail "$f.wig merge differs from the whole run's"
done
RUNERR=1 err mtxtbad "no_such.txt" --algo $A --merge --merge_txt "$E/m.txt" "$W/p1/cs.txt" no_such.txt
# Shards that continue each other share one header; verbose ones do not.
run v1 "${TN[@]}" --shard chr1:1-2000 --algo $A "${S[@]}" --stdcov_out "$W/v1/s.wig" "$W/v1/o.vcf.gz"
ok v1
run vv "${TN[@]}" --traverse_param 1000/100 --shard chr1:1-2000 --algo $A "${S[@]}" --verbose_wiggle_file \
  --stdcov_out "$W/v2/s.wig" "$W/v2/o.vcf.gz"
ok vv
n1=$(grep -c fixedStep "$W/v1/s.wig")
n2=$(grep -c fixedStep "$W/v2/s.wig")
[ "$n2" -gt "$n1" ] || fail "verbose wiggle: $n2 headers, plain $n1"
cmp -s <(grep -v fixedStep "$W/v1/s.wig") <(grep -v fixedStep "$W/v2/s.wig") || fail "verbose wiggle values"
# Verbose parts keep the step line before each value when joined.
for k in 1 2; do
  mkdir -p "$W/vp$k"
  run vp$k "${TN[@]}" --shard chr1:$((k * 1000 - 999))-$((k * 1000)) --algo $A "${S[@]}" --verbose_wiggle_file \
    --stdcov_out "$W/vp$k/s.wig" "$W/vp$k/o.vcf.gz"
  ok vp$k
done
run mvw --algo $A --merge --merge_txt "$W/mv.wig" "$W/vp1/s.wig" "$W/vp2/s.wig"
ok mvw
cmp -s "$W/mv.wig" "$W/v2/s.wig" || fail "verbose wiggle merge differs from the whole run's"
finish
