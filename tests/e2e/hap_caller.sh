#!/usr/bin/env bash
# The haplotype caller's front half end to end: usage, option and set-up
# errors, the VCF header per emit mode, merge of sharded outputs, and the
# active regions and assembled haplotypes seen through the "dbgloc" traces,
# checked against the planted truth of the quick calling set
# (tests/e2e/hap_trace_check.py parses the traces).
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/calling-quick
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
CHECK="$PY $HERE/hap_trace_check.py"
. "$HERE/e2e_lib.sh"
e2e_init hap_caller "$DRV"
unset QUORVANE_TMPDIR dbgloc
W=$WORK
A=Zizudavovu
R=(-r "$Q/ref.fa")
I=(-i "$Q/s1.bam")
# Runs whose checks look at a header, a trace or a few records: the
# sanitizer build gives them a window of the genome instead of all of it.
HDRWIN=() TRACEWIN=() DBWIN=()
if ! full_form; then
  HDRWIN=(--interval chr2:1-20000) TRACEWIN=(--interval chr1:90001-115000) DBWIN=(--interval chr1:1-100000)
fi
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }
hdr() { bcftools view -h "$1" 2>/dev/null; }

# Usage: the fixed lines, then the visible options in table order.
run help --help --algo $A
printf '%s\n' "Usage for $A:" "  driver -i input.bam -r reference.fasta [driver_options] \\" \
  "         --algo $A [algo_options] output.vcf[.gz]" "" "Options for $A:" |
  cmp -s - <(head -5 "$W/help.err") || fail "usage lines: $(head -5 "$W/help.err")"
opts=$(sed -n "/^Options for $A:/,\$p" "$W/help.err" | grep -o -- '--[a-z_]*' | paste -sd' ')
[ "$opts" = "--annotation --dbsnp --call_conf --emit_conf --emit_mode --given --gq_bands --min_base_qual --pcr_indel_model --phasing --ploidy --prune_factor --trim_soft_clip" ] ||
  fail "options listed: $opts"

# Errors: status 1, the message, no output, at one and at eight threads
# (under the sanitizers at one of them in turn).
O=$W/e.vcf.gz
zcat "$Q/given.vcf.gz" | sed 's/^##contig=<ID=chr1,length=225000>/##contig=<ID=chr1,length=225001>/' |
  bgzip >"$W/bad.vcf.gz" && tabix -p vcf "$W/bad.vcf.gz"
zcat "$Q/given.vcf.gz" | sed 's/^##contig=<ID=chr2,/##contig=<ID=chrZ,length=5>\n&/' |
  bgzip >"$W/extra.vcf.gz" && tabix -p vcf "$W/extra.vcf.gz"
NERR=0
err() {
  local name=$1 msg=$2 t
  shift 2
  NERR=$((NERR + 1))
  for t in $(case_threads $NERR 1 8); do
    rm -f "$O"
    run "$name$t" -t $t "$@"
    [ $RC -eq 1 ] || fail "$name -t $t: status $RC"
    grep -qF -- "$msg" "$W/$name$t.err" || fail "$name -t $t: no '$msg' in: $(tail -2 "$W/$name$t.err")"
    [ ! -e "$O" ] || fail "$name -t $t: left an output"
  done
}
while IFS='|' read -r name msg args; do
  # shellcheck disable=SC2086
  eval "set -- $args"
  err "$name" "$A: $msg" "${R[@]}" "${I[@]}" --algo $A "$@" "$O"
