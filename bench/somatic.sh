#!/usr/bin/env bash
# Tumor-normal benchmarks, side by side with the peers in one run:
#   bench/somatic.sh [--quick] [--threads "1 8"] [--only LIST]
# LIST is a comma-separated list of sections (contamination, haplotype, ravov,
# dazideduvedu, pelwick-snv, realistic, pelwick). The data sets of
# scripts/gen-tn-data.sh are made under bench/data/somatic when missing (the
# quick sets with --quick). Writes bench/results/somatic.md.
#
# contamination: ContaminationAssessment on the ctm set against the pileup
# floor (bcftools mpileup of the same reads at the same sites); an accuracy
# table of the planted fractions; the shares of the profile timers and the
# peak RSS against the number of site-categories.
#
# haplotype: DAzideduvedu on the speed set (the quick set with --quick): the
# detection scan against bcftools mpileup of the tumor and the normal (both
# pileup passes), the region pipeline's timer shares, its regions per second
# and their share of the genome, the scaling to more threads, the deep
# 2000x region's PairHMM time, and the peak RSS.
#
# ravov: RAvov on the accuracy set with the known sites, scored by
# scripts/somatic-accuracy.sh, beside the recall of a bcftools call baseline
# of the same reads; then its speed on the speed set (all seven outputs)
# against bcftools mpileup of the same two samples (one process at -t 1, an
# 8-way region scatter at -t 8), the time per base of the deep region, and
# the shares of the engine's stage timers.
#
# dazideduvedu: the somatic calls on the accuracy set (the quick set with
# --quick) scored by scripts/somatic-accuracy.sh per type and planted allele
# fraction, with the germline leaks; beside them the recall of bcftools
# mpileup | call -mv at the sites where the tumor carries an alternate (a
# sensitivity baseline only: its germline calls are no somatic false
# positives).
#
# pelwick-snv: the combined caller's SNV/indel calls (syn mode 0 and syn
# mode 4) on the accuracy set with the known sites, scored per type and
# planted allele fraction beside DAzideduvedu and the bcftools baseline of
# the same run, with the germline leaks and the syn-mode-4 wall against syn
# mode 0.
#
# realistic: the realistic tumor-normal set `tn` of
# scripts/gen-realistic-data.sh (REALISTIC_DIR, default build/realistic-data;
# made there when missing): DAzideduvedu, Pelwick's SNV/indel detector and
# RAvov at the largest thread count on the marked pair, scored by
# scripts/somatic-accuracy.sh on the PASS calls inside callable.bed per type
# and planted allele fraction, beside bcftools mpileup -a AD,DP | bcftools
# call -mv on the pair; the AF 0.1 SNVs also among the sites where the tumor
# shows >= 6 alternate reads of base quality >= 20 (samtools mpileup -Q20
# -q20); PASS calls at germline truth sites (any depth, and normal depth >=
# 10); and the same runs with the normal's read names made distinct from the
# tumor's, whose PASS sets must be the same.
#
# pelwick: the combined caller with its SV detector off against
# DAzideduvedu with the same settings (on the speed set, at each thread
# count); then, on the SV genome of scripts/gen-sv-data.sh (bench/data/sv),
# one sharded run of both detectors against separate DAzideduvedu and TNsv
# runs over the same reads (walls summed), with the peak RSS of each.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DRIVER=${DRIVER:-$ROOT/build/driver}
QUICK=
THREADS="1 8"
ONLY=contamination,haplotype,ravov,dazideduvedu,pelwick-snv,realistic,pelwick
while [ $# -gt 0 ]; do
  case $1 in
    --quick) QUICK=--quick ;;
    --threads) THREADS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    *) echo "usage: somatic.sh [--quick] [--threads \"1 8\"] [--only LIST]" >&2; exit 1 ;;
  esac
  shift
