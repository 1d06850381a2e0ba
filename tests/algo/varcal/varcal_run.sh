#!/usr/bin/env bash
# VarCal end to end on the annotated call set of the test data (varcal/):
# the recal VCF (bcftools, tabix), the tranches recounted from the recal
# values, the plot file, separation of planted true and false calls,
# identical outputs for any thread count and seed, and the edge runs.
#   varcal_run.sh full     the whole set (many training runs)
#   varcal_run.sh errors   option and input errors and the small edge runs
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init varcal "${QV_DRIVER:?}"
MODE=${1:-full}
T=$QV_TESTDATA
D=$T/varcal
REF=$T/ref.fa
PY=/usr/bin/python3

base=(--algo VarCal --vcf "$D/snps_annot.vcf.gz"
  --resource "$D/truth_train.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=12
  --resource "$D/known.vcf.gz" --resource_param dbsnp,known=true,training=false,truth=false,prior=2
  --annotation QD --annotation MQ --annotation FS --annotation SOR)
# vc NAME THREADS [extra args...]: a run writing NAME.vcf.gz, NAME.tranches, NAME.plot.
# A whole-set run at -t 1 trains the models and the fold models on one
# thread: on a machine loaded several times over it can take minutes, and
# the default limit of a run would end it as if it had hung.
vc() {
  local n=$1 t=$2
  shift 2
  RUN_TIMEOUT=${RUN_TIMEOUT:-600} run "$n" -r "$REF" -t "$t" "${base[@]}" --tranches_file "$WORK/$n.tranches" \
    --plot_file "$WORK/$n.plot" "$@" "$WORK/$n.vcf.gz"
}
body() { bgzip -dc "$1" | grep -v '^##QuorvaneCommandLine'; }
no_outputs() {  # NAME: neither recal, index, tranches nor plot left
  local n=$1
  for f in "$n.vcf.gz" "$n.vcf.gz.tbi" "$n.tranches" "$n.plot"; do
    [ ! -e "$WORK/$f" ] || fail "$n: $f left behind"
  done
}

# A tiny call set for the quick runs: 40 SNPs on chr3, 25 of them training
# sites, two annotations; and the same without SNPs.
mk_small() {
  $PY - "$WORK" "$REF.fai" <<'PY'
import random, subprocess, sys
work, fai = sys.argv[1], sys.argv[2]
contigs = [l.split("\t")[:2] for l in open(fai)]
head = ["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%s>" % (c, n) for c, n in contigs]
head.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
r = random.Random(3)
calls, train, indels = [], [], []
for i in range(40):
    pos = 100 + 50 * i
    calls.append("chr3\t%d\t.\tA\tG\t50\tPASS\tQD=%.2f;FS=%.2f;C=1" % (pos, r.gauss(10, 2), r.gauss(5, 1)))
    if i < 25:
        train.append("chr3\t%d\t.\tA\tG\t.\tPASS\t." % pos)
    indels.append("chr3\t%d\t.\tA\tAT\t50\tPASS\tQD=%.2f;FS=%.2f" % (pos, r.gauss(10, 2), r.gauss(5, 1)))
badlen = [h.replace("length=16500", "length=999") for h in head]
# Values that are there but no finite number: three in QD, one in FS.
odd = list(calls)
for i, (k, v) in {3: ("QD", "inf"), 10: ("QD", "1e400"), 30: ("QD", "-inf"), 12: ("FS", "nan")}.items():
    f = odd[i].split("\t")
    f[7] = ";".join(k + "=" + v if kv.startswith(k + "=") else kv for kv in f[7].split(";"))
    odd[i] = "\t".join(f)
for name, recs in (("small", calls), ("small_train", train), ("small_indel", indels), ("small_odd", odd),
                   ("small_train2", train[:2]), ("elsewhere", [
        "chr2\t%d\t.\tA\tG\t.\tPASS\t." % (1000 + 10 * i) for i in range(5)])):
    with open("%s/%s.vcf" % (work, name), "w") as f:
        f.write("\n".join(head + recs) + "\n")
    if name == "small":
        with open("%s/badlen.vcf" % work, "w") as f:
            f.write("\n".join(badlen + recs) + "\n")
        subprocess.run(["bgzip", "-f", "%s/badlen.vcf" % work], check=True)
        subprocess.run(["tabix", "-p", "vcf", "%s/badlen.vcf.gz" % work], check=True)
    subprocess.run(["bgzip", "-f", "%s/%s.vcf" % (work, name)], check=True)
    subprocess.run(["tabix", "-p", "vcf", "%s/%s.vcf.gz" % (work, name)], check=True)
PY
}
# Its calls are all alike: only a threshold near the bulk finds negative
# training data among them.
small=(--algo VarCal --vcf "$WORK/small.vcf.gz" --resource "$WORK/small_train.vcf.gz"
  --resource_param truth,known=false,training=true,truth=true,prior=12 --annotation QD --annotation FS
  --bad_lod_thresh -2)