done <<EOF
mbq256|invalid min_base_qual 256|--min_base_qual 256
mbqneg|invalid min_base_qual -1|--min_base_qual -1
mmq|invalid min_map_qual 300|--min_map_qual 300
fgmbq|invalid fg_min_base_qual 999|--fg_min_base_qual 999
emit|unknown emit mode foo|--emit_mode foo
pcr|invalid PCR indel model x|--pcr_indel_model x
ploidy|invalid ploidy 0|--ploidy 0
maxalt|invalid max_alt_alleles -1|--max_alt_alleles -1
gq|invalid GQ bands x|--gq_bands x
kmer|kmer size list 15x|--kmer_sizes 15x
kmerempty|kmer size list |--kmer_sizes ''
kmergap|kmer size list 10,,25|--kmer_sizes 10,,25
amode|invalid assemble_mode 5|--assemble_mode 5
regsize|invalid max_region_size 0|--max_region_size 0
rlen|invalid resample_read_len 0|--resample_read_len 0
phmmfmt|invalid phmm_param format a=1,b|--phmm_param a=1,b
phmmset|invalid phmm_param settings mapQualCap=300|--phmm_param mapQualCap=300
gvcfgiven|cannot specify a given vcf in gvcf emit mode|--emit_mode gvcf --given $W/missing.vcf.gz
phasing|phasing is only support for diploid samples|--emit_mode GVCF --ploidy 3 --phasing 1
badvcf|contigs in vcf $W/bad.vcf.gz are not compatible with the reference|--given $W/bad.vcf.gz
unknown|unknown option|--foo
EOF
err noout "$A: missing output file" "${R[@]}" "${I[@]}" --algo $A
err twoout "$A: extra argument after output" "${R[@]}" "${I[@]}" --algo $A "$O" "$W/f.vcf.gz"
err noref "$A: missing reference" "${I[@]}" --algo $A "$O"
err neither "$A: missing reference and bam input" --algo $A "$O"
err nobam "$A: missing bam input" "${R[@]}" --algo $A "$O"
err mergeref "$A: --merge must not have input reference or bam files" "${R[@]}" --algo $A --merge "$O" "$W/p1.vcf.gz"
err mergenone "$A: no partial files for merge" --algo $A --merge "$O"
# Truncated inputs: the reads and the given VCF.
head -c 3000000 "$Q/s1.bam" >"$W/trunc.bam" && cp "$Q/s1.bam.bai" "$W/trunc.bam.bai"
err truncbam "Failed to read $W/trunc.bam: truncated file" "${R[@]}" -i "$W/trunc.bam" --algo $A "$O"
head -c $(($(stat -c %s "$Q/given.vcf.gz") / 2)) "$Q/given.vcf.gz" >"$W/trunc.vcf.gz"
cp "$Q/given.vcf.gz.tbi" "$W/trunc.vcf.gz.tbi"
err truncvcf "trunc.vcf.gz: truncated file" "${R[@]}" "${I[@]}" --algo $A --given "$W/trunc.vcf.gz" "$O"
# A contig the reference lacks is not an error; accepted edge values run.
run extra -t 2 "${R[@]}" "${I[@]}" --interval chr2:1-2000 --algo $A --given "$W/extra.vcf.gz" "$W/x.vcf.gz"
ok extra
run edges -t 2 "${R[@]}" "${I[@]}" --interval chr2:1-2000 --algo $A --min_base_qual 0 --min_base_qual 255 \
  --kmer_sizes +40 --phmm_param a=1,b=2, --assemble_mode 12 --clean_nocall_base 2 "$W/x.vcf.gz"
ok edges

# Header.
run hv -t 8 "${R[@]}" "${I[@]}" --algo $A "$W/v.vcf.gz"
ok hv
hdr "$W/v.vcf.gz" >"$W/v.h"
[ "$(head -1 "$W/v.h")" = "##fileformat=VCFv4.2" ] || fail "first header line: $(head -1 "$W/v.h")"
[ "$(grep -c '^##contig' "$W/v.h")" = "$(wc -l <"$Q/ref.fa.fai")" ] || fail "contig lines"
for f in GT AD DP GQ PL; do grep -q "^##FORMAT=<ID=$f," "$W/v.h" || fail "no FORMAT $f"; done
grep -q 'ID=MQ0,\|ID=PGT,\|ID=PID,' "$W/v.h" && fail "MQ0, PGT or PID in the variant-mode header"
[ -s "$W/v.vcf.gz.tbi" ] || fail "no index"
run hg -t 8 "${R[@]}" "${I[@]}" "${HDRWIN[@]}" --algo $A --emit_mode gvcf "$W/g.vcf.gz"
ok hg
hdr "$W/g.vcf.gz" >"$W/g.h"
grep -qF '##FORMAT=<ID=PGT,Number=1,Type=String,Description="Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one another">' "$W/g.h" || fail "PGT line"
grep -qF '##FORMAT=<ID=PID,Number=1,Type=String,Description="Physical phasing ID information, where each unique ID within a given sample (but not across samples) connects records within a phasing group">' "$W/g.h" || fail "PID line"
grep -q '^##INFO=<ID=\(AC\|AF\|AN\|QD\|MQ0\),' "$W/g.h" && fail "AC, AF, AN, QD or MQ0 in the gvcf header"
for v in "--phasing 0" "--ploidy 3"; do
  # shellcheck disable=SC2086
  run hp -t 8 "${R[@]}" "${I[@]}" "${HDRWIN[@]}" --algo $A --emit_mode gvcf $v "$W/p.vcf.gz"
  ok hp
  hdr "$W/p.vcf.gz" | grep -q 'ID=PGT,\|ID=PID,' && fail "PGT/PID with $v"
