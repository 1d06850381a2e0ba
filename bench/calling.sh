#!/usr/bin/env bash
# Accuracy and speed of our variant callers side by side with bcftools and
# freebayes on the simulated calling data (scripts/gen-calling-data.sh).
#
#   bench/calling.sh [--quick] [--threads "1 8"] [--only LIST] [--pairs N]
#   bench/calling.sh --realistic DIR
#   bench/calling.sh --full DIR [--pairs N] [--threads "1 8"]
#
# --only takes a comma-separated list of: peers, genotyper, zizudavovu,
# velkaris, joint. Each of our callers runs only when the driver knows it.
# At -t 1 every tool runs as one process; at -t N the peers run their usual
# scatter (N equal-length region chunks with xargs -P N, then bcftools concat)
# and our driver runs with -t N. Accuracy comes from the one-process runs,
# scored by scripts/calling-accuracy.sh inside the callable mask; freebayes'
# records are scored at QUAL >= 20.
#
# Full mode: accuracy on s1 (and s2, s3 for Zizudavovu and the joint road) of
# bench/data/calling, timings there and on the speed set bench/data/calling-10m;
# tables in bench/results/calling.md. --quick: the 300-kb set of ctest
# ($CALLING_QUICK_DIR, default $BUILD_DIR/testdata/calling-quick), accuracy
# only, into $BUILD_DIR/calling-quick.md.
#
# --realistic DIR: accuracy only, on the realistic germline sets of
# scripts/gen-realistic-data.sh under DIR (germline15, germline30, germline40,
# each when complete), duplicates marked: bcftools mpileup | call -mv against
# Zizudavovu and Velkaris at the default confidence and at --call_conf 10
# --emit_conf 10 (-t 8), scored inside each set's callable mask; the false
# positives of every caller by class (bench/fp_classes.py); and the breakend
# records of each of our outputs, plus one Velkaris run with bnd among its
# variant types. No structural variant is planted in these sets: a run that
# asked for no breakends and wrote one fails the script (exit 1). Tables in
# bench/results/calling-realistic.md.
#
# --full DIR: speed only, on bench/gen-data.sh's full set in DIR (40 Mb,
# about 30x; reads.bam). Duplicates are marked first with LocusCollector and
# Dedup at -t 8 (not timed, into the scratch folder). Then, per thread count,
# bcftools mpileup | call -mv, freebayes and Zizudavovu alternate PAIRS times
# (medians): at -t N > 1 the peers run N region chunks in parallel and the
# concatenation is timed with them; at -t 1 only Zizudavovu runs (a
# one-process peer over 40 Mb would take hours). Table in
# bench/results/calling-full.md, with the machine's load before and after.
# DRIVER=path runs that driver instead of building $BUILD_DIR/driver.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

QUICK=0
THREADS="1 8"
PAIRS=1
REALISTIC=
FULL=
ONLY=peers,genotyper,zizudavovu,velkaris,joint
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --threads) THREADS=${2:?}; shift ;;
    --pairs) PAIRS=${2:?}; shift ;;
    --only) ONLY=${2:?}; shift ;;
    --realistic) REALISTIC=${2:?}; shift ;;
    --full) FULL=${2:?}; shift ;;
    *) echo "calling.sh: unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
for k in ${ONLY//,/ }; do
  case "$k" in
    peers | genotyper | zizudavovu | velkaris | joint) ;;
    *) echo "calling.sh: unknown --only key '$k' (peers, genotyper, zizudavovu, velkaris, joint)" >&2; exit 1 ;;
  esac
done
for t in $THREADS $PAIRS; do
  [[ "$t" =~ ^[1-9][0-9]*$ ]] || { echo "calling.sh: '$t' is not a positive integer" >&2; exit 1; }
done
wanted() { [[ ",$ONLY," == *",$1,"* ]]; }

