#!/usr/bin/env bash
# TNModelTrain end to end on the three-sample call set paired with a truth
# set cut from it: the progress lines, the same model for any thread count
# and for a second run (another seed gives another), the tuning report,
# applying the model, and the parameter-file and output errors (exit 1, no
# model file left).
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init mtrain "${QV_DRIVER:?}"
T=$QV_TESTDATA
REF=$T/ref.fa
IN=$T/calls3.vcf.gz
DT=${QV_DRIVER_TEST:?}
PY=/usr/bin/python3
HERE=$QV_SRC/tests/algo/model
FEATURES='QUAL,DP,MQ,MQ0F,SGB,VDB,RPBZ,MQBZ,BQBZ,SCBZ,AD<0>[1]/AD<0>'
cd "$WORK"

# Truth: most calls above QUAL 30 and a few below (no single feature
# separates them), or the calls above 150 (few positives).
{
  bcftools view -h "$IN"
  bcftools view -H "$IN" | awk -F'\t' '($6 > 30 && $2 % 5 != 0) || ($6 <= 30 && $2 % 7 == 0)'
} | bgzip > truth.vcf.gz && tabix -p vcf truth.vcf.gz
bcftools view -i 'QUAL>150' "$IN" -Oz -o rare.vcf.gz 2>/dev/null && tabix -p vcf rare.vcf.gz
params() {  # FILE TRUTH MODEL [extra json members]
  printf '{"TruthVCF": "%s", "InputVCF": "%s", "Model_Params_File": "%s", "Tuning_Info": "%s.tune", "Features": "%s"%s}\n' \
    "$2" "$IN" "$3" "$3" "$FEATURES" "${4:-}" > "$1"
}
params p.json truth.vcf.gz m.model
# The sanitizer build trains at the two thread counts the later checks read
# and leaves the further repeats to the normal build.
if full_form; then TS="1 2 8" AGAIN="doc2 doc8 again"; else TS="1 8" AGAIN="doc8"; fi
for t in $TS; do
  run train$t -t $t -r "$REF" --algo TNModelTrain -p p.json
  [ "$RC" -eq 0 ] || fail "-t $t: exit $RC: $(tail -2 "$WORK/train$t.err")"
  "$DT" --algo TestModelDump --model m.model > doc$t.json 2>/dev/null || fail "-t $t: model does not open"
  cp m.model.tune tune$t.txt
done
if full_form; then
  run again -t 8 -r "$REF" --algo TNModelTrain -p p.json
  "$DT" --algo TestModelDump --model m.model > again.json 2>/dev/null
fi
for d in $AGAIN; do cmp -s doc1.json $d.json || fail "$d differs from -t 1"; done
cmp -s tune1.txt tune8.txt || fail "tuning reports differ between -t 1 and -t 8"
run seed7 -t 4 -r "$REF" --algo TNModelTrain -s 7 -p p.json
"$DT" --algo TestModelDump --model m.model > seed7.json 2>/dev/null
cmp -s doc1.json seed7.json && fail "-s 7 gives the same model"
$PY "$HERE/doc_check.py" doc1.json 100 > check.out 2>&1 || fail "document: $(tail -1 check.out)"
head -1 m.model | grep -Eq '^##Created on [0-9]{4}-([1-9]|1[0-2])-([1-9]|[12][0-9]|3[01]) by Quorvane Inc $' ||
  fail "header line: $(head -1 m.model)"

# Progress: SNP first, ten lines per type.
want=$(printf 'Start building SNP Model.\n'; for i in 10 20 30 40 50 60 70 80 90 100; do printf 'progress %d%% \n' $i; done
  printf 'Start building INDEL Model.\n'; for i in 10 20 30 40 50 60 70 80 90 100; do printf 'progress %d%% \n' $i; done)
for t in 1 8; do
  [ "$(grep -E '^(Start building|progress [0-9]+% $)' train$t.err)" = "$want" ] || fail "-t $t progress lines"
done

# Tuning report.
n_snp=$(bcftools view -H "$IN" | awk -F'\t' 'length($4) == 1 && length($5) == 1' | wc -l)
n_all=$(bcftools view -H "$IN" | wc -l)
n_indel=$((n_all - n_snp))
grep -qxF "Dimension of X $n_snp,11" tune1.txt && grep -qxF "Dimension of Y $n_snp,1" tune1.txt &&
  grep -qxF "Dimension of X $n_indel,11" tune1.txt || fail "dimension lines (want $n_snp and $n_indel rows)"
ntrain=$(( (n_snp * 8 + 9) / 10 ))
grep -qxF "Params used: max depth: 15, min sample count: 5, regression accuracy: 0, use surrogates: 1, max categories: 10, cal var importance: 1, nactive vars: 4, max num of tree in the forest: 100, forest accuracy: 0.0005, training sample number: $ntrain, " tune1.txt ||
  fail "params line: $(grep '^Params' tune1.txt | head -1)"