done

# Merge of two shard outputs.
run p1 -t 4 "${R[@]}" "${I[@]}" --shard chr1:1-100000 --algo $A "$W/p1.vcf.gz"
ok p1
run p2 -t 4 "${R[@]}" "${I[@]}" --shard chr1:100001-225000,chr2 --algo $A "$W/p2.vcf.gz"
ok p2
run m --algo $A --merge "$W/m.vcf.gz" "$W/p1.vcf.gz" "$W/p2.vcf.gz"
ok m
bcftools view "$W/m.vcf.gz" >/dev/null 2>&1 || fail "merged VCF does not read"
[ -s "$W/m.vcf.gz.tbi" ] || fail "merged VCF has no index"

# Calls: accuracy floor on the planted truth, valid and normalised records,
# the genotype fields, and the same records whatever the threads, the
# assembly queue, the shard layout or a split into two merged runs.
body() { bcftools view -H "$1" 2>/dev/null; }
body "$W/m.vcf.gz" | cmp -s - <(body "$W/v.vcf.gz") || fail "merged shards differ from one run"
S=$(cd "$HERE/../.." && pwd)/scripts/calling-accuracy.sh
bash "$S" "$Q/ref.fa" "$Q/truth_s1.vcf.gz" "$W/v.vcf.gz" "$Q/callable_s1.bed" >"$W/acc.tsv" || fail "accuracy script"
awk -F'\t' '$1 == "SNP" && $7 + 0 < 0.99 { exit 1 } $1 == "INDEL" && $7 + 0 < 0.95 { exit 1 }
            $1 == "SNP" || $1 == "INDEL" { n++ } END { exit n != 2 }' "$W/acc.tsv" ||
  fail "accuracy below the floor: $(cat "$W/acc.tsv")"
bcftools norm -f "$Q/ref.fa" -c e "$W/v.vcf.gz" -Ou >/dev/null 2>&1 || fail "records not normalised"
body "$W/v.vcf.gz" | awk -F'\t' '
  $9 != "GT:AD:DP:GQ:PL" { bad = 1 }
  { n = split($5, alt, ","); split($10, f, ":"); na = split(f[2], ad, ","); np = split(f[5], pl, ",")
    if (na != n + 1 || np != (n + 1) * (n + 2) / 2) bad = 1; c++ }
  END { exit bad || c < 100 }' || fail "genotype fields"
body "$W/v.vcf.gz" | grep -q 'MQ0=\|PGT\|PID' && fail "MQ0, PGT or PID in a variant-mode record"
if full_form; then
while IFS='|' read -r name dargs aargs; do
  # shellcheck disable=SC2086
  run "c_$name" $dargs "${R[@]}" "${I[@]}" --algo $A $aargs "$W/c_$name.vcf.gz"
  ok "c_$name"
  body "$W/c_$name.vcf.gz" | cmp -s - <(body "$W/v.vcf.gz") || fail "$name: records differ from -t 8"
