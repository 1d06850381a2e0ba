#!/usr/bin/env bash
# The tumor-normal caller's start-up end to end: usage, option and sample
# errors (status 1, message, no output), the somatic VCF header read back by
# bcftools and tabix, thread-count independence of the header, sharded runs
# with area files merged by --merge, and a run killed by a write limit that
# leaves nothing behind. Inputs: tests/e2e/somatic_fixture.py.
set -u
DRV=${QV_DRIVER:?}
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init somatic "$DRV"
unset QUORVANE_TMPDIR
W=$WORK
F=$W/fx
mkdir -p "$F"
$PY "$HERE/somatic_fixture.py" "$F" || { fail "fixture"; finish; }
A=DAzideduvedu
hdr() { bgzip -dc "$1" | grep '^#'; }

# Usage.
run help --help --algo $A
head -5 "$W/help.err" >"$W/help.top"
printf '%s\n' "Usage for $A:" "  driver -i input.bam -r reference.fasta [driver_options] \\" \
  "         --algo $A [algo_options] output.vcf[.gz]" "" "Options for $A:" | cmp -s - "$W/help.top" ||
  fail "usage lines: $(cat "$W/help.top")"
opts=$(sed -n "/^Options for $A:/,\$p" "$W/help.err" | grep -o -- '--[a-zA-Z_]*' | paste -sd' ')
want="--min_base_qual --pcr_indel_model --phasing --prune_factor --normal_sample --tumor_sample --dbsnp --cosmic"
want="$want --pon --detect_pon --min_init_tumor_lod --min_init_normal_lod --min_tumor_lod --min_normal_lod"
want="$want --min_dbsnp_normal_lod --tumor_contamination_frac --normal_contamination_frac"
want="$want --filter_clustered_read_position --min_pir_median --min_pir_mad --filter_strand_bias"
want="$want --min_strand_bias_lod --min_strand_bias_power"
[ "$opts" = "$want" ] || fail "options listed: $opts"
grep -q '^  -d, --dbsnp' "$W/help.err" || fail "no short dbsnp row"
grep -q '^                        or conservative (default: hostile)$' "$W/help.err" || fail "continuation column"
run list --help
grep -qw $A "$W/list.err" "$W/list.out" || fail "not listed"

# Errors: status 1, the message on stderr, no output.
cd "$F" || exit 1
O=$W/e.vcf.gz
TN=(-r ref.fa -i tn.bam)
S=(--tumor_sample TUMOR --normal_sample NORMAL)
NERR=0
err() {  # at -t 1 and -t 8 (under the sanitizers at one of them in turn)
  local name=$1 msg=$2
  shift 2
  rm -f "$O" "$O.tbi" "$W/area.txt"
  NERR=$((NERR + 1))
  for t in $(case_threads $NERR 1 8); do
    run "$name.$t" -t $t "$@"
    [ $RC -eq 1 ] || fail "$name -t $t: status $RC"
    grep -qF -- "$msg" "$W/$name.$t.err" || fail "$name -t $t: no '$msg' in: $(tail -2 "$W/$name.$t.err")"
    [ ! -e "$O" ] && [ ! -e "$O.tbi" ] && [ ! -e "$W/area.txt" ] || fail "$name: left an output"
  done
}
err mbq256 "$A: invalid min_base_qual 256" "${TN[@]}" --algo $A "${S[@]}" --min_base_qual 256 "$O"
err mbqneg "$A: invalid min_base_qual -1" "${TN[@]}" --algo $A "${S[@]}" --min_base_qual -1 "$O"
err fgbq "$A: invalid fg_min_base_qual 300" "${TN[@]}" --algo $A "${S[@]}" --fg_min_base_qual 300 "$O"
err pcr "$A: invalid PCR indel model foo" "${TN[@]}" --algo $A "${S[@]}" --pcr_indel_model foo "$O"
err kmerx "$A: kmer size list 10,x" "${TN[@]}" --algo $A "${S[@]}" --kmer_sizes 10,x "$O"
err kmerempty "$A: kmer size list 10,,25" "${TN[@]}" --algo $A "${S[@]}" --kmer_sizes 10,,25 "$O"
err kmer0 "$A: kmer size list 0" "${TN[@]}" --algo $A "${S[@]}" --kmer_sizes 0 "$O"
err unknown "$A: unknown option " "${TN[@]}" --algo $A "${S[@]}" --foo 1 "$O"
err noout "$A: missing output file" "${TN[@]}" --algo $A "${S[@]}"
err twoout "$A: extra argument after output" "${TN[@]}" --algo $A "${S[@]}" "$O" "$W/f.vcf.gz"
err noref "$A: missing reference" -i tn.bam --algo $A "${S[@]}" "$O"
err noin "$A: missing bam input" -r ref.fa --algo $A "${S[@]}" "$O"
err none "$A: missing reference and bam input" --algo $A "${S[@]}" "$O"
err tumorx "$A: tumor sample SM tag \"TUMORX\" is not present in the bam file" "${TN[@]}" --algo $A \
  --tumor_sample TUMORX --normal_sample NORMAL "$O"