done
DATA=$ROOT/bench/data/somatic${QUICK:+-quick}
OUT=$ROOT/bench/results/somatic.md
mkdir -p "$ROOT/bench/results" "$DATA"
WORK=$(mktemp -d /tmp/qv_somatic_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
has() { [[ ",$ONLY," == *",$1,"* ]]; }
ours() { "$DRIVER" --help --algo "$1" >/dev/null 2>&1; }

{
  echo "# Tumor-normal benchmarks"
  echo
  echo "$(date -u +%F) on $(nproc) cores${QUICK:+, quick sets}"
  echo
} >"$OUT"

if has contamination && ours ContaminationAssessment; then
  bash "$ROOT/scripts/gen-tn-data.sh" "$DATA" ctm $QUICK
  C=$DATA/ctm
  CA="--algo ContaminationAssessment --pop_vcf $C/pop.vcf.gz --genotype_vcf $C/geno.vcf.gz"
  {
    echo "## Contamination"
    echo
    echo "Sites: $(wc -l <"$C/sites.bed"); peer: bcftools mpileup -R sites.bed -a AD (the pileup floor)."
    echo
    echo "| threads | ours wall s | ours CPU s | ours RSS MB | peer wall s | ratio |"
    echo "|---|---|---|---|---|---|"
  } >>"$OUT"
  peer="bcftools mpileup -R $C/sites.bed -f $C/ref.fa -a AD $C/mix5.bam"
  read -r pw pc pm < <(round_robin 3 "$peer")
  for t in $THREADS; do
    read -r w c m < <(round_robin 3 "$DRIVER -t $t -r $C/ref.fa -i $C/mix5.bam $CA $WORK/r.txt")
    echo "| $t | $w | $c | $((m / 1024)) | $pw | $(awk -v a="$w" -v b="$pw" 'BEGIN { printf "%.2f", a / b }') |" >>"$OUT"
  done
  # Where the time goes at one thread.
  "$DRIVER" -t 1 -r "$C/ref.fa" -i "$C/mix5.bam" $CA "$WORK/r.txt" 2>"$WORK/prof.err" >/dev/null
  {
    echo
    echo "Profile at -t 1:"
    echo
    echo '```'
    grep -E "fetch|calcReadEst|Engine_exec|done|execute" "$WORK/prof.err" || true
    echo '```'
    echo
    echo "| case | category | planted % | estimate % | 95% interval | sites |"
    echo "|---|---|---|---|---|---|"
  } >>"$OUT"
  while read -r bam type cat planted; do
    "$DRIVER" -t 8 -r "$C/ref.fa" -i "$C/$bam.bam" $CA --type "$type" "$WORK/a.txt" 2>/dev/null
    awk -F'\t' -v b="$bam" -v n="$cat" -v p="$planted" \
      'NR > 1 && $1 == n { printf "| %s | %s | %s | %s | [%s, %s] | %s |\n", b, n, p, $4, $6, $7, $8 }' \
      "$WORK/a.txt" >>"$OUT"
  done <<'EOF'
mix5 META META 5
mix2 META META 2
clean META META 0
mixrg READGROUP lane1 0
mixrg READGROUP lane2 10
twosample SAMPLE S1 5
twosample SAMPLE S2 0
EOF
  echo >>"$OUT"
fi
if has haplotype && ours DAzideduvedu; then
  if [ -n "$QUICK" ]; then HD=$DATA; else HD=$DATA-speed; fi
  bash "$ROOT/scripts/gen-tn-data.sh" "$HD" tn ${QUICK:---speed}
  H=$HD/tn
  DZ="--algo DAzideduvedu --tumor_sample TUMOR --normal_sample NORMAL"
  timer() { awk -v n="$1" '$1 == n ":" { print $(NF - 1) }' "$2"; }
  {
    echo "## Somatic haplotype caller (regions, no calls yet)"
    echo
    echo "Set: $H; peer of the detection scan: bcftools mpileup -f ref.fa tumor.bam normal.bam."
    echo
    echo "| threads | ours wall s | ours CPU s | ours RSS MB | peer wall s | ratio | regions | genome share | regions/s |"
    echo "|---|---|---|---|---|---|---|---|---|"
  } >>"$OUT"
  read -r pw pc pm < <(round_robin 1 "bcftools mpileup -f $H/ref.fa $H/tumor.bam $H/normal.bam -o /dev/null")
  genome=$(awk '{ s += $2 } END { print s }' "$H/ref.fa.fai")
  for t in $THREADS; do
    read -r w c m < <(round_robin 1 "$DRIVER -t $t -r $H/ref.fa -i $H/tn.bam $DZ --area_info $WORK/a$t.txt $WORK/o.vcf.gz")
    rows=$(grep -vc '^#' "$WORK/a$t.txt" || true)
    share=$(awk -v g="$genome" '!/^#/ { s += $3 - $2 + 1 } END { printf "%.3f", s / g }' "$WORK/a$t.txt")
    echo "| $t | $w | $c | $((m / 1024)) | $pw | $(awk -v a="$w" -v b="$pw" 'BEGIN { printf "%.2f", a / b }') | $rows | $share | $(awk -v r="$rows" -v a="$w" 'BEGIN { printf "%.1f", r / a }') |" >>"$OUT"
  done
  "$DRIVER" -t 1 -r "$H/ref.fa" -i "$H/tn.bam" $DZ "$WORK/o.vcf.gz" 2>"$WORK/dz.err" >/dev/null
  {
    echo
    echo "Timers at -t 1 (real seconds; detection: fetch_ref, fetch, calc, tracker):"
    echo
    echo '```'
    grep -E "^(fetch_ref|fetch|calc|tracker|region|assemble_region|fg_assemble|trim_region|pairhmm|realign|call_region|calc_region|execute):" "$WORK/dz.err" || true
    echo '```'
    echo
    echo "| deep region (2000x) | threads | wall s | pairhmm timer s |"
    echo "|---|---|---|---|"
  } >>"$OUT"
  for t in $THREADS; do
    read -r w c m < <(round_robin 1 "$DRIVER -t $t -r $H/ref.fa -i $H/deep_tn.bam --interval chr1:100001-102000 $DZ $WORK/d.vcf.gz")
    "$DRIVER" -t "$t" -r "$H/ref.fa" -i "$H/deep_tn.bam" --interval chr1:100001-102000 $DZ "$WORK/d.vcf.gz" \
      2>"$WORK/deep.err" >/dev/null
    echo "| chr1:100001-102000 | $t | $w | $(timer pairhmm "$WORK/deep.err") |" >>"$OUT"
  done
  if ours Zizudavovu; then
    read -r gw gc gm < <(round_robin 1 "$DRIVER -t ${THREADS##* } -r $H/ref.fa -i $H/tumor.bam --algo Zizudavovu $WORK/g.vcf.gz")
    echo >>"$OUT"
    echo "Germline haplotype caller on tumor.bam at -t ${THREADS##* }: $gw s wall (no target)." >>"$OUT"
  fi
  echo >>"$OUT"
fi
if has ravov && ours RAvov; then
  bash "$ROOT/scripts/gen-tn-data.sh" "$DATA" tn $QUICK
  T=$DATA/tn
  RV="--algo RAvov --tumor_sample TUMOR --normal_sample NORMAL"
  KNOWN="-d $T/dbsnp.vcf.gz --cosmic $T/cosmic.vcf.gz --pon $T/pon.vcf.gz"
  "$DRIVER" -t 8 -r "$T/ref.fa" -i "$T/tn.bam" $RV $KNOWN "$WORK/rv.vcf.gz" 2>/dev/null
  bash "$ROOT/scripts/somatic-accuracy.sh" "$T/ref.fa" "$T/somatic.vcf.gz" "$WORK/rv.vcf.gz" "$T/callable.bed" TUMOR \
    "$T/germline.vcf.gz" "$T/normal.bam" >"$WORK/rv.acc"
  # The baseline is not a somatic caller: only its recall of the tumor's
  # alternates means something.
  bcftools mpileup -a AD,DP -f "$T/ref.fa" "$T/tumor.bam" "$T/normal.bam" 2>/dev/null |
    bcftools call -mv -Oz -o "$WORK/bc.vcf.gz" 2>/dev/null
  bash "$ROOT/scripts/somatic-accuracy.sh" "$T/ref.fa" "$T/somatic.vcf.gz" "$WORK/bc.vcf.gz" "$T/callable.bed" TUMOR \
    >"$WORK/bc.acc"
  {
    echo "## RAvov accuracy (SNVs)"
    echo
    echo "| AF | TP | FP | FN | precision | recall | bcftools recall |"
    echo "|---|---|---|---|---|---|---|"
    awk -F'\t' 'NR == FNR { if ($1 == "SNP") r[$2] = $7; next }
      $1 == "SNP" { printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, r[$2] }' \
      "$WORK/bc.acc" "$WORK/rv.acc"
    echo
    echo "Germline: $(grep germline_leaks "$WORK/rv.acc") germline sites with normal depth >= 10."
    echo
  } >>"$OUT"

  # The speed set lives in a folder of its own (one set per folder); quick
  # runs time the quick set.
  SPEED=$T
  if [ -z "$QUICK" ]; then
    bash "$ROOT/scripts/gen-tn-data.sh" "$DATA/speed" tn --speed
    SPEED=$DATA/speed/tn
  fi
  outs() { echo "--call_stats_out $1.cs --stdcov_out $1.s --q20cov_out $1.q --power_out $1.p --tumor_depth_out $1.t --normal_depth_out $1.n $1.vcf.gz"; }
  peer1="bcftools mpileup -a AD,DP -f $SPEED/ref.fa $SPEED/tumor.bam $SPEED/normal.bam -Ou"
  # Eight equal slices of the genome, one process each.
  awk -v OFS='\t' '{ n = $2; s = int((n + 7) / 8); for (b = 0; b < n; b += s) print $1 ":" b + 1 "-" (b + s < n ? b + s : n) }' \
    "$SPEED/ref.fa.fai" >"$WORK/slices"
  peer8="xargs -P 8 -I R sh -c 'bcftools mpileup -r R -a AD,DP -f $SPEED/ref.fa $SPEED/tumor.bam $SPEED/normal.bam -Ou >/dev/null' <$WORK/slices"
  read -r p1w p1c p1m < <(round_robin 3 "$peer1")
  read -r p8w p8c p8m < <(round_robin 3 "$peer8")
  {
    echo "## RAvov speed (speed set, seven outputs)"
    echo
    echo "| threads | ours wall s | ours CPU s | ours RSS MB | bcftools wall s | ratio to one bcftools process |"
    echo "|---|---|---|---|---|---|"
  } >>"$OUT"
  for t in $THREADS; do
    read -r w c m < <(round_robin 3 "$DRIVER -t $t -r $SPEED/ref.fa -i $SPEED/tn.bam $RV $KNOWN $(outs "$WORK/sp")")
    pw=$p1w
    [ "$t" -gt 1 ] && pw=$p8w
    echo "| $t | $w | $c | $((m / 1024)) | $pw | $(awk -v a="$w" -v b="$p1w" 'BEGIN { printf "%.2f", a / b }') |" >>"$OUT"
  done
  # The deep region against the speed set, per reference base, from the
  # engine's own timer (the fixed start-up cost would swamp 2000 bases).
  engine_s() { awk '$1 == "Engine_exec:" { print $8 }' "$1"; }
  "$DRIVER" -t 1 -r "$T/ref.fa" -i "$T/deep_tn.bam" $RV $(outs "$WORK/dp") 2>"$WORK/deep.err" >/dev/null
  "$DRIVER" -t 1 -r "$SPEED/ref.fa" -i "$SPEED/tn.bam" $RV $KNOWN $(outs "$WORK/pr") 2>"$WORK/rvprof.err" >/dev/null
  dw=$(engine_s "$WORK/deep.err")
  sw=$(engine_s "$WORK/rvprof.err")
  glen=$(awk '{ s += $2 } END { print s }' "$SPEED/ref.fa.fai")
  {
    echo
    echo "Deep region (2000 bases at 2000x/500x), engine time: $(awk -v d="$dw" -v s="$sw" -v g="$glen" \
      'BEGIN { printf "%.2f us per base against %.3f us on the speed set (%.1fx; %.2fx per read base at 2500x against 120x)", d / 2000 * 1e6, s / g * 1e6, (d / 2000) / (s / g), (d / 2000 / 2500) / (s / g / 120) }')"
    echo
    echo "Profile at -t 1:"
    echo
    echo '```'
    grep -E "^(fetch|fetch_ref|fetch_db|fetch_vcf|find_overlaps|stage1|stage2|stage3|Engine_exec|execute|overall)" \
      "$WORK/rvprof.err" || true
    echo '```'
    echo
  } >>"$OUT"
fi
if has dazideduvedu && ours DAzideduvedu; then
  bash "$ROOT/scripts/gen-tn-data.sh" "$DATA" tn $QUICK
  A=$DATA/tn
  T=${THREADS##* }
  read -r w c m < <(round_robin 1 "$DRIVER -t $T -r $A/ref.fa -i $A/tn.bam --algo DAzideduvedu --tumor_sample TUMOR \
    --normal_sample NORMAL -d $A/dbsnp.vcf.gz --cosmic $A/cosmic.vcf.gz --pon $A/pon.vcf.gz $WORK/dz.vcf.gz")
  bcftools mpileup -a AD,DP -f "$A/ref.fa" "$A/tumor.bam" "$A/normal.bam" 2>/dev/null |
    bcftools call -mv -Oz -o "$WORK/bc.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$WORK/bc.vcf.gz"
  acc() {
    local calls=$1
    shift
    bash "$ROOT/scripts/somatic-accuracy.sh" "$A/ref.fa" "$A/somatic.vcf.gz" "$calls" "$A/callable.bed" TUMOR "$@"
  }
  {
    echo "## Somatic calls (DAzideduvedu)"
    echo
    echo "Set: $A; ours at -t $T: $w s wall, $((m / 1024)) MB peak RSS. Special truth sites left out."
    echo
    echo "| type | AF | TP | FP | FN | precision | recall | bcftools recall |"
    echo "|---|---|---|---|---|---|---|---|"
    join -t: <(acc "$WORK/dz.vcf.gz" "$A/germline.vcf.gz" "$A/normal.bam" | awk -F'\t' 'NF == 7 && NR > 1 {
        print $1 " " $2 ":" $3 " | " $4 " | " $5 " | " $6 " | " $7 }' | sort) \
      <(acc "$WORK/bc.vcf.gz" | awk -F'\t' 'NF == 7 && NR > 1 { print $1 " " $2 ":" $7 }' | sort) |
      awk -F: '{ split($1, k, " "); print "| " k[1] " | " k[2] " | " $2 " | " $3 " |" }'
    echo
    acc "$WORK/dz.vcf.gz" "$A/germline.vcf.gz" "$A/normal.bam" | grep '^germline_leaks'
    echo
  } >>"$OUT"
fi
if has pelwick-snv && ours Pelwick; then
  bash "$ROOT/scripts/gen-tn-data.sh" "$DATA" tn $QUICK
  A=$DATA/tn
  T=${THREADS##* }
  KN="-d $A/dbsnp.vcf.gz --cosmic $A/cosmic.vcf.gz --pon $A/pon.vcf.gz"
  PW="--algo Pelwick --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv"
  { read -r w0 c0 m0; read -r w4 c4 m4; read -r wd cd md; } < <(round_robin 1 \
    "$DRIVER -t $T -r $A/ref.fa -i $A/tn.bam $PW $KN $WORK/pw0.vcf.gz" \
    "$DRIVER -t $T -r $A/ref.fa -i $A/tn.bam $PW $KN --syn_mode $WORK/pw4.vcf.gz" \
    "$DRIVER -t $T -r $A/ref.fa -i $A/tn.bam --algo DAzideduvedu --tumor_sample TUMOR --normal_sample NORMAL $KN \
      $WORK/dzs.vcf.gz")
  bcftools mpileup -a AD,DP -f "$A/ref.fa" "$A/tumor.bam" "$A/normal.bam" 2>/dev/null |
    bcftools call -mv -Oz -o "$WORK/bcs.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$WORK/bcs.vcf.gz"
  score() {  # CALLS [GERMLINE NORMAL_BAM]: "TYPE AF:TP | FP | FN | precision | recall" lines
    local calls=$1
    shift
    bash "$ROOT/scripts/somatic-accuracy.sh" "$A/ref.fa" "$A/somatic.vcf.gz" "$calls" "$A/callable.bed" TUMOR "$@" |
      awk -F'\t' 'NF == 7 && NR > 1 { print $1 " " $2 ":" $3 " | " $4 " | " $5 " | " $6 " | " $7 }' | sort
  }
  recall() { score "$@" | awk -F' [|] ' '{ split($1, k, ":"); print k[1] ":" $NF }'; }
  {
    echo "## Pelwick SNV/indel calls against DAzideduvedu"
    echo
    echo "Set: $A at -t $T; syn mode 0: $w0 s wall, syn mode 4: $w4 s (ratio $(awk -v a="$w4" -v b="$w0" \
      'BEGIN { printf "%.2f", a / b }')), DAzideduvedu: $wd s. Special truth sites left out."
    echo
    echo "| type | AF | syn 0 TP | FP | FN | precision | recall | syn 4 TP | FP | FN | precision | recall | DAzideduvedu recall | bcftools recall |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    join -t: <(score "$WORK/pw0.vcf.gz") <(score "$WORK/pw4.vcf.gz") | join -t: - <(recall "$WORK/dzs.vcf.gz") |
      join -t: - <(recall "$WORK/bcs.vcf.gz") |
      awk -F: '{ split($1, k, " "); print "| " k[1] " | " k[2] " | " $2 " | " $3 " | " $4 " | " $5 " |" }'
    echo
    for f in pw0 pw4 dzs; do
      echo "$f: $(bash "$ROOT/scripts/somatic-accuracy.sh" "$A/ref.fa" "$A/somatic.vcf.gz" "$WORK/$f.vcf.gz" \
        "$A/callable.bed" TUMOR "$A/germline.vcf.gz" "$A/normal.bam" | grep '^germline_leaks')"
      echo
    done
  } >>"$OUT"
fi
if has realistic && ours DAzideduvedu; then
  RD=${REALISTIC_DIR:-$ROOT/build/realistic-data}
  bash "$ROOT/scripts/gen-realistic-data.sh" tn "$RD"
  R=$RD/tn
  T=${THREADS##* }
  SM="--tumor_sample TUMOR --normal_sample NORMAL"
  CALLERS="dz pw rv"
  declare -A CALLER=([dz]="--algo DAzideduvedu $SM" [pw]="--algo Pelwick $SM --disable_detector sv"
    [rv]="--algo RAvov $SM")
  declare -A LABEL=([dz]=DAzideduvedu [pw]="Pelwick SNV/indel" [rv]=RAvov [bc]="bcftools call")
  # The normal's names made distinct from the tumor's.
  samtools view -h "$R/normal.marked.bam" | awk 'BEGIN { FS = OFS = "\t" } /^@/ { print; next } { $1 = "n." $1; print }' |
    samtools view -b -o "$WORK/normal.renamed.bam" -
  samtools merge -f -o "$WORK/tn.renamed.bam" "$R/tumor.marked.bam" "$WORK/normal.renamed.bam" 2>/dev/null
  samtools index "$WORK/tn.renamed.bam"
  declare -A WALL
  for c in $CALLERS; do
    read -r w _ m < <(round_robin 1 "$DRIVER -t $T -r $R/ref.fa -i $R/tn.marked.bam ${CALLER[$c]} $WORK/$c.vcf.gz")
    WALL[$c]="$w s, $((m / 1024)) MB"
    "$DRIVER" -t "$T" -r "$R/ref.fa" -i "$WORK/tn.renamed.bam" ${CALLER[$c]} "$WORK/$c.renamed.vcf.gz" 2>/dev/null
  done
  read -r w _ _ < <(round_robin 1 "bcftools mpileup -a AD,DP -f $R/ref.fa $R/tumor.marked.bam $R/normal.marked.bam |
    bcftools call -mv -Oz -o $WORK/bc.vcf.gz")
  WALL[bc]="$w s"
  # The AF 0.1 SNVs the tumor shows with >= 6 alternate reads of base
  # quality >= 20.
  bcftools view -H -i 'INFO/AF=0.1 && TYPE="snp"' "$R/truth_somatic.vcf.gz" |
    awk -v OFS='\t' '{ print $1, $2 - 1, $2, $5 }' >"$WORK/af01.bed"
  samtools mpileup -Q20 -q20 -l "$WORK/af01.bed" -f "$R/ref.fa" "$R/tumor.marked.bam" 2>/dev/null |
    /usr/bin/python3 -c '
import re, sys
alt = {}
for line in open(sys.argv[1]):
    c, b, e, a = line.split()
    alt[(c, e)] = a.upper()
for line in sys.stdin:
    f = line.split("\t")
    a = alt.get((f[0], f[1]))
    bases = re.sub(r"\^.", "", f[4])
    # Inserted and deleted sequences (+2AC, -1T) are no bases of this column.
    while True:
        m = re.search(r"[+-](\d+)", bases)
        if not m:
            break
        bases = bases[:m.start()] + bases[m.end() + int(m.group(1)):]
    if a and bases.upper().count(a) >= 6:
        print("%s\t%s" % (f[0], f[1]))' "$WORK/af01.bed" >"$WORK/af01.seen"
  bcftools view -T "$WORK/af01.seen" -i 'INFO/AF=0.1 && TYPE="snp"' "$R/truth_somatic.vcf.gz" -Oz -o "$WORK/af01.vcf.gz"
  tabix -f -p vcf "$WORK/af01.vcf.gz"
  acc() {  # CALLS [TRUTH]: somatic-accuracy.sh lines "TYPE AF:TP | FP | FN | precision | recall"
    bash "$ROOT/scripts/somatic-accuracy.sh" "$R/ref.fa" "${2:-$R/truth_somatic.vcf.gz}" "$1" "$R/callable.bed" TUMOR |
      awk -F'\t' 'NF == 7 && NR > 1 { print $1 " " $2 ":" $3 " | " $4 " | " $5 " | " $6 " | " $7 }' | sort
  }
  recall() { acc "$@" | awk -F' [|] ' '{ split($1, k, ":"); print k[1] ":" $NF }'; }
  pass_at() {  # CALLS SITES: PASS calls of the tumor at the sites
    bcftools view -H -f .,PASS -s TUMOR -c1 -T "$2" "$1" 2>/dev/null | wc -l
  }
  bcftools query -f '%CHROM\t%POS\n' "$R/truth_germline.vcf.gz" | sort -u >"$WORK/germ.txt"
  samtools depth -a -b <(awk -v OFS='\t' '{ print $1, $2 - 1, $2 }' "$WORK/germ.txt") "$R/normal.marked.bam" |
    awk '$3 >= 10 { print $1 "\t" $2 }' >"$WORK/germ10.txt"
  passes() { bcftools query -f '%CHROM:%POS:%REF:%ALT\n' -i 'FILTER="PASS" || FILTER="."' "$1" | sort; }
  {
    echo "## Realistic tumor-normal set"
    echo
    echo "Set: $R (TUMOR 40x, NORMAL 20x, names recurring across the two, duplicates marked), -t $T;" \
      "PASS calls inside callable.bed. $(grep -c . "$WORK/af01.seen") of" \
      "$(grep -c . "$WORK/af01.bed") AF 0.1 SNVs show >= 6 alternate reads of base quality >= 20 (row 0.1 seen)."
    echo
    echo "| caller | type | AF | TP | FP | FN | precision | recall | bcftools recall |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for c in $CALLERS; do
      join -t: <(acc "$WORK/$c.vcf.gz"; acc "$WORK/$c.vcf.gz" "$WORK/af01.vcf.gz" | sed -n 's/^SNP 0.1:/SNP 0.1 seen:/p') \
        <(recall "$WORK/bc.vcf.gz"; recall "$WORK/bc.vcf.gz" "$WORK/af01.vcf.gz" | sed -n 's/^SNP 0.1:/SNP 0.1 seen:/p') |
        sort | awk -F: -v n="${LABEL[$c]}" '{ split($1, k, " "); a = k[2] (k[3] ? " " k[3] : "")
          print "| " n " | " k[1] " | " a " | " $2 " | " $3 " |" }'
    done
    echo
    echo "| caller | wall | PASS at germline sites | of them normal depth >= 10 | PASS calls | distinct normal names: PASS calls differing |"
    echo "|---|---|---|---|---|---|"
    for c in $CALLERS bc; do
      same=NA
      [ "$c" = bc ] || same=$(comm -3 <(passes "$WORK/$c.vcf.gz") <(passes "$WORK/$c.renamed.vcf.gz") | wc -l)
      echo "| ${LABEL[$c]} | ${WALL[$c]} | $(pass_at "$WORK/$c.vcf.gz" "$WORK/germ.txt") |" \
        "$(pass_at "$WORK/$c.vcf.gz" "$WORK/germ10.txt") | $(passes "$WORK/$c.vcf.gz" | wc -l) | $same |"
    done
    echo
  } >>"$OUT"
fi
cat "$OUT"
if has pelwick && ours Pelwick; then
  if [ -n "$QUICK" ]; then PD=$DATA; else PD=$DATA-speed; fi
  bash "$ROOT/scripts/gen-tn-data.sh" "$PD" tn ${QUICK:---speed}
  P=$PD/tn
  # DAzideduvedu set as Pelwick sets its detector.
  DZ="--algo DAzideduvedu --tumor_sample TUMOR --normal_sample NORMAL --pcr_indel_model conservative \
--filter_str_contraction 0 --filter_t_alt_frac 0.015 --max_normalAlt_active 4"
  PW="--algo Pelwick --tumor_sample TUMOR --normal_sample NORMAL"
  {
    echo "## Pelwick, SV detector off, against DAzideduvedu ($(basename "$PD") set)"
    echo
    echo "| threads | Pelwick wall s | RSS MB | DAzideduvedu wall s | RSS MB | ratio (target <= 1.10) |"
    echo "|---|---|---|---|---|---|"
  } >>"$OUT"
  for t in $THREADS; do
    { read -r a ac am; read -r b bc bm; } < <(round_robin 3 \
      "$DRIVER -t $t -r $P/ref.fa -i $P/tn.bam $PW --disable_detector sv $WORK/pw.vcf.gz" \
      "$DRIVER -t $t -r $P/ref.fa -i $P/tn.bam $DZ $WORK/dz.vcf.gz")
    echo "| $t | $a | $((am / 1024)) | $b | $((bm / 1024)) | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }') |" >>"$OUT"
  done
  SVDATA=$ROOT/bench/data/sv${QUICK:+-quick}
  bash "$ROOT/scripts/gen-sv-data.sh" "$SVDATA" $QUICK
  G="-r $SVDATA/ref.fa -i $SVDATA/tumor.bam -i $SVDATA/normal.bam"
  T8=${THREADS##* }
  shards=$(cut -f1 "$SVDATA/ref.fa.fai" | paste -sd,)
  read -r l1 l2 l3 < <(round_robin 1 \
    "$DRIVER -t $T8 $G --shard $shards $PW --sv_data_tmp_output $WORK/d.vcf.gz --sv_mate_tmp_output $WORK/m.vcf.gz $WORK/p.vcf.gz" \
    "$DRIVER -t $T8 $G $DZ $WORK/dz.vcf.gz" \
    "$DRIVER -t $T8 $G --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output $WORK/td.vcf.gz --mate_tmp_output $WORK/tm.vcf.gz $WORK/t" |
    awk '{ printf "%s,%s ", $1, $3 } END { print "" }')
  IFS=, read -r pw prss <<<"$l1"
  IFS=, read -r dw drss <<<"$l2"
  IFS=, read -r tw trss <<<"$l3"
  {
    echo
    echo "## Pelwick, both detectors in one sharded pass, against separate runs ($(basename "$SVDATA"), -t $T8)"
    echo
    echo "| run | wall s | peak RSS MB |"
    echo "|---|---|---|"
    echo "| Pelwick (SNV/indel + SV evidence) | $pw | $((prss / 1024)) |"
    echo "| DAzideduvedu | $dw | $((drss / 1024)) |"
    echo "| TNsv | $tw | $((trss / 1024)) |"
    echo
    echo "Wall against the sum: $(awk -v a="$pw" -v b="$dw" -v c="$tw" 'BEGIN { printf "%.2f", a / (b + c) }') (target <= 1.0);" \
      "RSS against the larger plus 20%: $(awk -v a="$prss" -v b="$drss" -v c="$trss" 'BEGIN { m = b > c ? b : c; printf "%.2f", a / (1.2 * m) }') (target <= 1.0)."
    echo
  } >>"$OUT"
  # End to end (SV stage and merge included) against the three separate
  # steps it replaces: DAzideduvedu, TNsv and the SV core on its evidence.
  DRIVER_TEST=${DRIVER_TEST:-$ROOT/build/tests/driver_test}
  read -r l1 l2 < <(round_robin 1 \
    "$DRIVER -t $T8 $G $PW $WORK/pe.vcf.gz" \
    "$DRIVER_TEST -t $T8 $G --interval chr1:1-1 --algo TestSVCore --tumor_sample TUMOR --normal_sample NORMAL \
      --clip_evidence $WORK/td.vcf.gz --pair_evidence $WORK/tm.vcf.gz $WORK/core.vcf.gz" |
    awk '{ printf "%s,%s ", $1, $3 } END { print "" }')
  IFS=, read -r ew erss <<<"$l1"
  IFS=, read -r cw crss <<<"$l2"
  {
    echo "Pelwick end to end (both detectors, SV stage, merge): $ew s, $((erss / 1024)) MB; SV core on the TNsv" \
      "evidence: $cw s. Against DAzideduvedu + TNsv + core: $(awk -v a="$ew" -v b="$dw" -v c="$tw" -v d="$cw" \
      'BEGIN { printf "%.2f", a / (b + c + d) }') (target <= 1.0)."
    echo
  } >>"$OUT"
fi