done <<EOF
t1|-t 1|
qlen0|-t 8|--assemble_qlen 0
border|-t 8 --traverse_param 50000|
chunk1|-t 8|--phmm_chunk_size 1
inline|-t 8|--phmm_chunk_size 0
EOF
fi
dbgloc='chr1:100001-102000#8' e2e_run chunks -t 8 "${R[@]}" "${I[@]}" "${TRACEWIN[@]}" --algo $A --phmm_chunk_size 20 "$W/t.vcf.gz"
ok chunks
grep -q '^+chr1:[0-9]*-[0-9]* R[0-9]*xH[0-9]*$' "$W/chunks.err" || fail "no likelihood trace"
grep -q '^CHUNK chr1:[0-9]*-[0-9]* R[0-9]*xH[0-9]* split into [0-9]* chunks$' "$W/chunks.err" || fail "no chunk trace"
run db -t 8 "${R[@]}" "${I[@]}" "${DBWIN[@]}" --algo $A -d "$Q/dbsnp.vcf.gz" --call_conf 50 --emit_conf 10 "$W/db.vcf.gz"
ok db
ids=$(body "$W/db.vcf.gz" | awk '$3 != "." && $8 ~ /(^|;)DB(;|$)/' | wc -l)
want=$(bcftools isec -n=2 -c none "$W/db.vcf.gz" "$Q/dbsnp.vcf.gz" 2>/dev/null | wc -l)
[ "$ids" -gt 0 ] && [ "$ids" = "$want" ] || fail "dbSNP marks: $ids records, $want matching"
body "$W/db.vcf.gz" | awk -F'\t' '($6 < 50) != ($7 == "LowQual") { exit 1 }' || fail "LowQual not exactly below 50"

# Standard output as the output: it holds the VCF alone, the records of the
# file run; the assembly histograms go to standard error.
SW=(--interval chr1:90001-115000)
run sfile -t 8 "${R[@]}" "${I[@]}" "${SW[@]}" --algo $A --output_assemble_metric "$W/s.vcf.gz"
ok sfile
run sout -t 8 "${R[@]}" "${I[@]}" "${SW[@]}" --algo $A --output_assemble_metric -
ok sout
bcftools view "$W/sout.out" >/dev/null 2>"$W/sout.bcf" || fail "stream: $(head -2 "$W/sout.bcf")"
n=$(bcftools view -H "$W/s.vcf.gz" | wc -l)
[ "$n" -gt 0 ] && [ "$(bcftools view -H "$W/sout.out" 2>/dev/null | wc -l)" = "$n" ] ||
  fail "stream: $(bcftools view -H "$W/sout.out" 2>&1 | wc -l) records, the file $n"
grep -qx "hist_hcnt : " "$W/sout.err" &&
  cmp -s "$W/sfile.out" <(grep -A$(($(wc -l <"$W/sfile.out") - 1)) -x "hist_org_hcnt : " "$W/sout.err") ||
  fail "stream: the histograms are not on standard error as they are on standard output: $(tail -3 "$W/sout.err")"

# Active regions through the traces.
trace() {
  local name=$1
  shift
  dbgloc='*' e2e_run "$name" "$@"
  ok "$name"
  $CHECK regions "$W/$name.err" >"$W/$name.regions"
}
trace t8 -t 8 "${R[@]}" "${I[@]}" --algo $A --output_assemble_metric "$W/t.vcf.gz"
$CHECK truth "$W/t8.err" "$Q/truth_s1.vcf.gz" "$Q/callable_s1.bed" 0.95 || fail "truth against default assembly"
if full_form; then
trace t1 -t 1 "${R[@]}" "${I[@]}" --algo $A --output_assemble_metric "$W/t.vcf.gz"
cmp -s "$W/t1.regions" "$W/t8.regions" || fail "regions differ between -t 1 and -t 8"
cmp -s "$W/t1.out" "$W/t8.out" || fail "assembly statistics differ between -t 1 and -t 8"
for q in 0 1; do
  trace q$q -t 8 "${R[@]}" "${I[@]}" --algo $A --assemble_qlen $q "$W/t.vcf.gz"
  cmp -s "$W/q$q.regions" "$W/t8.regions" || fail "regions differ with assemble_qlen $q"