BUILD=${BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
# DRIVER names a driver built elsewhere (then nothing is built here).
if [ -n "${DRIVER:-}" ]; then
  D=$DRIVER
else
  if [ "$QUICK" = 0 ] && [ -z "$FULL" ]; then BUILD_DIR=$BUILD bash scripts/build.sh >/dev/null; fi
  D=$BUILD/driver
fi

if [ -n "$REALISTIC" ]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvcallreal.XXXXXX")
  trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
  mkdir -p bench/results
  OUT=bench/results/calling-realistic.md
  # Our runs: name and the algorithm's words. The "-bnd" runs ask for
  # breakends; every other run asks for none and must write none.
  RUNS=(
    "zizudavovu|Zizudavovu"
    "zizudavovu-conf10|Zizudavovu --call_conf 10 --emit_conf 10"
    "velkaris|Velkaris"
    "velkaris-conf10|Velkaris --call_conf 10 --emit_conf 10"
    "velkaris-bnd|Velkaris --var_type snp,indel,bnd"
    "velkaris-bnd-conf10|Velkaris --var_type snp,indel,bnd --call_conf 10 --emit_conf 10"
  )
  ACC=$WORK/accuracy.md FPC=$WORK/fp-classes.md BND=$WORK/breakends.md
  BND_FAIL=0
  for set in germline15 germline30 germline40; do
    S=$REALISTIC/$set
    [ -e "$S/.complete" ] || continue
    B=$S/reads.marked.bam
    bcftools mpileup -f "$S/ref.fa" -a AD,DP "$B" 2>/dev/null | bcftools call -mv -Oz -o "$WORK/bcftools.vcf.gz" 2>/dev/null
    callers=(bcftools)
    for run in "${RUNS[@]}"; do
      c=${run%%|*}
      # shellcheck disable=SC2086 # the algorithm's words split on purpose
      "$D" -t 8 -r "$S/ref.fa" -i "$B" --algo ${run#*|} "$WORK/$c.vcf.gz" 2>/dev/null
      callers+=("$c")
    done
    for c in "${callers[@]}"; do
      # The breakend run is only counted: its breakend alleles are no
      # sequence the scorer's normalisation takes.
      if [[ "$c" != *-bnd* ]]; then
        # The scorer keeps its lists (FP, FN) in its own folder under $WORK.
        mkdir -p "$WORK/acc.$set.$c"
        TMPDIR=$WORK/acc.$set.$c KEEP=1 bash scripts/calling-accuracy.sh "$S/ref.fa" "$S/truth.vcf.gz" \
          "$WORK/$c.vcf.gz" "$S/callable.bed" |
          awk -v s="$set" -v c="$c" '$1 == "SNP" || $1 == "INDEL" { printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", s, c, $1, $2, $3, $4, $5, $6, $7 }' |
          tee -a "$ACC"
        lists=$(echo "$WORK/acc.$set.$c"/qvacc.*)
        /usr/bin/python3 bench/fp_classes.py "$B" "$S/truth.vcf.gz" "$S/repeats.bed" "$lists/fp.snps" "$lists/fp.indels" |
          awk -v s="$set" -v c="$c" -v OFS=' | ' '{ $1 = $1; print "| " s, c, $0 " |" }' >> "$FPC"
      fi
      [ "$c" = bcftools ] && continue
      # Breakend records: an ALT allele in breakend notation (a "." first or
      # last, or a mate in brackets) or SVTYPE=BND.
      read -r total bnd <<< "$(bcftools view -H "$WORK/$c.vcf.gz" | awk -F'\t' '
        { n++; split($5, a, ","); b = ($8 ~ /(^|;)SVTYPE=BND(;|$)/)
          for (i in a) if (length(a[i]) > 1 && a[i] ~ /^\.|\.$|[][]/) b = 1
          k += b }
        END { print n + 0, k + 0 }')"
      asked=no
      [[ "$c" == *-bnd* ]] && asked=yes
      echo "| $set | $c | $asked | $total | $bnd |" >> "$BND"
      if [ "$asked" = no ] && [ "$bnd" -gt 0 ]; then BND_FAIL=1; fi
    done
  done
  {
    echo "# Germline calling on the realistic sets ($(date -u +%F))"
    echo
    echo "| set | caller | type | TP | FP | FN | precision | recall | F1 |"
    echo "|---|---|---|---|---|---|---|---|---|"
    cat "$ACC"
    echo
    echo "False positives by class (a record counts in every class that fits it; bench/fp_classes.py):"
    echo
    echo "| set | caller | type | FP | near_indel | repeat | truth_site | low_mapq | duplicates | allele_balance | other |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    cat "$FPC"
    echo
    echo "Breakend records (no structural variant is planted in these sets):"
    echo
    echo "| set | output | breakends asked | records | breakend records |"
    echo "|---|---|---|---|---|"
    cat "$BND"
  } >"$OUT"
  cat "$OUT"
  if [ "$BND_FAIL" = 1 ]; then
    echo "calling.sh: a run that asked for no breakends wrote breakend records" >&2
    exit 1
  fi
  exit 0
fi
# has_algo NAME: the driver exists and prints NAME's usage (help mode exits 0
# for every name, so the usage line is the test).
# grep reads the whole help text: with pipefail, -q would stop early and the
# driver, cut off by SIGPIPE, would make the pipeline fail at random.
has_algo() { [ -x "$D" ] && "$D" --help --algo "$1" 2>&1 | grep "^Usage for $1:" >/dev/null; }

if [ -n "$FULL" ]; then
  [ -x "$D" ] || { echo "calling.sh: no driver at $D" >&2; exit 1; }
elif [ "$QUICK" = 1 ]; then
  DATA=${CALLING_QUICK_DIR:-$BUILD/testdata/calling-quick}
  bash scripts/gen-calling-data.sh "$DATA" --quick >/dev/null
  SETS=("$DATA")
  OUT=$BUILD/calling-quick.md
else
  DATA=$ROOT/bench/data/calling
  bash scripts/gen-calling-data.sh "$DATA"
  SETS=("$DATA" "$ROOT/bench/data/calling-10m")
  bash scripts/gen-calling-data.sh "${SETS[1]}" --size 10000000 --samples 1
  mkdir -p bench/results
  OUT=bench/results/calling.md
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvcalling.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
. "$ROOT/bench/lib.sh"
FAILED=0

# The tools that run, in table order: the peers, then each of our callers
# that the driver knows.
TOOLS=()
wanted peers && TOOLS+=(bcftools freebayes)
wanted genotyper && has_algo Genotyper && TOOLS+=(genotyper)
wanted zizudavovu && has_algo Zizudavovu && TOOLS+=(zizudavovu)
wanted velkaris && has_algo Velkaris && TOOLS+=(velkaris)
wanted joint && has_algo Zizudavovu && has_algo VURUzidud && TOOLS+=(joint)
[ ${#TOOLS[@]} -gt 0 ] || { echo "calling.sh: nothing to run for --only $ONLY" >&2; exit 1; }

samples_of() { sed -n 's/.*samples=\([0-9]*\).*/\1/p' "$1/.complete"; }
# chunks SET N: N region chunks of equal length over the reference of SET,
# as $WORK/chunks.<set>.N/I.reg (bcftools -r) and I.bed (freebayes -t).
chunks() {
  local dir=$WORK/chunks.$(basename "$1").$2
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    awk -v n="$2" -v dir="$dir" -F'\t' '
      { name[NR] = $1; len[NR] = $2; total += $2 }
      END {
        size = int((total + n - 1) / n); c = 0; left = size
        for (i = 1; i <= NR; i++) for (b = 0; b < len[i]; ) {
          e = b + left; if (e > len[i]) e = len[i]
          reg[c] = reg[c] (reg[c] == "" ? "" : ",") name[i] ":" b + 1 "-" e
          printf "%s\t%d\t%d\n", name[i], b, e > (dir "/" c ".bed")
          left -= e - b; b = e
          if (left == 0 && c < n - 1) { c++; left = size }
        }
        for (i = 0; i < n; i++) { printf "%s\n", reg[i] > (dir "/" i ".reg"); close(dir "/" i ".bed") }
      }' "$1/ref.fa.fai"
  fi
  echo "$dir"
}

# command TOOL SET THREADS PREFIX: the command line of TOOL on s1 of SET (the
# joint road: on every sample), writing PREFIX.vcf.gz (freebayes: PREFIX.vcf).
command_of() {
  local tool=$1 set=$2 t=$3 p=$4 r=$2/ref.fa b=$2/s1.bam ch i parts=""
  case "$tool" in
    bcftools)
      if [ "$t" = 1 ]; then
        echo "bcftools mpileup -f $r -a AD,DP $b | bcftools call -mv -Oz -o $p.vcf.gz"
      else
        ch=$(chunks "$set" "$t")
        for ((i = 0; i < t; i++)); do parts+=" $p.$i.vcf.gz"; done
        echo "seq 0 $((t - 1)) | xargs -P $t -I{} bash -c 'bcftools mpileup -f $r -a AD,DP -r \$(cat $ch/{}.reg) $b | bcftools call -mv -Oz -o $p.{}.vcf.gz' && bcftools concat -Oz -o $p.vcf.gz$parts"
      fi ;;
    freebayes)
      if [ "$t" = 1 ]; then
        echo "freebayes -f $r $b > $p.vcf"
      else
        ch=$(chunks "$set" "$t")
        for ((i = 0; i < t; i++)); do parts+=" $p.$i.vcf"; done
        echo "seq 0 $((t - 1)) | xargs -P $t -I{} bash -c 'freebayes -f $r -t $ch/{}.bed $b > $p.{}.vcf' && bcftools concat -Ov -o $p.vcf$parts"
      fi ;;
    genotyper) echo "$D -t $t -r $r -i $b --algo Genotyper --var_type both $p.vcf.gz" ;;
    zizudavovu) echo "$D -t $t -r $r -i $b --algo Zizudavovu $p.vcf.gz" ;;
    velkaris) echo "$D -t $t -r $r -i $b --algo Velkaris $p.vcf.gz" ;;
    joint)
      local n s gv=""
      n=$(samples_of "$set")
      for ((i = 1; i <= n; i++)); do
        s=s$i
        parts+="$D -t $t -r $r -i $set/$s.bam --algo Zizudavovu --emit_mode gvcf $p.$s.g.vcf.gz && "
        gv+=" -v $p.$s.g.vcf.gz"
      done
      echo "$parts$D -t $t -r $r --algo VURUzidud$gv $p.vcf.gz" ;;
  esac
}
calls_of() { [ "$1" = freebayes ] && echo "$2.vcf" || echo "$2.vcf.gz"; }