if [ "$MODE" = errors ]; then
  mk_small
  # Construction errors: status 1, nothing written (they end before any
  # thread starts: one thread count is enough).
  while IFS='|' read -r msg args; do
    [ -n "$msg" ] || continue
    eval "set -- $args"
    for t in 8; do
      run err -r "$REF" -t $t "$@"
      [ "$RC" -eq 1 ] || fail "[$msg]: status $RC"
      grep -qF -- "$msg" "$WORK/err.err" || fail "[$msg] missing: $(tail -2 "$WORK/err.err")"
      no_outputs o
    done
  done <<EOF
VarCal: missing option --tranches_file|"\${small[@]}" "\$WORK/o.vcf.gz"
VarCal: missing option --annotation|--algo VarCal --vcf "\$WORK/small.vcf.gz" --resource "\$WORK/small_train.vcf.gz" --resource_param t,training=true --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: missing options --resource and --resource_param|--algo VarCal --vcf "\$WORK/small.vcf.gz" --annotation QD --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: missing input vcf file|--algo VarCal --resource "\$WORK/small_train.vcf.gz" --resource_param t,training=true --annotation QD --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: --resource_param need follow --resource|"\${small[@]}" --resource "\$WORK/small_train.vcf.gz" --resource "\$WORK/small_train.vcf.gz" --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: --resource_param need follow --resource|--algo VarCal --resource_param t,training=true --vcf "\$WORK/small.vcf.gz" --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: --annotation QD duplicated|"\${small[@]}" --annotation QD --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: tranche val 101 is out of range [0.000000, 100.000000]|"\${small[@]}" --tranche 101 --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: max_gaussians val 0 is not an integer >= 1|"\${small[@]}" --max_gaussians 0 --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: max_iter val 0 is not an integer >= 1|"\${small[@]}" --max_iter 0 --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: plot_simu_steps val 0 is not an integer >= 1|"\${small[@]}" --plot_simu_steps 0 --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: plot_sample_size val -1 is not an integer >= 0|"\${small[@]}" --plot_sample_size -1 --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: Invalid var_type value FOO|"\${small[@]}" --var_type FOO --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
VarCal: extra argument after output|"\${small[@]}" --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz" "\$WORK/p.vcf.gz"
VarCal: Contigs in vcf|"\${small[@]}" --vcf "\$WORK/badlen.vcf.gz" --tranches_file "\$WORK/o.tranches" "\$WORK/o.vcf.gz"
EOF
  # Initialisation and finishing errors: status 255, nothing written.
  while IFS='|' read -r msg args; do
    [ -n "$msg" ] || continue
    eval "set -- $args"
    for t in 1 8; do
      run err -r "$REF" -t $t "$@" --tranches_file "$WORK/o.tranches" --plot_file "$WORK/o.plot" "$WORK/o.vcf.gz"
      [ "$RC" -eq 255 ] || fail "[$msg]: status $RC"
      grep -qF -- "$msg" "$WORK/err.err" || fail "[$msg] missing: $(tail -2 "$WORK/err.err")"
      no_outputs o
    done
  done <<EOF