done
fi
# Small shards: a region crossing a shard border is assembled once, by the
# shard it starts in.
trace ts -t 8 --traverse_param 7000 "${R[@]}" "${I[@]}" --algo $A "$W/t.vcf.gz"
cmp -s "$W/ts.regions" "$W/t8.regions" || fail "regions differ with 7-kb shards: $(diff "$W/ts.regions" "$W/t8.regions" | head -3)"
if full_form; then
trace mk -t 8 "${R[@]}" "${I[@]}" --algo $A --assemble_mode 8 "$W/t.vcf.gz"
$CHECK truth "$W/mk.err" "$Q/truth_s1.vcf.gz" "$Q/callable_s1.bed" 0.95 || fail "truth with assemble_mode 8"
trace iv -t 8 "${R[@]}" "${I[@]}" --interval chr1:100001-200000 --algo $A "$W/t.vcf.gz"
$CHECK inside "$W/iv.err" chr1 100001 200000 || fail "regions outside the interval"
fi
trace gv -t 8 "${R[@]}" "${I[@]}" --algo $A --given "$Q/given.vcf.gz" "$W/t.vcf.gz"
$CHECK near "$W/gv.err" "$Q/given.vcf.gz" >/dev/null || fail "given-allele regions"
# Assembler choice, seen through the profile counters' call counts: mode 0
# k-mer only, 2 feature graph only, 3 both; given alleles force k-mer
# assembly whatever the mode.
calls() { awk -v n="$2:" '$1 == n { print $2 }' "$W/$1.err" | grep . || echo 0; }
if full_form; then
n=$(grep -c '^@' "$W/t8.err")
while read -r name kmer fg args; do
  # shellcheck disable=SC2086
  run "am_$name" -t 8 "${R[@]}" "${I[@]}" --algo $A $args "$W/t.vcf.gz"
  ok "am_$name"
  [ "$kmer" = "-" ] || [ "$(calls "am_$name" assemble_region)" = "${kmer/N/$n}" ] ||
    fail "$args: $(calls "am_$name" assemble_region) k-mer assemblies"
  [ "$(calls "am_$name" fg_assemble)" = "${fg/N/$n}" ] || fail "$args: $(calls "am_$name" fg_assemble) feature-graph assemblies"
done <<EOF
m0 N 0 --assemble_mode 0
m2 0 N --assemble_mode 2
m3 N N --assemble_mode 3
g2 - 0 --assemble_mode 2 --given $Q/given.vcf.gz
EOF
[ "$(calls am_g2 assemble_region)" -gt 0 ] || fail "no k-mer assembly with given alleles"
fi

# A traced range: only its regions, with the read clip dump of bit 2.
dbgloc='chr1:101001-102000#6' e2e_run rng -t 8 "${R[@]}" "${I[@]}" "${TRACEWIN[@]}" --algo $A "$W/t.vcf.gz"
ok rng
$CHECK regions "$W/rng.err" >"$W/rng.regions"
[ "$(cat "$W/rng.regions")" = "chr1:101338-101412 chr1:101238-101512" ] || fail "traced range: $(cat "$W/rng.regions")"
grep -q $'^R0\t' "$W/rng.err" || fail "no read clip dump at level 6"
grep -q '^@' "$W/hv.err" && fail "traces without dbgloc"

# Evidence rules on small synthetic inputs (tests/e2e/hap_scan_fixture.py):
# which of them make an active region.
F=$W/fx
$PY "$HERE/hap_scan_fixture.py" "$F" || fail "scan fixture"
while read -r bam want args; do
  # shellcheck disable=SC2086
  dbgloc='*' e2e_run "fx_$bam" -t 1 -r "$F/ref.fa" -i "$F/$bam.bam" --algo $A $args "$W/t.vcf.gz"
  ok "fx_$bam"
  got=$(grep -c '^@' "$W/fx_$bam.err")
  # GVCF mode traces its inactive stretches as well: count the assemblies.
  case "$args" in *gvcf*) got=$(calls "fx_$bam" assemble_region) ;; esac
  [ "$got" = "$want" ] || fail "$bam $args: $got regions, want $want"
done <<EOF
snpq10 0 --min_base_qual 10
snpq10 1 --min_base_qual 9
del 0 --min_base_qual 30
del 1 --min_base_qual 29
clip 1
ref 0
ref 0 --emit_mode gvcf
EOF

# Statistics printout: layout, non-empty.
awk 'NR==1 && $0 != "hist_org_hcnt : " { exit 1 }
     NR==2 && NF != 129 { exit 1 }
     NR==3 && !/^tot_cnt=[1-9]/ { exit 1 }
     NR==4 && $0 != "hist_unmatched_read_ratio : " { exit 1 }
     NR==5 && NF != 101 { exit 1 }' "$W/t8.out" || fail "statistics layout: $(head -c 300 "$W/t8.out")"
finish