if [ -n "$FULL" ]; then
  [ -e "$FULL/.complete" ] || { echo "calling.sh: $FULL is not a complete bench/gen-data.sh full set" >&2; exit 1; }
  # The commands below read SET/ref.fa and SET/s1.bam.
  SET=$WORK/full
  mkdir -p "$SET"
  ln -s "$(cd "$FULL" && pwd)/ref.fa" "$SET/ref.fa"
  ln -s "$(cd "$FULL" && pwd)/ref.fa.fai" "$SET/ref.fa.fai"
  "$D" -t 8 -r "$SET/ref.fa" -i "$FULL/reads.bam" --algo LocusCollector --fun score_info "$WORK/score.txt.gz"
  "$D" -t 8 -r "$SET/ref.fa" -i "$FULL/reads.bam" --algo Dedup --score_info "$WORK/score.txt.gz" \
    --metrics "$WORK/dedup.txt" "$SET/s1.bam"
  [ -e "$SET/s1.bam.bai" ] || samtools index "$SET/s1.bam"
  mkdir -p bench/results
  OUT=bench/results/calling-full.md
  load0=$(uptime | sed 's/.*load average: //')
  : > "$WORK/speed"
  for t in $THREADS; do
    if [ "$t" = 1 ]; then tools=(zizudavovu); else tools=(bcftools freebayes zizudavovu); fi
    cmds=()
    for tool in "${tools[@]}"; do cmds+=("$(command_of "$tool" "$SET" "$t" "$WORK/full.$tool.t$t")"); done
    res=$(round_robin "$PAIRS" "${cmds[@]}")
    paste <(printf '%s\n' "${tools[@]}") <(echo "$res") | awk -v t="$t" '{print $1, t, $2, $3, $4}' >> "$WORK/speed"
  done
  load1=$(uptime | sed 's/.*load average: //')
  {
    echo "# Variant calling speed on the full set ($(date -u +%F), $(nproc) cores)"
    echo
    echo "$FULL (duplicates marked by LocusCollector + Dedup, not timed). Median of $PAIRS alternated run(s); CPU is user + system. Load average (1, 5, 15 min) before: $load0; after: $load1."
    echo
    echo "| tool | threads | wall s | CPU s | peak RSS MB | ours/bcftools | ours/freebayes | ours -t 1 / -t N |"
    echo "|---|---|---|---|---|---|---|---|"
    awk '
      NR == FNR { w[$1 " " $2] = $3; next }
      function r(k) { return (k in w) && w[k] > 0 && $1 == "zizudavovu" ? sprintf("%.2f", $3 / w[k]) : "-" }
      function s() { k = "zizudavovu 1"; return (k in w) && $1 == "zizudavovu" && $2 != 1 ? sprintf("%.2f", w[k] / $3) : "-" }
      { printf "| %s | %s | %.2f | %.2f | %.0f | %s | %s | %s |\n", $1, $2, $3, $4, $5 / 1024, r("bcftools " $2), r("freebayes " $2), s() }
    ' "$WORK/speed" "$WORK/speed"
  } > "$OUT"
  cat "$OUT"
  exit 0
