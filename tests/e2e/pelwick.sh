#!/usr/bin/env bash
# The combined tumor-normal caller end to end, in two parts that ctest runs
# side by side:
#   pelwick.sh tn: its usage, the messages that refuse options and inputs
#     (nothing left behind, at -t 1 and -t 8), the SNV/indel VCF header and
#     records that bcftools reads, and the given-variants mode;
#   pelwick.sh sv: on the SV genome one traversal feeding both detectors:
#     sharded partial files joined by the three merge modes equal the
#     separate runs, and the merged VCF, the solver and the masking.
set -u
PART=${1:-}
case $PART in tn | sv) ;; *) echo "usage: pelwick.sh tn|sv" >&2; exit 2 ;; esac
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/somatic/tn
SVD=${QV_TESTDATA:?}/sv-quick
PY=/usr/bin/python3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init "pelwick_$PART" "$DRV"
unset QUORVANE_TMPDIR syndbgmode
W=$WORK
cd "$W" || exit 1
PW=(--algo Pelwick --tumor_sample TUMOR --normal_sample NORMAL)
TN=(-r "$Q/ref.fa" -i "$Q/tn.bam")
body() { bcftools view -H "$1"; }
hdr() { bcftools view -h "$1"; }

if [ "$PART" = tn ]; then
[ -s "$Q/tn.bam" ] || { fail "no tumor-normal set"; finish; }