[ "$(grep -c '^============cutoff is  ' tune1.txt)" = 98 ] || fail "cutoff blocks"
[ "$(grep -c '^============cutoff is  0.02$' tune1.txt)" = 2 ] || fail "first cutoff"
[ "$(grep -c '^\*\*\*\*\*\*\*Best cutoff chosen is ' tune1.txt)" = 2 ] || fail "best cutoff lines"
# The warning and rebalance lines exactly for the types whose positive share
# is below 0.2 or above 0.8 (the truth is a subset of the calls).
skewed=$( (bcftools view -H truth.vcf.gz | awk '{print "T", $4, $5}'; bcftools view -H "$IN" | awk '{print "C", $4, $5}') |
  awk '{t = (length($2) == 1 && length($3) == 1) ? "s" : "i"; n[$1 t]++}
       END {k = 0; if (n["Ts"] / n["Cs"] < 0.2 || n["Ts"] / n["Cs"] > 0.8) k++
            if (n["Ti"] / n["Ci"] < 0.2 || n["Ti"] / n["Ci"] > 0.8) k++; print k}')
[ "$(grep -c '^WARNING: The input data are highly imbalanced' tune1.txt)" = "$skewed" ] || fail "warning lines (want $skewed)"
[ "$(grep -c '^REBALANCE: ' tune1.txt)" = "$skewed" ] || fail "rebalance lines (want $skewed)"
grep -q 'Testing data' tune1.txt && fail "test rows without a training share"

# Skewed classes rebalance; a 0.7 share adds the test rows' block.
params r.json rare.vcf.gz r.model ', "Preset_Params": {"Training_Percentage": 0.7, "max_num_of_tree_in_the_forest": 10}'
run rare -t 3 -r "$REF" --algo TNModelTrain -p r.json
[ "$RC" -eq 0 ] || fail "rare: exit $RC: $(tail -2 rare.err)"
grep -q '^WARNING: The input data are highly imbalanced. Positive cases percentage is: 0\.[0-9]* This might lead to prediction failure. The software will rebalance the training sample.$' r.model.tune ||
  fail "no imbalance warning"
grep -Eq '^REBALANCE: positive cases-[0-9]+ \| negative cases-[0-9]+ \| total-[0-9]+$' r.model.tune || fail "no rebalance line"
[ "$(grep -c '^Testing data performance:-------$' r.model.tune)" = 2 ] || fail "no test blocks"
grep -q 'training sample number: ' r.model.tune || fail "rare params line"

# The trained model filters the calls.
"$QV_DRIVER" -t 8 -r "$REF" --algo TNModelApply -m m.model -v "$IN" out.vcf.gz > apply.out 2> apply.err ||
  fail "apply: $(tail -2 apply.err)"
grep -q '^Total predicted positive cases: ' apply.out || fail "apply summary"

# Errors: exit 1, the message, no model file; at -t 1 and -t 8 (under the
# sanitizers at one of them in turn). LAST is the log of the last run.
NERR=0
check_error() {  # NAME MESSAGE ARGS... (WANT_RC=any: any failing status)
  local name=$1 msg=$2 t
  shift 2
  NERR=$((NERR + 1))
  for t in $(case_threads $NERR 1 8); do
    LAST=$WORK/$name$t.err
    rm -f e.model
    run "$name$t" -t $t "$@"
    if [ "${WANT_RC:-1}" = any ]; then [ "$RC" -ne 0 ] || fail "$name -t $t: exit 0"
    else [ "$RC" -eq "${WANT_RC:-1}" ] || fail "$name -t $t: exit $RC"; fi
    grep -qF -- "$msg" "$WORK/$name$t.err" || fail "$name -t $t: no '$msg' in: $(tail -3 "$WORK/$name$t.err")"
    [ ! -e e.model ] || fail "$name -t $t left a model file"
  done
}
bcftools view -h "$IN" | sed 's/^##contig=<ID=chr3,length=16500>/##contig=<ID=chr3,length=999>/' > badlen.vcf
bcftools view -H "$IN" >> badlen.vcf
bgzip -f badlen.vcf && tabix -f -p vcf badlen.vcf.gz
F="\"Features\": \"$FEATURES\""
echo "{\"TruthVCF\": \"truth.vcf.gz\", \"Model_Params_File\": \"e.model\", $F}" > e1.json
echo "{\"TruthVCF\": \"a.vcf.gz,b.vcf.gz\", \"InputVCF\": \"c.vcf.gz\", \"Model_Params_File\": \"e.model\", $F}" > e2.json
echo "{\"TruthVCF\": \"truth.vcf.gz\", \"InputVCF\": \"badlen.vcf.gz\", \"Model_Params_File\": \"e.model\", $F}" > e3.json
echo "{\"TruthVCF\": \"truth.vcf.gz\", \"InputVCF\": \"$IN\", $F}" > e4.json
echo "{\"TruthVCF\": \"truth.vcf.gz\", \"InputVCF\": \"$IN\", \"Model_Params_File\": \"e.model\", \"FeaturesSNP\": \"QUAL\"}" > e5.json
echo "{\"TruthVCF\": \"truth.vcf.gz\", \"InputVCF\": \"$IN\", \"Model_Params_File\": \"e.model\", $F, \"Preset_Params\": {\"use_surrogates\": 1}}" > e6.json
echo "{\"TruthVCF\": \"truth.vcf.gz\", \"InputVCF\": \"$IN\", \"Model_Params_File\": \"e.model\", \"Features\": \"QUAL,XX\"}" > e7.json
echo "{\"TruthVCF\": \"truth.vcf.gz\", \"InputVCF\": \"$IN\", \"Model_Params_File\": \"nodir/e.model\", $F}" > e8.json
A=(-r "$REF" --algo TNModelTrain)
check_error noinput "Missing required inputs in Model Parameters File." "${A[@]}" -p e1.json
check_error pairs "TNModelTrain: Number of thruth VCF files do not match number of training VCF files." "${A[@]}" -p e2.json
check_error badlen "TNModelTrain: Contigs in vcf badlen.vcf.gz are not compatible with reference" "${A[@]}" -p e3.json
check_error nomodel "TNModelTrain: Please provide a path to output model file by adding Model_Params_File." "${A[@]}" -p e4.json
check_error nofeat "TNModelTrain: Features should be specified in Model Parameters File." "${A[@]}" -p e5.json
check_error surrogates "type must be boolean" "${A[@]}" -p e6.json
check_error unbound "Unknown info field XX. Please use Quorvane Pelwick tumor/normal vcf as input." "${A[@]}" -p e7.json
check_error noparam "TNModelTrain: no param file available" "${A[@]}"
check_error noref "TNModelTrain: missing reference" --algo TNModelTrain
check_error bogus "TNModelTrain: unkown option" "${A[@]}" --bogus -p p.json
check_error extra "TNModelTrain: extra argument" "${A[@]}" -p p.json word
check_error badseed "TNModelTrain: Invalid seed value x7" "${A[@]}" -s x7 -p p.json
# A model that could not be written is found at set-up, before the training.
check_error nodir "cannot write output nodir/e.model: its directory nodir: No such file or directory" "${A[@]}" -p e8.json
! grep -q "Start building INDEL Model." "$LAST" || fail "nodir: training ran for a model that cannot be written"
[ -z "$(ls nodir 2>/dev/null)" ] || fail "nodir: files left"

# A model or tuning path that names an input is refused before anything is
# written; the inputs stay as they were.
cp "$IN" own.vcf.gz && cp "$IN.tbi" own.vcf.gz.tbi && cp truth.vcf.gz own_truth.vcf.gz && cp truth.vcf.gz.tbi own_truth.vcf.gz.tbi
own() {  # FILE MODEL TUNING
  printf '{"TruthVCF": "own_truth.vcf.gz", "InputVCF": "own.vcf.gz", "Model_Params_File": "%s", "Tuning_Info": "%s", "Features": "%s"}\n' \
    "$2" "$3" "$FEATURES" > "$1"
}
own o1.json own.vcf.gz e.tune
own o2.json e.model own_truth.vcf.gz
own o3.json o3.json e.tune
own o4.json e.model own.vcf.gz.tbi
while IFS='|' read -r name json out said; do
  check_error "$name" "Error: TNModelTrain: $out $said; writing it would destroy it: give the output another name" \
    "${A[@]}" -p "$json"
  cmp -s own.vcf.gz "$IN" && cmp -s own.vcf.gz.tbi "$IN.tbi" && cmp -s own_truth.vcf.gz truth.vcf.gz || fail "$name: an input changed"
  [ ! -e e.tune ] || fail "$name: tuning report left"
done <<EOF2
ownmodel|o1.json|own.vcf.gz|is read by this run (TNModelTrain)
owntune|o2.json|own_truth.vcf.gz|is read by this run (TNModelTrain)
ownparam|o3.json|o3.json|is read by this run (TNModelTrain -p)
ownindex|o4.json|own.vcf.gz.tbi|is the index of input own.vcf.gz, which this run reads (TNModelTrain)
EOF2

# A type whose training rows are all true calls (or all false) would give a
# constant model: refused, naming the type and the missing class, and no
# model or tuning report is left.
{
  bcftools view -h "$IN"
  bcftools view -H "$IN" | awk -F'\t' 'length($4) != 1 || length($5) != 1 || ($6 > 30 && $2 % 5 != 0)'
} | bgzip > alltrue.vcf.gz && tabix -p vcf alltrue.vcf.gz
printf '{"TruthVCF": "alltrue.vcf.gz", "InputVCF": "%s", "Model_Params_File": "e.model", "Tuning_Info": "e.tune", "Features": "%s"}\n' \
  "$IN" "$FEATURES" > alltrue.json
WANT_RC=255 check_error alltrue "TNModelTrain: cannot train the INDEL model: its $(( (n_indel * 8 + 9) / 10 )) training records hold no false calls (label 0); the training set needs both true and false calls of this type" \
  "${A[@]}" -p alltrue.json
[ ! -e e.tune ] || fail "alltrue: tuning report left"

run help --help --algo TNModelTrain
grep -qF -- "--param/-p modelParam.json" help.err && grep -q -- "-p, --param *Model Parameter File" help.err &&
  grep -q -- "-s, --seed *RandomTrees Seed" help.err || fail "help: $(cat help.err)"
finish