fi

{
  echo "# Variant calling ($([ "$QUICK" = 1 ] && echo quick || echo full), $(date -u +%F), $(nproc) cores)"
  echo
} > "$OUT"

# Timed runs: per data set and thread count, the tools alternate PAIRS times.
# Rows "set tool threads wall cpu rss_kb" go to $WORK/speed.
: > "$WORK/speed"
for set in "${SETS[@]}"; do
  tag=$(basename "$set")
  for t in $THREADS; do
    cmds=()
    for tool in "${TOOLS[@]}"; do cmds+=("$(command_of "$tool" "$set" "$t" "$WORK/$tag.$tool.t$t")"); done
    if ! res=$(round_robin "$PAIRS" "${cmds[@]}"); then FAILED=1; continue; fi
    paste <(printf '%s\n' "${TOOLS[@]}") <(echo "$res") | awk -v s="$tag" -v t="$t" '{print s, $1, t, $2, $3, $4}' >> "$WORK/speed"
  done
done

# Accuracy: the one-process runs on the accuracy set.
tag=$(basename "$DATA")
for tool in "${TOOLS[@]}"; do
  p=$WORK/$tag.$tool.t1
  if [ ! -s "$(calls_of "$tool" "$p")" ]; then
    measure "$(command_of "$tool" "$DATA" 1 "$p")" >/dev/null || FAILED=1
  fi