err normalx "$A: normal sample SM tag \"NORMALX\" is not present in the bam file" "${TN[@]}" --algo $A \
  --tumor_sample TUMOR --normal_sample NORMALX "$O"
err unused2 "$A: the input bam file has SM tags that are not being used" "${TN[@]}" --algo $A --tumor_sample TUMOR "$O"
err unused3 "$A: the input bam file has SM tags that are not being used" -r ref.fa -i three.bam --algo $A "${S[@]}" "$O"
err pon2 "$A: multiple tumor sample id" "${TN[@]}" --algo $A --detect_pon "$O"
err badcontig "$A: Contigs in vcf dbsnp_badcontig.vcf.gz are not compatible with reference" "${TN[@]}" --algo $A \
  "${S[@]}" -d dbsnp_badcontig.vcf.gz "$O"
err badcontignoin "$A: Contigs in vcf dbsnp_badcontig.vcf.gz are not compatible with reference" -r ref.fa --algo $A \
  "${S[@]}" -d dbsnp_badcontig.vcf.gz "$O"
err area "$A: failed to create area info file." "${TN[@]}" --algo $A "${S[@]}" --area_info no_such_dir/a.txt "$O"
err lod "$A: Invalid min_tumor_lod value abc" "${TN[@]}" --algo $A "${S[@]}" --min_tumor_lod abc "$O"
err lodtrail "$A: Invalid max_normal_alt_cnt value 2x" "${TN[@]}" --algo $A "${S[@]}" --max_normal_alt_cnt 2x "$O"
err lodempty "$A: Invalid min_normal_lod value " "${TN[@]}" --algo $A "${S[@]}" --min_normal_lod "" "$O"
err rrl "$A: invalid resample_read_len 0" "${TN[@]}" --algo $A "${S[@]}" --resample_read_len 0 "$O"
err am5 "$A: invalid assemble_mode 5" "${TN[@]}" --algo $A "${S[@]}" --assemble_mode 5 "$O"
err mergeref "$A: --merge must not have input reference or bam files" -r ref.fa --algo $A --merge "$O" p1.vcf.gz
err mergenone "$A: no partial files for merge" --algo $A --merge "$O"

# Accepted edges.
ok() { [ $RC -eq 0 ] || fail "$1 rc=$RC: $(tail -2 "$W/$1.err")"; }
run mbq255 "${TN[@]}" --algo $A "${S[@]}" --min_base_qual 255 --assemble_mode 12 --area_info "$W/ok.txt" "$W/ok.vcf.gz"
ok mbq255

# The header.
run t8 -t 8 "${TN[@]}" --algo $A "${S[@]}" "$W/t8.vcf.gz"
ok t8
run t1 -t 1 "${TN[@]}" --algo $A "${S[@]}" "$W/t1.vcf.gz"
ok t1
bcftools view "$W/t8.vcf.gz" >/dev/null 2>"$W/bv.err" || fail "bcftools view: $(head -2 "$W/bv.err")"
tabix -l "$W/t8.vcf.gz" >/dev/null || fail "tabix -l"
cmp -s <(hdr "$W/t1.vcf.gz" | grep -v '^##QuorvaneCommandLine') <(hdr "$W/t8.vcf.gz" | grep -v '^##QuorvaneCommandLine') ||
  fail "header differs between -t 1 and -t 8"