# Usage: the two usage lines, then the 19 rows with help text in order.
"$DRV" --help --algo Pelwick >/dev/null 2>help.txt
[ "$(head -5 help.txt)" = "Usage for Pelwick:
  driver -i input.bam -r reference.fasta [driver_options] \\
         --algo Pelwick [algo_options] output.vcf[.gz]

Options for Pelwick:" ] || fail "usage head: $(head -5 help.txt)"
rows=$(grep -oE '^  (-d, )?    --[A-Za-z_]+|^  -d, --dbsnp' help.txt | sed 's/.*--//' | tr '\n' ' ')
want="normal_sample tumor_sample min_base_qual pcr_indel_model phasing prune_factor dbsnp cosmic pon \
min_init_tumor_lod min_init_normal_lod min_tumor_lod min_normal_lod min_dbsnp_normal_lod tumor_contamination_frac \
normal_contamination_frac given sv_mask_ext sv_map_cmd "
[ "$rows" = "$want" ] || fail "help rows: $rows"
grep -q '^                        or conservative (default: conservative)$' help.txt || fail "pcr_indel_model help"
grep -q 'Minimum tumorLOD for canidate selection (default: 4.0)' help.txt || fail "min_init_tumor_lod help"
# The mask's default of 1000 holds in syn mode 4 only; the help says both.
grep -qF 'Mask range for detected sv (default: 1000) (in syn_mode 4; elsewhere the default is 0: no masking)' help.txt ||
  fail "sv_mask_ext help: $(grep -A1 sv_mask_ext help.txt)"
"$DRV" --help 2>&1 | grep -qw Pelwick || fail "Pelwick not listed"

# Refusals: status 1, the message, and no output.
zcat "$Q/given.vcf.gz" | sed 's/^##contig=<ID=chr2,length=[0-9]*/##contig=<ID=chr2,length=5/' | bgzip >gbad.vcf.gz
tabix -p vcf gbad.vcf.gz
BADDB="$Q/dbsnp_badcontig.vcf.gz"
NREFUSED=0
refused() {  # NAME MESSAGE ARGS...: at -t 1 and -t 8 (one of them in turn under the sanitizers)
  local name=$1 msg=$2
  shift 2
  NREFUSED=$((NREFUSED + 1))
  for t in $(case_threads $NREFUSED 1 8); do
    rm -f o.vcf.gz o.vcf.gz.tbi
    run "$name$t" -t $t "$@"
    [ $RC -eq 1 ] || fail "$name -t $t: status $RC"
    grep -qF -- "$msg" "$W/$name$t.err" || fail "$name -t $t: no '$msg' in: $(tail -2 "$W/$name$t.err")"
    [ ! -e o.vcf.gz ] && [ ! -e o.vcf.gz.tbi ] || fail "$name -t $t: output left behind"
    [ -n "$(ls "$W"/o.vcf.gz* "$W"/*_pre_* 2>/dev/null)" ] && fail "$name -t $t: files left: $(ls "$W")"
  done
}
BOTH="Pelwick: sv and snv_indel detectors cannot be both disabled"
refused both1 "$BOTH" "${TN[@]}" "${PW[@]}" --disable_detector sv,snv_indel o.vcf.gz
refused both2 "$BOTH" "${TN[@]}" "${PW[@]}" --disable_detector sv --disable_detector snv_indel o.vcf.gz
refused both3 "$BOTH" "${TN[@]}" "${PW[@]}" --given "$Q/given.vcf.gz" --disable_detector snv_indel o.vcf.gz
refused det "Pelwick: Unknown detector cnv" "${TN[@]}" "${PW[@]}" --disable_detector cnv o.vcf.gz
refused solv "Pelwick: Cannot run --sv_solver when --disable_sv is on" "${TN[@]}" "${PW[@]}" --disable_detector sv --sv_solver o.vcf.gz
D1=("${TN[@]}" "${PW[@]}" --disable_detector sv)
refused mq "Pelwick: min_map_qual val 300 is out of range [0, 255]" "${D1[@]}" --min_map_qual 300 o.vcf.gz
refused chunk "Pelwick: phmm_chunk_size val -1 is not an integer >= 0" "${D1[@]}" --phmm_chunk_size -1 o.vcf.gz
refused tlod "Pelwick: min_tumor_lod val -1 is not a double >= 0.000000" "${D1[@]}" --min_tumor_lod -1 o.vcf.gz
refused frac "Pelwick: max_normal_alt_frac val 2 is out of range [0.000000, 1.000000]" "${D1[@]}" --max_normal_alt_frac 2 o.vcf.gz
refused abc "Pelwick: Invalid min_tumor_lod value abc" "${D1[@]}" --min_tumor_lod abc o.vcf.gz
syndbgmode=5 refused syn "Pelwick: syndbgmode val 5 is out of range [0, 4]" "${D1[@]}" o.vcf.gz
refused pcr "Pelwick: invalid PCR indel model foo" "${D1[@]}" --pcr_indel_model foo o.vcf.gz
refused k1 "Pelwick: kmer size list 35x" "${D1[@]}" --kmer_sizes 35x o.vcf.gz
refused k2 "Pelwick: kmer size list 35,,45" "${D1[@]}" --kmer_sizes 35,,45 o.vcf.gz
refused rl "Pelwick: resample_read_len val 0 is not an integer >= 1" "${D1[@]}" --resample_read_len 0 o.vcf.gz
refused am "Pelwick: invalid assemble_mode 5" "${D1[@]}" --assemble_mode 5 o.vcf.gz
refused db "Pelwick: Contigs in vcf $BADDB are not compatible with reference" "${D1[@]}" -d "$BADDB" o.vcf.gz
refused gv "Pelwick: contigs in vcf gbad.vcf.gz are not compatible with the reference" "${TN[@]}" "${PW[@]}" --given gbad.vcf.gz o.vcf.gz
SH=("${TN[@]}" --shard chr1:1-75000 "${PW[@]}")
refused sh1 "Pelwick: sharded mode requires options --data_tmp_output --mate_tmp_output" "${SH[@]}" --sv_data_tmp_output d.vcf.gz o.vcf.gz
refused sh2 "Pelwick: sharded mode doesn't need --pre_output" "${SH[@]}" --pre_output p.vcf.gz o.vcf.gz
refused sh3 "Pelwick: --sv_solver and sharded mode are exclusive" "${SH[@]}" --sv_solver o.vcf.gz
refused req "Pelwick: --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output" "${TN[@]}" "${PW[@]}" --sv_solver o.vcf.gz
refused m1 "Pelwick: --merge must not have input reference or bam files" "${TN[@]}" --algo Pelwick --merge o.vcf.gz a.vcf.gz
refused m2 "Pelwick: no partial files for merge" --algo Pelwick --merge o.vcf.gz
refused m3 "Failed to open file missing.vcf.gz: No such file or directory" --algo Pelwick --merge_sv_data o.vcf.gz missing.vcf.gz
printf '##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n' | bgzip >nocontig.vcf.gz
refused m4 "Failed to read file nocontig.vcf.gz: no contig lines" --algo Pelwick --merge_sv_mate o.vcf.gz nocontig.vcf.gz
refused out0 "Pelwick: missing output file" "${D1[@]}"
refused out2 "Pelwick: extra argument after output" "${D1[@]}" o.vcf.gz b.vcf.gz
refused unk "Pelwick: unknown option " "${D1[@]}" --foo 1 o.vcf.gz

# The SNV/indel VCF written directly, with its header and records. The
# sanitizer build calls a shorter stretch once.
if full_form; then LIMIT=(); else LIMIT=(--interval chr1:1-15000); fi
K=(-d "$Q/dbsnp.vcf.gz" --cosmic "$Q/cosmic.vcf.gz" --pon "$Q/pon.vcf.gz")
CHECK=("$HERE/pelwick_check.py")
run h8 -t 8 "${TN[@]}" "${LIMIT[@]}" "${PW[@]}" --disable_detector SV --enable_detector snv_indel "${K[@]}" \
  --area_info a8.txt o8.vcf.gz
[ $RC -eq 0 ] || fail "h8 rc=$RC: $(tail -3 h8.err)"
[ -s o8.vcf.gz.tbi ] || fail "no index beside the output"
[ -z "$(ls | grep -E '_pre_|_sv\.data')" ] || fail "temporary files left: $(ls)"
hdr o8.vcf.gz >h8.txt
for l in 'FORMAT=<ID=AFDP,Number=1,Type=Integer,Description="Read depth to calculate AF">' \
  'FORMAT=<ID=DPHC,Number=1,Type=Integer,Description="Read depth of high confidence alt and ref">' \
  'FORMAT=<ID=ALTHC,Number=1,Type=Integer,Description="Depth of high confidence alt">' \
  'FORMAT=<ID=AFLOWMQ,Number=1,Type=Float,Description="Allele fraction of the event in the tumor with low mapq reads">' \
  'FORMAT=<ID=AFDPLOWMQ,Number=1,Type=Integer,Description="Read depth to calculate AF with low mapq reads">' \
  'FORMAT=<ID=DPHCLOWMQ,Number=1,Type=Integer,Description="Read depth of high confidence alt and ref with low mapq reads">' \
  'FORMAT=<ID=ALTHCLOWMQ,Number=1,Type=Integer,Description="Depth of high confidence alt with low mapq reads">' \
  'INFO=<ID=NLODF,Number=1,Type=Float,Description="Normal LOD score at tumor frac">' \
  'INFO=<ID=PV,Number=1,Type=Float,Description="Fisher'"'"'s exact test p-value">' \
  'INFO=<ID=PV2,Number=1,Type=Float,Description="Fisher'"'"'s exact test p-value for high-confidence reads">' \
  'INFO=<ID=FS,' 'INFO=<ID=SOR,' 'FILTER=<ID=alt_allele_in_normal,' 'FILTER=<ID=t_lod_fstar,' \
  'FILTER=<ID=low_t_alt_frac,' 'FORMAT=<ID=BaseQRankSumPS,' 'FORMAT=<ID=ClippingRankSumPS,' \
  'FORMAT=<ID=MQRankSumPS,' 'FORMAT=<ID=ReadPosRankSumPS,' 'FORMAT=<ID=ReadPosEndDistPS,' 'FORMAT=<ID=NBQPS,'; do
  grep -qF "##$l" h8.txt || fail "header lacks $l"
done
grep -qE 'LOWMQ,Number=1,Type=Float,Description="(Normal|Tumor)|PVLOWMQ|HENTROPY' h8.txt && fail "syn-mode or entropy lines without the mode"
grep -qE '^##QuorvaneCommandLine\.Pelwick=<.*CommandLine=".* --algo Pelwick --tumor_sample TUMOR .*o8\.vcf\.gz">$' h8.txt ||
  fail "command line: $(grep CommandLine h8.txt)"
[ "$(tail -1 h8.txt | cut -f10-)" = "TUMOR	NORMAL" ] || fail "sample columns: $(tail -1 h8.txt)"
[ "$(bcftools view o8.vcf.gz 2>&1 >/dev/null | grep -c 'not defined')" = 0 ] || fail "undefined keys"
[ "$(body o8.vcf.gz | wc -l)" -ge 1 ] || fail "no records"
bcftools norm -c e -f "$Q/ref.fa" o8.vcf.gz -Ou -o /dev/null 2>norm.err || fail "norm -c e: $(tail -1 norm.err)"
# Value formats, FORMAT keys of both samples, QUAL from the two LOD margins.
/usr/bin/python3 "${CHECK[@]}" o8.vcf.gz syn0 "$Q/dbsnp.vcf.gz" "$Q/cosmic.vcf.gz" >c8.out 2>&1 ||
  fail "records: $(head -5 c8.out)"
# Both alternates of the triallelic site are records of their own.
[ "$(bcftools query -i 'POS=665' -f '%FILTER %INFO/MIN_ED\n' o8.vcf.gz | sort -u)" = "triallelic_site 0" ] ||
  fail "TRI site: $(bcftools query -i 'POS=665' -f '%ALT %FILTER %INFO/MIN_ED\n' o8.vcf.gz | tr '\n' ' ')"
[ "$(bcftools query -i 'POS=665' -f '%ALT\n' o8.vcf.gz | sort | tr '\n' ' ')" = "G T " ] || fail "TRI site alleles"
if full_form; then
  # The pair 40 bases apart: one phase set named after the first call, in
  # both sample columns, and its span counted once per sample.
  [ "$(bcftools query -i 'POS=69676 || POS=69716' -f '[%PID %PGT ]\n' o8.vcf.gz | sort -u)" = \
    "69676_C_T 0|1 69676_C_T 0|1 " ] || fail "PAIR phase: $(bcftools query -i 'POS=69676 || POS=69716' -f '[%PID %PGT ]\n' o8.vcf.gz)"
  [ "$(awk -F'\t' '$1 == "chr1" && $2 <= 69676 && $3 >= 69716 { print $11 }' a8.txt)" = 80 ] ||
    fail "phase_span of the PAIR region: $(awk -F'\t' '$1 == "chr1" && $2 <= 69676 && $3 >= 69716' a8.txt)"
  # Thread counts are compared with both detectors on the SV genome (pelwick.sh
  # sv), and the engine's own -t 1 run in the somatic calls' test; here the
  # shard borders of this caller's direct VCF output.
  run htp -t 8 --traverse_param 20000 "${TN[@]}" --interval chr1:1-60000 "${PW[@]}" --disable_detector sv "${K[@]}" otp.vcf.gz
  [ $RC -eq 0 ] || fail "htp rc=$RC"
  dup=$(bcftools query -f '%CHROM %POS %REF %ALT\n' otp.vcf.gz | sort | uniq -d | wc -l)
  [ "$dup" = 0 ] || fail "$dup records written twice across shards"
  bash "$HERE/../../scripts/somatic-accuracy.sh" "$Q/ref.fa" "$Q/somatic.vcf.gz" o8.vcf.gz "$Q/callable.bed" TUMOR \
    "$Q/germline.vcf.gz" "$Q/normal.bam" >acc.tsv 2>acc.err || fail "scorer: $(tail -2 acc.err)"
  awk -F'\t' '
    $1 == "SNP" && $2 == "all" && ($7 < 0.90 || $6 < 0.95) { print "SNV " $0; bad = 1 }
    $1 == "INDEL" && $2 == "all" && ($7 < 0.80 || $6 < 0.90) { print "indel " $0; bad = 1 }
    /^germline_leaks/ && $0 !~ /^germline_leaks 0 of [1-9]/ { print; bad = 1 }
    END { exit bad }' acc.tsv >acc.bad || fail "accuracy: $(cat acc.bad)"
  run ph0 -t 8 "${TN[@]}" --interval chr1:60000-80000 "${PW[@]}" --disable_detector sv --phasing 0 op0.vcf.gz
  [ $RC -eq 0 ] || fail "phasing 0 rc=$RC"
  [ "$(body op0.vcf.gz | wc -l)" -ge 2 ] || fail "phasing 0: few records"
  body op0.vcf.gz | grep -q 'PID\|PGT' && fail "phasing 0 wrote PID or PGT"
fi

# Syn modes declare the low-mapping-quality INFO keys and write them; the
# screening and the threshold stage (tests/e2e/pelwick_check.py); entropy
# declares its FORMAT key.
# The debugging modes 1-3 only move values between keys and filters: a
# shorter stretch holds enough records of every kind.
if full_form; then S=(--interval chr1:1-40000) S3=(--interval chr1:1-20000); else S=(--interval chr1:1-3000) S3=("${S[@]}"); fi
lowmq() { grep -cE '^##INFO=<ID=(NLODLOWMQ|NLODFLOWMQ|TLODLOWMQ|PVLOWMQ|PVLOWMQ2),' "$1"; }
run syn -t 8 "${TN[@]}" "${S[@]}" "${PW[@]}" --disable_detector sv "${K[@]}" --syn_mode os.vcf.gz
[ $RC -eq 0 ] || fail "syn rc=$RC: $(tail -2 syn.err)"
[ "$(hdr os.vcf.gz | lowmq /dev/stdin)" = 5 ] || fail "syn_mode: $(hdr os.vcf.gz | lowmq /dev/stdin) LOWMQ lines"
/usr/bin/python3 "${CHECK[@]}" os.vcf.gz syn4 >cs.out 2>&1 || fail "syn mode 4: $(head -5 cs.out)"
for m in 3 2 1; do
  syndbgmode=$m run syn$m -t 8 "${TN[@]}" "${S3[@]}" "${PW[@]}" --disable_detector sv "${K[@]}" --syn_mode o$m.vcf.gz
  [ $RC -eq 0 ] || fail "syn$m rc=$RC"
  [ "$(hdr o$m.vcf.gz | lowmq /dev/stdin)" = 5 ] || fail "syndbgmode=$m: LOWMQ lines missing"
  /usr/bin/python3 "${CHECK[@]}" o$m.vcf.gz dbg$m >c$m.out 2>&1 || fail "syndbgmode=$m: $(head -5 c$m.out)"
done
run ent -t 8 "${TN[@]}" --interval chr1:1-3000 "${PW[@]}" --disable_detector sv --ann_entropy oe.vcf.gz
[ $RC -eq 0 ] || fail "ent rc=$RC"
hdr oe.vcf.gz | grep -q '^##FORMAT=<ID=HENTROPY,' || fail "no FORMAT HENTROPY"

# Given variants: calls only at given sites that pass or carry no filter.
run gv -t 8 "${TN[@]}" "${PW[@]}" --given "$Q/given.vcf.gz" og.vcf.gz
[ $RC -eq 0 ] || fail "given rc=$RC: $(tail -2 gv.err)"
n=$(body og.vcf.gz | wc -l)
[ "$n" -ge 5 ] || fail "given: $n records"
# Every call lies within a few bases of a given site (anchors may shift).
bcftools query -f '%CHROM\t%POS\n' og.vcf.gz >calls.txt
bcftools query -i 'FILTER="PASS" || FILTER="."' -f '%CHROM\t%POS\n' "$Q/given.vcf.gz" >given.txt
far=$(awk 'NR == FNR { g[$1] = g[$1] " " $2; next } {
  split(g[$1], p, " "); ok = 0
  for (i in p) if (p[i] != "" && ($2 - p[i]) ^ 2 <= 2500) ok = 1
  if (!ok) print }' given.txt calls.txt | wc -l)
[ "$far" = 0 ] || fail "given: $far calls away from every given site"
# Each given site that passes has its own allele called; the planted ones
# pass and the decoys fall short of the tumor LOD.
bcftools query -f '%CHROM %POS %REF %ALT %FILTER\n' og.vcf.gz | sort >gcalls.txt
bcftools query -f '%CHROM %POS %REF %ALT\n' "$Q/somatic.vcf.gz" | sort >truth.txt
bcftools query -f '%CHROM %POS %REF %ALT %FILTER\n' "$Q/given.vcf.gz" | sort >gsites.txt
bad=$(awk 'FILENAME == ARGV[1] { t[$1 " " $2 " " $3 " " $4] = 1; next }
  FILENAME == ARGV[2] { c[$1 " " $2 " " $3 " " $4] = $5; at[$1 " " $2] = 1; next }
  { k = $1 " " $2 " " $3 " " $4
    if ($5 == "LowQual") { if ($1 " " $2 in at) print "LowQual called " k; next }
    if (!(k in c)) { print "missing " k; next }
    if (k in t && c[k] != "PASS") print "truth " k " " c[k]
    if (!(k in t) && c[k] !~ /t_lod_fstar/) print "decoy " k " " c[k] }' truth.txt gcalls.txt gsites.txt)
[ -z "$bad" ] || fail "given: $(echo "$bad" | head -4 | tr '\n' ' ')"

# A given MNP that 10 of 20 tumor reads carry (adjacent substitutions on
# their haplotype) is counted as the allele: AD 10,10, not 20,0.
mkdir -p mnp
$PY - mnp <<'EOF'
import random, sys
d = sys.argv[1]
rnd = random.Random(3)
n, p = 3000, 1500
s = "".join(rnd.choice("ACGT") for _ in range(n))
open(d + "/ref.fa", "w").write(">chr1\n" + "\n".join(s[i:i + 60] for i in range(0, n, 60)) + "\n")
alt = "".join({"A": "C", "C": "G", "G": "T", "T": "A"}[b] for b in s[p - 1:p + 1])
with open(d + "/r.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n" % n)
    for who in "tn":
        for i in range(20):
            start = p - 90 + i * 4
            seq = list(s[start - 1:start + 149])
            if who == "t" and i % 2 == 0:
                seq[p - start:p - start + 2] = alt
            f.write("%s%d\t0\tchr1\t%d\t60\t150M\t*\t0\t0\t%s\t%s\tRG:Z:%s\n" %
                    (who, i, start, "".join(seq), "I" * 150, who))
open(d + "/g.vcf", "w").write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n"
                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t%d\t.\t%s\t%s\t.\tPASS\t.\n"
                              % (n, p, s[p - 1:p + 1], alt))
EOF
samtools faidx mnp/ref.fa && samtools sort -o mnp/r.bam mnp/r.sam 2>/dev/null && samtools index mnp/r.bam &&
  bgzip -f mnp/g.vcf && tabix -p vcf mnp/g.vcf.gz || fail "MNP fixture"
for t in 1 8; do
  run mnp$t -t $t -r mnp/ref.fa -i mnp/r.bam "${PW[@]}" --given mnp/g.vcf.gz --disable_detector sv mnp/o$t.vcf.gz
  [ $RC -eq 0 ] || fail "given MNP -t $t: rc=$RC: $(tail -2 mnp$t.err)"
  got=$(bcftools query -f '%POS %REF %ALT [%AD ]%QUAL\n' mnp/o$t.vcf.gz 2>/dev/null)
  [[ $got =~ ^1500\ [ACGT]{2}\ [ACGT]{2}\ 10,10\ 20,0\ [0-9.]+$ ]] && [ "${got##* }" != 0 ] ||
    fail "given MNP -t $t: [$got]"
done
fi

# One traversal, two detectors, on the SV genome.
if [ "$PART" != sv ]; then
  :
elif [ -s "$SVD/tumor.bam" ]; then
  G=(-r "$SVD/ref.fa" -i "$SVD/tumor.bam" -i "$SVD/normal.bam")
  # The sanitizer build runs both detectors in one traversal on one contig,
  # and the SV detector alone through the shards, merges, combined output and
  # solver below (the SNV/indel detector has its runs in pelwick.sh tn).
  PWS=("${PW[@]}")
  if ! full_form; then
    PWS+=(--disable_detector snv_indel)
    run both -t 8 "${G[@]}" --interval chr2 "${PW[@]}" oboth.vcf.gz
    [ $RC -eq 0 ] || fail "both detectors rc=$RC: $(tail -2 both.err)"
    bcftools view -H oboth.vcf.gz 2>/dev/null | awk -F'\t' '$8 !~ /SVTYPE=/' | grep -q . || fail "both detectors: no SNV/indel record"
  fi
  shards=("chr1:1-600000" "chr1:600001-1200000,chr2,chrUn_gl3")
  for i in 1 2; do
    run p$i -t 8 "${G[@]}" --shard "${shards[$((i - 1))]}" "${PWS[@]}" --sv_data_tmp_output d$i.vcf.gz \
      --sv_mate_tmp_output m$i.vcf.gz p$i.vcf.gz
    [ $RC -eq 0 ] || fail "shard $i rc=$RC: $(tail -2 p$i.err)"
  done
  run mall "--algo" Pelwick --merge all.vcf.gz p1.vcf.gz p2.vcf.gz
  [ $RC -eq 0 ] || fail "merge rc=$RC: $(tail -2 mall.err)"
  run mdat --algo Pelwick --merge_sv_data d.vcf.gz d1.vcf.gz d2.vcf.gz
  [ $RC -eq 0 ] || fail "merge_sv_data rc=$RC: $(tail -2 mdat.err)"
  grep -qx "hdr contig set size 1" mdat.err || fail "no contig set line"
  run mmat --algo Pelwick --merge_sv_mate m.vcf.gz m1.vcf.gz m2.vcf.gz
  [ $RC -eq 0 ] || fail "merge_sv_mate rc=$RC"
  for f in all d m; do tabix -l $f.vcf.gz >/dev/null 2>&1 || fail "$f.vcf.gz: no index"; done
  # The merged shards against one run without the SV detector: the SV engine
  # changes no SNV/indel call (the combined run below is compared with these).
  if full_form; then
    run whole -t 8 "${G[@]}" "${PW[@]}" --disable_detector sv u.vcf.gz
    [ $RC -eq 0 ] || fail "unsharded rc=$RC"
    cmp -s <(body all.vcf.gz) <(body u.vcf.gz) || fail "merged SNV/indel calls differ from one run"
  fi
  run tnsv -t 8 "${G[@]}" --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output td.vcf.gz \
    --mate_tmp_output tm.vcf.gz to
  [ $RC -eq 0 ] || fail "TNsv rc=$RC"
  recs() { zcat "$1" | grep -v '^#'; }
  [ "$(recs m.vcf.gz | wc -l)" -ge 20 ] || fail "few pair lines"
  cmp -s <(recs m.vcf.gz) <(recs tm.vcf.gz) || fail "merged pair file differs from TNsv's"
  cmp -s <(recs d.vcf.gz) <(recs td.vcf.gz) || fail "merged clip file differs from TNsv's"
  [ "$(recs d.vcf.gz | wc -l)" -ge 10 ] || fail "few clip lines"
  # The evidence files declare their FILTER and INFO keys: VCF readers take
  # them without a warning (the combined caller's merged ones and TNsv's own).
  for f in d m td tm; do
    bcftools view $f.vcf.gz >/dev/null 2>ev.err || fail "$f.vcf.gz: bcftools view failed"
    [ -s ev.err ] && fail "$f.vcf.gz: $(sort -u ev.err | head -3)"
  done

  # The combined caller end to end: one VCF of both call sets.
  svrecs() { body "$1" | awk -F'\t' '$8 ~ /(^|;)SVTYPE=/'; }
  snvrecs() { body "$1" | awk -F'\t' '$8 !~ /(^|;)SVTYPE=/'; }
  # Its temporaries go with the job folder.
  mkdir -p tt
  run o8 -t 8 --temp_dir tt "${G[@]}" "${PWS[@]}" o.vcf.gz
  [ $RC -eq 0 ] || fail "combined rc=$RC: $(tail -3 o8.err)"
  [ -s o.vcf.gz.tbi ] || fail "combined: no index"
  [ -z "$(ls -A tt)" ] || fail "temporaries left: $(find tt | head -5)"
  bcftools view o.vcf.gz >/dev/null 2>ov.err || fail "combined: bcftools view failed"
  grep -q "not defined" ov.err && fail "combined: $(head -2 ov.err)"
  for c in chr1 chr2 chrUn_gl3; do tabix o.vcf.gz $c >/dev/null || fail "combined: tabix $c"; done
  hdr o.vcf.gz >oh.txt
  [ "$(tail -1 oh.txt | cut -f10-)" = "TUMOR	NORMAL" ] || fail "combined sample columns: $(tail -1 oh.txt)"
  for l in '##ALT=<ID=BND,' '##INFO=<ID=SVTYPE,' '##FORMAT=<ID=AD,' '##FILTER=<ID=t_lod_fstar,'; do
    grep -qF "$l" oh.txt || fail "combined header lacks $l"
  done
  cmp -s <(body o.vcf.gz) <(bcftools sort o.vcf.gz 2>/dev/null | bcftools view -H) || fail "combined: not sorted"
  [ "$(svrecs o.vcf.gz | wc -l)" -ge 4 ] || fail "combined: few SV records"
  svrecs o.vcf.gz | awk -F'\t' '$7 != "PASS" && $7 != "."' | grep -q . && fail "combined: SV record with a named filter"
  cmp -s <(snvrecs o.vcf.gz) <(body all.vcf.gz) || fail "combined: SNV/indel records differ from the run without SV"
  # The SV records are those of the SV core on the standalone evidence.
  E2E_BIN=${QV_DRIVER_TEST:?} run core -t 8 "${G[@]}" --algo TestSVCore --tumor_sample TUMOR --normal_sample NORMAL \
    --clip_evidence td.vcf.gz --pair_evidence tm.vcf.gz core.vcf.gz
  [ $RC -eq 0 ] || fail "core rc=$RC: $(tail -2 core.err)"
  cmp -s <(svrecs o.vcf.gz) <(body core.vcf.gz | awk -F'\t' '$7 == "PASS" || $7 == "."') ||
    fail "combined: SV records differ from the core's"
  $PY "$QV_SRC/scripts/sv-accuracy.py" "$SVD/junctions.tsv" o.vcf.gz --tolerance 10 --pass-only >acc.txt ||
    fail "sv-accuracy failed"
  if full_form; then
    run o1 -t 1 "${G[@]}" "${PW[@]}" o1.vcf.gz
    [ $RC -eq 0 ] || fail "combined -t 1 rc=$RC"
    cmp -s <(body o.vcf.gz) <(body o1.vcf.gz) || fail "combined: -t 1 and -t 8 differ"
    # The external aligner leaves none of its files, while the run's own
    # temporaries are kept on request, with their indexes.
    mkdir -p ta
    run oa -t 8 --temp_dir ta "${G[@]}" "${PW[@]}" --sv_map_cmd "$QV_SRC/scripts/sv-align-bwa.sh" --keep_tmp_output oa.vcf.gz
    [ $RC -eq 0 ] || fail "aligner rc=$RC: $(tail -2 oa.err)"
    [ "$(svrecs oa.vcf.gz | wc -l)" -ge "$(svrecs o.vcf.gz | wc -l)" ] || fail "aligner: SV records lost"
    [ -z "$(find . ta -name '*.fq' -o -name '*.sam' | head -1)" ] || fail "aligner files left"
    for pat in '_pre_??????.vcf.gz' '_sv_??????.vcf.gz' '.data_??????.vcf.gz' '.mat_??????.vcf.gz'; do
      f=$(find ta -name "*$pat" | head -1)
      [ -n "$f" ] && [ -e "$f.tbi" ] || fail "kept: no *$pat with its index"
    done
    # Germline joins present in both samples give no PASS SV call.
    run germ -t 8 -r "$SVD/ref.fa" -i "$SVD/tn_tumor.bam" -i "$SVD/tn_normal.bam" "${PW[@]}" og.vcf.gz
    [ $RC -eq 0 ] || fail "germline rc=$RC: $(tail -2 germ.err)"
    near=$(svrecs og.vcf.gz | awk -F'\t' 'NR == FNR { j[++n] = $2 " " $3; j[++n] = $5 " " $6; next }
      $7 == "PASS" { for (i = 1; i <= n; i++) { split(j[i], a, " "); if (a[1] == $1 && ($2 - a[2]) ^ 2 <= 250000) { print; break } } }' \
      "$SVD/junctions_germline.tsv" -)
    [ -z "$near" ] || fail "germline: PASS SV calls at germline joins: $(echo "$near" | head -2)"
  fi

  rm -rf tt/*

  # Solver mode on the joined shard files: the same VCF; the given files
  # are neither changed nor removed.
  cp d.vcf.gz d0.vcf.gz
  cp m.vcf.gz m0.vcf.gz
  cp all.vcf.gz all0.vcf.gz
  SOLVE=(--sv_solver --pre_output all.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz)
  run solve -t 8 "${G[@]}" "${PW[@]}" "${SOLVE[@]}" final.vcf.gz
  [ $RC -eq 0 ] || fail "solver rc=$RC: $(tail -2 solve.err)"
  cmp -s <(body final.vcf.gz) <(body o.vcf.gz) || fail "solver: differs from one traversal"
  for f in d m all; do cmp -s $f.vcf.gz ${f}0.vcf.gz || fail "solver: $f.vcf.gz changed"; done

  # Masking: SNVs around every SV call, merged in solver mode (the unit
  # table covers the merge under the sanitizers).
  $PY "$HERE/pelwick_mask.py" make o.vcf.gz near.vcf || fail "mask fixture"
  full_form && for ext in 1000 0; do
    run mask$ext -t 8 "${G[@]}" "${PW[@]}" --sv_solver --pre_output near.vcf --sv_data_tmp_output d.vcf.gz \
      --sv_mate_tmp_output m.vcf.gz --sv_mask_ext $ext om$ext.vcf.gz
    [ $RC -eq 0 ] || fail "mask $ext rc=$RC: $(tail -2 mask$ext.err)"
    $PY "$HERE/pelwick_mask.py" check om$ext.vcf.gz near.vcf $ext >mask$ext.txt || fail "mask $ext: $(head -3 mask$ext.txt)"
  done
  full_form && { [ "$(snvrecs om1000.vcf.gz | wc -l)" -lt "$(snvrecs om0.vcf.gz | wc -l)" ] || fail "mask: nothing dropped"; }

  # Failures in solver mode end non-zero and leave no output, index or
  # temporary: evidence of another chr1 length, a cut pre-output, a contig
  # outside the reference.
  zcat d.vcf.gz | sed 's/^##contig=<ID=chr1,length=[0-9]*/##contig=<ID=chr1,length=5/' | bgzip >dbad.vcf.gz
  tabix -p vcf dbad.vcf.gz
  head -c $(( $(stat -c %s all.vcf.gz) / 2 )) all.vcf.gz >cut.vcf.gz
  { zcat all.vcf.gz | grep '^#'; printf 'chrZ\t5\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n'; } >chrz.vcf
  n=0
  for c in "dbad.vcf.gz all.vcf.gz contigs in vcf dbad.vcf.gz are not compatible with the reference" \
    "d.vcf.gz cut.vcf.gz cut.vcf.gz" "d.vcf.gz chrz.vcf Pelwick: contig chrZ of chrz.vcf is not in the reference"; do
    n=$((n + 1))
    for t in $(case_threads $n 1 8); do
      set -- $c
      ev=$1 pre=$2
      shift 2
      msg="$*"
      run bad$t -t $t --temp_dir tt "${G[@]}" "${PW[@]}" --sv_solver --pre_output $pre --sv_data_tmp_output $ev \
        --sv_mate_tmp_output m.vcf.gz ob.vcf.gz
      [ $RC -ne 0 ] || fail "$pre/$ev -t $t: accepted"
      grep -qF -- "$msg" bad$t.err || fail "$pre/$ev -t $t: no '$msg' in $(tail -2 bad$t.err)"
      [ ! -e ob.vcf.gz ] && [ ! -e ob.vcf.gz.tbi ] || fail "$pre/$ev -t $t: output left"
      [ -z "$(ls -A tt)" ] || fail "$pre/$ev -t $t: temporaries left: $(find tt | head -3)"
    done
  done
else
  fail "no SV genome"
fi
finish