done
# Zizudavovu also on the other samples, so the joint road can be compared
# per sample. The driver's output does not depend on its thread count.
EXTRA=()
if [[ " ${TOOLS[*]} " == *" zizudavovu "* ]]; then
  for ((i = 2; i <= $(samples_of "$DATA"); i++)); do
    p=$WORK/$tag.zizudavovu.s$i
    measure "$D -t $(nproc) -r $DATA/ref.fa -i $DATA/s$i.bam --algo Zizudavovu $p.vcf.gz" >/dev/null || FAILED=1
    EXTRA+=("zizudavovu s$i $p.vcf.gz")
  done
fi

acc_header="| tool | sample | SNP TP | SNP FP | SNP FN | SNP precision | SNP recall | SNP F1 | SNP GT conc. | indel TP | indel FP | indel FN | indel precision | indel recall | indel F1 | indel GT conc. | indel recall 1-5 | 6-20 | >20 |"
{
  echo "## Accuracy"
  echo
  echo "$(samples_of "$DATA") sample(s) of $tag ($(sed 's/^v1 //' "$DATA/.complete")), each scored against its truth inside its callable mask; one-process runs; freebayes at QUAL >= 20."
  echo
  echo "$acc_header"
  echo "$acc_header" | sed 's/[^|]*|/---|/g; s/^---|/|/'
} >> "$OUT"
echo; sed -n '/^## Accuracy/,$p' "$OUT"
# score NAME SAMPLE CALLS [CALL_SAMPLE]: one accuracy row.
score() {
  local name=$1 s=$2 calls=$3 res
  if [ ! -s "$calls" ]; then echo "calling.sh: $name made no $calls" >&2; FAILED=1; return 0; fi
  if [ "$name" = freebayes ]; then
    bcftools view -i 'QUAL>=20' -Oz -o "$WORK/fb.q20.vcf.gz" "$calls"
    calls=$WORK/fb.q20.vcf.gz
  fi
  if ! res=$(bash scripts/calling-accuracy.sh "$DATA/ref.fa" "$DATA/truth_$s.vcf.gz" "$calls" \
    "$DATA/callable_$s.bed" ${4:-}); then FAILED=1; return 0; fi
  echo "$res" | awk -F'\t' -v n="$name" -v s="$s" '
    $1 == "SNP" || $1 == "INDEL" { for (i = 2; i <= 8; i++) row = row " | " $i }
    $1 == "1-5" || $1 == "6-20" || $1 == ">20" { row = row " | " $4 }
    END { print "| " n " | " s row " |" }' | tee -a "$OUT"
}
for tool in "${TOOLS[@]}"; do
  p=$WORK/$tag.$tool.t1
  if [ "$tool" = joint ]; then
    for ((i = 1; i <= $(samples_of "$DATA"); i++)); do score joint "s$i" "$p.vcf.gz" "s$i"; done
  else
    score "$tool" s1 "$(calls_of "$tool" "$p")"
  fi