ValCal: Failed to parse training data source truth|--algo VarCal --vcf "\$WORK/small.vcf.gz" --resource "\$WORK/small_train.vcf.gz" --resource_param truth --annotation QD
resource_param: Invalid prior value abc|--algo VarCal --vcf "\$WORK/small.vcf.gz" --resource "\$WORK/small_train.vcf.gz" --resource_param truth,prior=abc --annotation QD
Training data is constant for annotation C for var_tpe SNP. Please remove C from annotations|"\${small[@]}" --annotation C
There is no training data for annotation XX for var_type SNP. Please remove XX from annotations|"\${small[@]}" --annotation XX
VarCal: no positive training data|--algo VarCal --vcf "\$WORK/small.vcf.gz" --resource "\$WORK/elsewhere.vcf.gz" --resource_param t,training=true,truth=true --annotation QD --annotation FS
VarCal: the positive training set has 2 variants, fewer than the 3 (annotations + 1) a model of 2 annotations needs|--algo VarCal --vcf "\$WORK/small.vcf.gz" --resource "\$WORK/small_train2.vcf.gz" --resource_param t,training=true,truth=true --annotation QD --annotation FS
Algo VarCal does not support sharded traversal mode|--shard chr3 "\${small[@]}"
EOF
  # Values that are no finite number are missing values: one warning per
  # annotation with its count, and every record scored, at any thread count.
  for t in 1 8; do
    run odd$t -r "$REF" -t $t "${small[@]}" --vcf "$WORK/small_odd.vcf.gz" --tranches_file "$WORK/odd$t.tranches" \
      "$WORK/odd$t.vcf.gz"
    [ "$RC" -eq 0 ] || fail "non-finite values -t $t: status $RC: $(tail -2 "$WORK/odd$t.err")"
    [ "$(grep -c 'not a finite number' "$WORK/odd$t.err")" = 2 ] &&
      grep -qxF "Warning: annotation QD is not a finite number in 3 records; treated as missing" "$WORK/odd$t.err" &&
      grep -qxF "Warning: annotation FS is not a finite number in 1 record; treated as missing" "$WORK/odd$t.err" ||
      fail "-t $t: non-finite warnings: $(grep -i finite "$WORK/odd$t.err")"
    [ "$(bcftools view -H "$WORK/odd$t.vcf.gz" | wc -l)" -eq 40 ] || fail "-t $t: non-finite values: record count"
    bcftools query -f '%INFO/VQSLOD\n' "$WORK/odd$t.vcf.gz" | awk '$1 !~ /^-?[0-9]+\.[0-9]+$/ { exit 1 }' ||
      fail "-t $t: a VQSLOD that is not a finite number"
  done
  cmp -s <(body "$WORK/odd1.vcf.gz") <(body "$WORK/odd8.vcf.gz") || fail "non-finite values: -t 1 and -t 8 differ"
  # A threshold below every score: the negative set takes the worst-scoring
  # variants, as many as the negative model has free parameters (two
  # components in two dimensions: 2 x (2 + 3) + 1 = 11), and says so.
  run neg -r "$REF" -t 8 "${small[@]}" --bad_lod_thresh -1000 --tranches_file "$WORK/neg.tranches" "$WORK/neg.vcf.gz"
  [ "$RC" -eq 0 ] || fail "negative top-up: status $RC: $(tail -2 "$WORK/neg.err")"
  grep -qxF "Warning: added 11 variants to the negative training set, the next worst-scoring: 0 scored below --bad_lod_thresh, fewer than the 11 the negative model needs" \
    "$WORK/neg.err" && grep -qxF "negative training data size 11" "$WORK/neg.err" ||
    fail "negative top-up message: $(grep -i negative "$WORK/neg.err")"
  [ "$(bcftools view -H -i 'INFO/NEGATIVE_TRAIN_SITE=1' "$WORK/neg.vcf.gz" | wc -l)" -eq 11 ] ||
    fail "negative top-up: NEGATIVE_TRAIN_SITE count"
  # A tranches or plot file that cannot be written completely fails the run
  # and takes the recal file with it.
  for side in "--tranches_file /dev/full" "--tranches_file $WORK/o.tranches --plot_file /dev/full"; do
    run full -r "$REF" -t 8 "${small[@]}" $side "$WORK/o.vcf.gz"
    [ "$RC" -eq 255 ] && grep -qF "VarCal: Failed to close file /dev/full: No space left on device" "$WORK/full.err" ||
      fail "[$side]: status $RC $(tail -1 "$WORK/full.err")"
    no_outputs o
  done
  finish
  exit 0
fi