H=$W/t8.h
hdr "$W/t8.vcf.gz" >"$H"
filters=$(grep -o '^##FILTER=<ID=[^,]*' "$H" | cut -d= -f3 | paste -sd' ')
[ "$filters" = "PASS alt_allele_in_normal clustered_events germline_risk homologous_mapping_event multi_event_alt_allele_in_normal panel_of_normals str_contraction t_lod_fstar triallelic_site low_t_alt_frac" ] ||
  fail "filters: $filters"
while IFS= read -r line; do
  grep -qxF -- "$line" "$H" || fail "missing header line: $line"
done <<'LINES'
##FILTER=<ID=PASS,Description="Accept as a confident somatic mutation">
##FILTER=<ID=germline_risk,Description="Evidence indicates this site is germline, not somatic">
##FILTER=<ID=low_t_alt_frac,Description="Site filtered due to low alt allele fraction">
##INFO=<ID=DB,Number=0,Type=Flag,Description="dbSNP Membership">
##INFO=<ID=NLOD,Number=1,Type=Float,Description="Normal LOD score">
##INFO=<ID=TLOD,Number=1,Type=Float,Description="Tumor LOD score">
##INFO=<ID=RPA,Number=.,Type=Integer,Description="Number of times tandem repeat unit is repeated, for each allele (including reference)">
##INFO=<ID=RU,Number=1,Type=String,Description="Tandem repeat unit (bases)">
##INFO=<ID=STR,Number=0,Type=Flag,Description="Variant is a short tandem repeat">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth (reads with MQ=255 or with bad mates are filtered)">
##FORMAT=<ID=AF,Number=1,Type=Float,Description="Allele fraction of the event in the tumor">
##FORMAT=<ID=QSS,Number=.,Type=Integer,Description="Sum of base quality scores for each allele">
##FORMAT=<ID=FOXOG,Number=1,Type=Float,Description="Fraction of alt reads indicating OxoG error">
##contig=<ID=chr1,length=150000,assembly=unknown>
LINES
info=$(grep -o '^##INFO=<ID=[^,]*' "$H" | cut -d= -f3 | sort | paste -sd' ')
[ "$info" = "DB ECNT HCNT MAX_ED MIN_ED NLOD PON RPA RU STR TLOD" ] || fail "INFO keys: $info"
fmt=$(grep -o '^##FORMAT=<ID=[^,]*' "$H" | cut -d= -f3 | sort | paste -sd' ')
[ "$fmt" = "AD AF ALT_F1R2 ALT_F2R1 DP FOXOG GQ GT PGT PID PL QSS REF_F1R2 REF_F2R1" ] || fail "FORMAT keys: $fmt"
grep -q '^##reference=file://' "$H" || fail "no reference line"
grep -q "^##QuorvaneCommandLine.$A=<.*--tumor_sample TUMOR --normal_sample NORMAL" "$H" || fail "no command line"
[ "$(tail -1 "$H" | cut -f10-)" = "$(printf 'TUMOR\tNORMAL')" ] || fail "samples: $(tail -1 "$H" | cut -f10-)"
[ "$(bgzip -dc "$W/t8.vcf.gz" | grep -vc '^#')" = 0 ] || fail "records in a header-only run"

hkeys() { hdr "$1" | grep -o '^##[A-Z]*=<ID=[^,]*' | sed 's/^##//; s/=<ID=/:/' | sort | paste -sd' '; }
run ph0 "${TN[@]}" --algo $A "${S[@]}" --phasing 0 "$W/ph0.vcf.gz"
ok ph0
hkeys "$W/ph0.vcf.gz" | grep -qE 'FORMAT:(PGT|PID)' && fail "phasing 0 keeps PGT/PID"
run sb "${TN[@]}" --algo $A "${S[@]}" --filter_strand_bias 1 "$W/sb.vcf.gz"
ok sb
k=$(hkeys "$W/sb.vcf.gz")
for x in FILTER:strand_artifact INFO:TLOD_FWD INFO:TLOD_REV INFO:TUMOR_SB_POWER_FWD INFO:TUMOR_SB_POWER_REV; do
  [[ " $k " == *" $x "* ]] || fail "strand bias: no $x"