done
for e in "${EXTRA[@]}"; do
  read -r name s calls <<< "$e"
  score "$name" "$s" "$calls"
done

if [ "$QUICK" = 0 ]; then
  {
    echo
    echo "## Speed"
    echo
    echo "Median of $PAIRS run(s); CPU is user + system; peak RSS is that of the largest single process (a scattered peer runs several at once). Ratios: our wall time over the peer's at the same thread count. The joint road runs every sample of the set."
    echo
    echo "| data | tool | threads | wall s | CPU s | peak RSS MB | ours/bcftools | ours/freebayes |"
    echo "|---|---|---|---|---|---|---|---|"
  } >> "$OUT"
  echo; sed -n '/^## Speed/,$p' "$OUT"
  awk '
    NR == FNR { if ($2 == "bcftools" || $2 == "freebayes") peer[$1 " " $2 " " $3] = $4; next }
    function ratio(p) { k = $1 " " p " " $3; return (($2 == "bcftools" || $2 == "freebayes") || !(k in peer) || peer[k] == 0) ? "-" : sprintf("%.2f", $4 / peer[k]) }
    { printf "| %s | %s | %s | %.2f | %.2f | %.0f | %s | %s |\n", $1, $2, $3, $4, $5, $6 / 1024, ratio("bcftools"), ratio("freebayes") }
  ' "$WORK/speed" "$WORK/speed" | tee -a "$OUT"
fi
echo
echo "results: $OUT"
[ "$FAILED" = 0 ] || { echo "calling.sh: some runs failed" >&2; exit 1; }