# ----------------------------------------------------------------- full runs
vc main 8
[ "$RC" -eq 0 ] || fail "main run: status $RC: $(tail -3 "$WORK/main.err")"
R=$WORK/main.vcf.gz
bcftools view "$R" >/dev/null 2>&1 || fail "bcftools cannot read the recal file"
[ "$(tabix -l "$R" | tr '\n' ' ')" = "chr1 chr2 chr3 " ] || fail "tabix -l: $(tabix -l "$R")"
expected=$(bcftools view -H -v snps -i 'FILTER="PASS" || FILTER="."' "$D/snps_annot.vcf.gz" | wc -l)
got=$(bcftools view -H "$R" | wc -l)
[ "$got" -eq "$expected" ] || fail "recal records $got, passing SNP records $expected"
bgzip -dc "$R" | grep -v '^#' | awk -F'\t' '
  $4 != "N" || $5 != "<VQSR>" { bad = "REF/ALT " $0 }
  $8 !~ /^END=[0-9]+;/ || $8 !~ /VQSLOD=-?[0-9]+\.[0-9][0-9][0-9][0-9];/ { bad = "INFO " $8 }
  { c = $8; sub(/.*culprit=/, "", c); if (c !~ /^(QD|MQ|FS|SOR|NULL)$/) bad = "culprit " c }
  END { if (bad) { print bad; exit 1 } }' || fail "recal records"
bgzip -dc "$R" | grep '^#' | sed 's/Date="[^"]*"/DATE/' > "$WORK/head.txt"
cat > "$WORK/head.expected" <<EOF
##fileformat=VCFv4.2
##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">
##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description="This variant was used to build the negative training set of bad variants">
##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description="This variant was used to build the positive training set of good variants">
##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds ratio of being a true variant versus being false under the trained gaussian mixture model">
##INFO=<ID=culprit,Number=1,Type=String,Description="The annotation which was the worst performing in the Gaussian mixture model, likely the reason why the variant was filtered out">
##QuorvaneCommandLine.VarCal=<ID=VarCal,Version="quorvane-genomics-201711.01",DATE,CommandLine="$QV_DRIVER -r $REF -t 8 ${base[*]} --tranches_file $WORK/main.tranches --plot_file $WORK/main.plot $R">
##contig=<ID=chr1,length=2500000,assembly=hg19>
##contig=<ID=chr2,length=300000,assembly=hg19>
##contig=<ID=chr3,length=16500,assembly=hg19>
##reference=file://$REF
#CHROM	POS	ID	REF	ALT	QUAL	FILTER	INFO
EOF
diff "$WORK/head.expected" "$WORK/head.txt" >&2 || fail "recal header"
bgzip -dc "$R" | grep -qE '^##QuorvaneCommandLine.*Date="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"' ||
  fail "command-line date"
for m in "data size = " "positive training data size " "negative training data size " "maxGaussians = 8"; do
  grep -qF "$m" "$WORK/main.err" || fail "stderr lacks '$m'"
done

# Tranches: layout, monotone cut-offs, the 100 line, and a recount of the
# truth columns from the printed VQSLOD values (ties at the cut-off aside).
TR=$WORK/main.tranches
[ "$(sed -n 1p "$TR")" = "# Variant quality score tranches file" ] || fail "tranches line 1"
[ "$(sed -n 2p "$TR")" = "# Version number 5" ] || fail "tranches line 2"
[ "$(sed -n 3p "$TR")" = "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity" ] ||
  fail "tranches column line"
[ "$(tail -n +4 "$TR" | cut -d, -f1,7 | tr '\n' ' ')" = "90.00,VQSRTrancheSNP0.00to90.00 99.00,VQSRTrancheSNP90.00to99.00 99.90,VQSRTrancheSNP99.00to99.90 100.00,VQSRTrancheSNP99.90to100.00 " ] ||
  fail "tranche targets and names: $(tail -n +4 "$TR")"