done
[[ " $(hkeys "$W/t8.vcf.gz") " == *" FILTER:strand_artifact "* ]] && fail "strand_artifact without the filter"
run crp "${TN[@]}" --algo $A "${S[@]}" --filter_clustered_read_position 1 "$W/crp.vcf.gz"
ok crp
k=$(hkeys "$W/crp.vcf.gz")
for x in FILTER:clustered_read_position INFO:MAD_LEFT_OFFSET INFO:MAD_RIGHT_OFFSET INFO:MEDIAN_LEFT_OFFSET \
  INFO:MEDIAN_RIGHT_OFFSET; do
  [[ " $k " == *" $x "* ]] || fail "clustered read position: no $x"
done
run tonly -r ref.fa -i tumor.bam --algo $A --tumor_sample TUMOR "$W/tonly.vcf.gz"
ok tonly
[ "$(hdr "$W/tonly.vcf.gz" | tail -1 | cut -f10-)" = TUMOR ] || fail "tumor-only samples"
run plain "${TN[@]}" --algo $A "${S[@]}" "$W/plain.vcf"
ok plain
[ -s "$W/plain.vcf.idx" ] || fail "plain VCF without .idx"
run cosmic2 "${TN[@]}" --algo $A "${S[@]}" --cosmic no_such.vcf.gz --cosmic dbsnp.vcf.gz "$W/c2.vcf.gz"
[ $RC -ne 0 ] || fail "the first of two cosmic files was dropped"

# Shards with area files, then the merge of the partial outputs.
AREA=$(printf '#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\tentropy\thap_cnt\tphase_span')
run p1 "${TN[@]}" --shard chr1:1-75000 --algo $A "${S[@]}" --area_info "$W/a1.txt" "$W/p1.vcf.gz"
ok p1
run p2 -t 8 "${TN[@]}" --shard chr1:75001-150000,chr2,chrX --algo $A "${S[@]}" --area_info "$W/a2.txt" "$W/p2.vcf.gz"
ok p2
for a in a1 a2; do
  [ "$(cat "$W/$a.txt")" = "$AREA" ] || fail "$a: $(head -c 300 "$W/$a.txt")"
done
run merge --algo $A --merge "$W/m.vcf.gz" "$W/p1.vcf.gz" "$W/p2.vcf.gz"
ok merge
bcftools view "$W/m.vcf.gz" >/dev/null 2>&1 || fail "bcftools view of the merge"
[ "$(tabix -l "$W/m.vcf.gz" 2>/dev/null | wc -l)" -ge 0 ] && [ -e "$W/m.vcf.gz.tbi" ] || fail "merge index"
grep -q '^output file size: [1-9]' "$W/merge.err" "$W/merge.out" || fail "no output file size"
# A truncated partial file fails the merge and leaves no merged output.
cp "$W/p2.vcf.gz" "$W/bad.vcf.gz"
cp "$W/p2.vcf.gz.tbi" "$W/bad.vcf.gz.tbi"
truncate -s 100 "$W/bad.vcf.gz"
for t in 1 8; do
  run mergebad.$t -t $t --algo $A --merge "$W/mb.vcf.gz" "$W/p1.vcf.gz" "$W/bad.vcf.gz"
  [ $RC -eq 1 ] || fail "merge of a truncated part -t $t: status $RC"
  grep -q 'bad.vcf.gz' "$W/mergebad.$t.err" || fail "merge error names no file: $(tail -1 "$W/mergebad.$t.err")"
  [ ! -e "$W/mb.vcf.gz" ] && [ ! -e "$W/mb.vcf.gz.tbi" ] || fail "failed merge left an output"
done

# A write limit kills the run: no VCF, index or area file looks complete.
rm -f "$W/big.vcf" "$W/big.vcf.idx" "$W/big.txt"
(
  trap '' XFSZ
  ulimit -f 1
  timeout 60 "$DRV" "${TN[@]}" --algo $A "${S[@]}" --area_info "$W/big.txt" "$W/big.vcf" >"$W/big.out" 2>"$W/big.err"
)
RC=$?
[ $RC -ne 0 ] || fail "write limit: status 0"
for x in big.vcf big.vcf.idx big.txt; do [ ! -e "$W/$x" ] || fail "write limit left $x"; done

finish