bcftools query -f '%CHROM\t%POS\t%INFO/VQSLOD\n' "$R" > "$WORK/lod.tsv"
bcftools query -f '%CHROM\t%POS\n' "$D/truth_train.vcf.gz" > "$WORK/truth.tsv"
# check_tranches TRANCHES RECAL: the truth columns recounted from the
# printed VQSLOD values (ties at the cut-off aside), monotone cut-offs, the
# 100 line, and each tranche's truth sensitivity near its target. The cut
# is placed on held-out scores, so the truth sites, which the positive
# model trained on, pass with their own VQSLOD at the target share or more:
# never less (one site of slack), and no more than the target's EXCESS
# above it (plus one site). EXCESS is the largest such excess measured on
# this fixture (11,713 truth sites) with seeds 47382911 (the default), 1 and
# 2, each at 8 starts and at 1: truth sensitivity 0.9939-0.9951 at 90,
# 0.9997 at 99, 1.0000 at 99.9 and 100. A cut that passes every truth site
# is above the bound at 90 and 99.
EXCESS="90.00=0.0951 99.00=0.0097 99.90=0.0010 100.00=0"
check_tranches() {
  local tr=$1 recal=$2
  bcftools query -f '%CHROM\t%POS\t%INFO/VQSLOD\n' "$recal" > "$tr.lod"
  awk -F, -v lods="$tr.lod" -v truth="$WORK/truth.tsv" -v n="$got" -v excess="$EXCESS" '
  BEGIN {
    split(excess, e, " "); for (i in e) { split(e[i], kv, "="); X[kv[1]] = kv[2] }
    while ((getline l < truth) > 0) { split(l, a, "\t"); T[a[1] ":" a[2]] = 1 }
    while ((getline l < lods) > 0) {
      split(l, a, "\t"); k++; V[k] = a[3]; IT[k] = (a[1] ":" a[2]) in T
      if (k == 1 || a[3] + 0 < min) min = a[3] + 0
    }
  }
  NR > 3 {
    cut = $6 + 0; acc = 0; calls = 0; ties = 0
    for (i = 1; i <= k; i++) if (IT[i]) { acc++; if (V[i] + 0 >= cut) calls++; if (V[i] == $6) ties++ }
    if (NR > 4 && cut > prev) { print "minVQSLod increases at " $1; bad = 1 }
    prev = cut
    if ($9 != acc) { print "accessibleTruthSites " $9 " != " acc; bad = 1 }
    d = $10 - calls; if (d < 0) d = -d
    if (d > ties) { print "callsAtTruthSites " $10 " != " calls; bad = 1 }
    if ($11 + 0 < $1 / 100 - 1 / acc - 0.00005) { print "truthSensitivity " $11 " below " $1; bad = 1 }
    if (!($1 in X)) { print "no measured excess for target " $1; bad = 1 }
    if ($11 + 0 > $1 / 100 + X[$1] + 1 / acc + 0.00005) { print "truthSensitivity " $11 " too far above " $1; bad = 1 }
    if ($1 == "100.00") {
      if ($2 + $3 != n) { print "numKnown + numNovel " $2 + $3 " != " n; bad = 1 }
      if ($11 != "1.0000") { print "sensitivity at 100: " $11; bad = 1 }
      if (sprintf("%.4f", min) != $6) { print "100 cut-off " $6 " != lowest VQSLOD " min; bad = 1 }
    }
  }
  END { exit bad }' "$tr"
}
check_tranches "$TR" "$R" || fail "tranches recount"
# The bound from above bites: a 90 line moved to the lowest VQSLOD, its
# counts made to agree, passes every truth site and must fail, on that
# ground alone.
{
  head -3 "$TR"
  awk -F, -v OFS=, '$1 == "100.00" { low = $6; all = $9 } $1 == "90.00" { l = $0 }
    END { $0 = l; $6 = low; $10 = all; $11 = "1.0000"; print }' "$TR"
} > "$WORK/all.tranches"
check_tranches "$WORK/all.tranches" "$R" > "$WORK/all.check" && fail "a 90 cut passing every truth site passes the check"
[ "$(cat "$WORK/all.check")" = "truthSensitivity 1.0000 too far above 90.00" ] ||
  fail "doctored 90 cut: $(cat "$WORK/all.check"), $(tail -1 "$WORK/all.tranches")"

# Separation against the planted truth.
$PY - "$WORK/lod.tsv" "$D/truth_ids.txt" "$TR" "$D/snps_annot.vcf.gz" <<'PY' || fail "separation"
import gzip, sys
lods, ids, tr, calls = sys.argv[1:5]
truth = {}
for l in open(ids):
    c, p, t, k = l.split()
    truth[(c, p)] = int(t)
def auc(pairs):
    pairs = sorted(pairs)
    pos = sum(t for _, t in pairs); neg = len(pairs) - pos
    s, i = 0.0, 0
    while i < len(pairs):
        j = i
        while j < len(pairs) and pairs[j][0] == pairs[i][0]: j += 1
        s += (i + 1 + j) / 2 * sum(t for _, t in pairs[i:j]); i = j
    return (s - pos * (pos + 1) / 2) / (pos * neg)
lod = [(float(v), truth[(c, p)]) for c, p, v in (l.split() for l in open(lods))]
cut = [float(l.split(",")[5]) for l in open(tr) if l.startswith("99.00,")][0]
kept = [t for v, t in lod if v >= cut]
ntrue = sum(t for _, t in lod)
a = auc(lod)
prec, unf, rec = sum(kept) / len(kept), ntrue / len(lod), sum(kept) / ntrue
single = {}
for l in gzip.open(calls, "rt"):
    f = l.split("\t")
    if l[0] == "#" or len(f[3]) != 1 or len(f[4]) != 1: continue
    info = dict(kv.split("=") for kv in f[7].strip().split(";"))
    for k in ("QD", "FS"): single.setdefault(k, []).append((float(info[k]), truth[(f[0], f[1])]))
print("AUC %.4f (QD %.4f, FS %.4f) precision@99 %.4f (unfiltered %.4f) recall %.4f" % (
    a, auc(single["QD"]), auc(single["FS"]), prec, unf, rec), file=sys.stderr)
assert a >= 0.90 and 0.45 <= auc(single["QD"]) <= 0.55 and 0.45 <= auc(single["FS"]) <= 0.55
assert prec >= 0.80 and rec >= 0.90
PY

# Plot file: every pair's data and simulation blocks.
P=$WORK/main.plot
$PY - "$P" <<'PY' || fail "plot file"
import sys
names = None
lines = open(sys.argv[1]).read().split("\n")[:-1]
i, pairs = 0, 0
while i < len(lines):
    h = lines[i]; assert h.startswith("#SNP_vqsr_data_"), h
    c, k = map(int, h.split("_")[-2:]); assert c < k
    cols = lines[i + 1].split(","); assert cols[2:] == ["outcome", "traning", "known"], cols
    i += 2
    while not lines[i].startswith("#"):
        v = lines[i].split(","); assert len(v) == 5 and v[2] in ("-1", "1") and v[3] in ("-1", "1") and v[4] in ("-1", "1"), v
        i += 1
    assert lines[i] == "#SNP_vqsr_simu_%d_%d" % (c, k), lines[i]
    assert lines[i + 1] == "%s,%s,lod" % (cols[0], cols[1])
    for l in lines[i + 2:i + 2 + 61 * 61]:
        assert -4 <= float(l.split(",")[2]) <= 4, l
    i += 2 + 61 * 61; pairs += 1
assert pairs == 6, pairs
PY

# Determinism: thread counts, a repeated seed, another partsize, srand 0.
# The thread counts are compared at partsize 1000, where the data fall in
# some thirty chunks: at the default partsize this set is one chunk, so the
# run at -t 8 shares out the fold models alone, which the runs below share
# out too, with the chunks of every model nested below them. Two training
# starts are enough to show what these runs are about, and cheaper (the
# starts run one after the other at any thread count).
vc p1 1 --partsize 1000 --srand 99 --restarts 2
[ "$RC" -eq 0 ] || fail "partsize 1000 -t 1 run: status $RC: $(tail -2 "$WORK/p1.err")"
vc p8 8 --partsize 1000 --srand 99 --restarts 2
for x in vcf.gz tranches plot; do [ -s "$WORK/p8.$x" ] || fail "partsize run: no $x"; done
cmp -s <(body "$WORK/p1.vcf.gz") <(body "$WORK/p8.vcf.gz") || fail "partsize 1000: thread counts differ"
cmp -s "$WORK/p1.tranches" "$WORK/p8.tranches" && cmp -s "$WORK/p1.plot" "$WORK/p8.plot" || fail "partsize 1000 side files"
vc s0 8 --srand 0 --restarts 2
[ "$RC" -eq 0 ] || fail "srand 0: status $RC"
cmp -s <(body "$R") <(body "$WORK/s0.vcf.gz") && fail "srand 0 gave the default seed's output"

# Training sites that are not truth sites: no held-out models and no
# tranche (the tranches file keeps only its three header lines), and the
# scores and plot of the run where they are truth sites too (the partsize
# run's, with its options): being truth only places the cuts.
run notruth -r "$REF" -t 8 "${base[@]/truth=true/truth=false}" --partsize 1000 --srand 99 --restarts 2 \
  --tranches_file "$WORK/notruth.tranches" --plot_file "$WORK/notruth.plot" "$WORK/notruth.vcf.gz"
[ "$RC" -eq 0 ] || fail "no truth sites: status $RC: $(tail -2 "$WORK/notruth.err")"
cmp -s <(body "$WORK/p8.vcf.gz") <(body "$WORK/notruth.vcf.gz") || fail "no truth sites: the recal file differs"
cmp -s "$WORK/p8.plot" "$WORK/notruth.plot" || fail "no truth sites: the plot file differs"
cmp -s <(head -3 "$TR") "$WORK/notruth.tranches" || fail "no truth sites: tranches $(cat "$WORK/notruth.tranches")"
# One training start: the held-out cuts still come from 8 folds, and the
# tranches keep their promise within the bounds above.
vc r1 8 --restarts 1
[ "$RC" -eq 0 ] || fail "--restarts 1: status $RC: $(tail -2 "$WORK/r1.err")"
cmp -s <(body "$R") <(body "$WORK/r1.vcf.gz") && fail "--restarts 1 gave the scores of 8 starts"
check_tranches "$WORK/r1.tranches" "$WORK/r1.vcf.gz" || fail "--restarts 1: tranches recount"

# Input filters, MQ cap, tranche order (two training starts: these checks
# read which records, tranches and columns are written, not the scores).
vc lq 8 --ignore_input_filters LowQual --max_mq 60 --tranche 99 --tranche 90 --restarts 2
lowqual=$(bcftools view -H -v snps -i 'FILTER="LowQual"' "$D/snps_annot.vcf.gz" | wc -l)
[ "$(bcftools view -H "$WORK/lq.vcf.gz" | wc -l)" -eq $((expected + lowqual)) ] || fail "LowQual records not back"
[ "$(tail -n +4 "$WORK/lq.tranches" | cut -d, -f1,7 | tr '\n' ' ')" = "90.00,VQSRTrancheSNP0.00to90.00 99.00,VQSRTrancheSNP90.00to99.00 " ] ||
  fail "--tranche 99 --tranche 90: $(tail -n +4 "$WORK/lq.tranches")"
maxmq=$(bcftools query -f '%INFO/MQ\n' "$D/snps_annot.vcf.gz" | grep -v '^\.$' | sort -g | tail -1)
grep -qF "maximum values of MQ in the vcf files is $(printf '%f' "$maxmq"), bigger than --max_mq 60.000000" "$WORK/lq.err" ||
  fail "max_mq warning: $(grep maximum "$WORK/lq.err")"
grep -q '^#SNP_vqsr_data' "$WORK/lq.plot" && ! grep -q ',MQ,\|^MQ,' "$WORK/lq.plot" && grep -q 'logit_MQ' "$WORK/lq.plot" ||
  fail "logit_MQ plot columns"

# Aggregate data train but are not written; BOTH scores indels too.
vc both 8 --var_type BOTH --aggregate_data "$D/truth_all.vcf.gz" --restarts 2
[ "$RC" -eq 0 ] || fail "BOTH: status $RC $(tail -2 "$WORK/both.err")"
all=$(bcftools view -H -i 'FILTER="PASS" || FILTER="."' "$D/snps_annot.vcf.gz" | wc -l)
[ "$(bcftools view -H "$WORK/both.vcf.gz" | wc -l)" -eq "$all" ] || fail "BOTH record count"
grep -q ',BOTH,' "$WORK/both.tranches" || fail "BOTH model in the tranches"

# INDEL on a call set without indels: header-only recal, empty plot.
mk_small
run ind -r "$REF" -t 8 "${small[@]}" --var_type INDEL --tranches_file "$WORK/ind.tranches" --plot_file "$WORK/ind.plot" \
  "$WORK/ind.vcf.gz"
[ "$RC" -eq 0 ] || fail "INDEL skip: status $RC"
grep -qF "maxGaussians = 4" "$WORK/ind.err" && grep -qF "could not find training data. Skip the recalibration." "$WORK/ind.err" ||
  fail "INDEL skip messages"
[ "$(bcftools view -H "$WORK/ind.vcf.gz" | wc -l)" -eq 0 ] && [ -f "$WORK/ind.vcf.gz.tbi" ] || fail "INDEL skip recal file"
[ "$(wc -l < "$WORK/ind.tranches")" -eq 3 ] && [ ! -s "$WORK/ind.plot" ] || fail "INDEL skip side files"
# Too few training sites only warn.
run few -r "$REF" -t 8 "${small[@]}" --tranches_file "$WORK/few.tranches" "$WORK/few.vcf.gz"
grep -qF "positive training data size 25 (Warning: too few training variant sites!)" "$WORK/few.err" ||
  fail "too-few warning: $(grep positive "$WORK/few.err")"
finish
