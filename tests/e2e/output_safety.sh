#!/usr/bin/env bash
# Nothing a user had is lost to a run that fails, is stopped or is killed:
# outputs are written under ".qvtmp-" temporaries beside them and renamed into
# place when the run succeeds, and every output and index is checked for
# writability before any work.
#  1. Set-up refusals, for every algorithm that takes an output: a directory
#     as output, a directory as index, a folder that is a file, a missing
#     folder, a read-only folder: status 1, the user's path and the reason,
#     before a record is read (no run header, no progress line), and the
#     folder exactly as it was.
#  2. A run B stopped (SIGINT) or killed (SIGKILL) while writing outputs that
#     an earlier run A finished: A's files survive byte for byte; a killed
#     run's leftovers carry the prefix and the README's command removes them.
#  3. A write that fails (a file-size limit): the earlier outputs survive and
#     the message names the user's output, never a temporary.
#  4. A rerun over an output whose old index is still there replaces both;
#     other index names a reader may take for it (a score file's too) go.
#  5. Outputs that are not files (/dev/null, /dev/stdout) are written directly
#     with no index and nothing beside them; the intermediates of such an
#     output go to $TMPDIR.
#  6. A second user in a shared sticky folder: links planted at the names a
#     run derives are never written through, and a job<pid> folder made
#     first under --temp_dir is never the run's.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
e2e_init outsafe "$D"
REF=$DATA/ref.fa IN=$DATA/reads.bam
for f in "$REF" "$IN"; do [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }; done
PY=/usr/bin/python3
export TMPDIR=$WORK/tmp
mkdir -p "$TMPDIR"
cd "$WORK" || exit 1
G=(-r "$REF" -i "$IN" --interval chr3)
# snap DIR: every file below DIR (hidden ones too) with its checksum, and
# every directory, so that a change, a loss or a leftover all show.
snap() { (cd "$1" && find . -mindepth 1 \( -type d -printf 'dir %p\n' \) -o \( -type f -exec sha1sum {} + \) | sort); }
leftovers() { find "$1" "$TMPDIR" -name '.qvtmp-*' 2>/dev/null | head -5; }

# Inputs the table needs, made once: a score file, calls, a GVCF, targets.
mkdir -p in
"$D" -t 8 -r "$REF" -i "$IN" --algo LocusCollector --fun score_info in/score.txt.gz >prep.err 2>&1 ||
  fail "prep score: $(tail -2 prep.err)"
"$D" -t 8 "${G[@]}" --algo Genotyper --emit_mode all in/calls.vcf.gz >prep.err 2>&1 || fail "prep calls: $(tail -2 prep.err)"
"$D" -t 8 "${G[@]}" --algo Zizudavovu --emit_mode gvcf in/s.g.vcf.gz >prep.err 2>&1 || fail "prep gvcf: $(tail -2 prep.err)"
printf 'chr3\t1000\t2000\nchr3\t5000\t6000\n' >in/targets.bed
{ cat "$DATA/ref.dict"; printf 'chr3\t1001\t2000\t+\tt1\n'; } >in/targets.interval_list
printf 'x\n' >in/dummy.txt
V=in/calls.vcf.gz
# VarCal trained for real on chr3 of the shared annotated call set; its
# recal file and tranches are ApplyVarCal's model.
VC=$DATA/varcal
VCW="--algo VarCal --vcf $VC/snps_annot.vcf.gz --resource $VC/truth_train.vcf.gz
  --resource_param truth,known=false,training=true,truth=true,prior=12 --resource $VC/known.vcf.gz
  --resource_param dbsnp,known=true,training=false,truth=false,prior=2 --annotation QD --annotation MQ --annotation FS"
VCW=$(echo $VCW)
"$D" -t 8 -r "$REF" --interval chr3 $VCW --tranches_file in/vc.tranches in/vc.vcf.gz >prep.err 2>&1 ||
  fail "prep VarCal: $(tail -2 prep.err)"
# TNcnv's tangent-normal table: one target, both samples.
printf 'contig\tstart\tstop\tname\tT\tN\nchr3\t1001\t2000\tt1\t0.5\t-0.5\n' >in/tn.tsv
# One group file of the GVCF's sample, for the joint caller's split output.
printf 'out/g.vcf.gz\tsample1\n' >in/groups.txt

# The table: name, the suffix of the index the writer puts beside the output
# ("-" for none), what the algorithm adds to its output argument to name the
# file it writes ("-" for nothing), and its words with OUT for the output.
ALGOS=(
  "ReadWriter|.bai|-|--algo ReadWriter OUT.bam"
  "ReadWriterCram|.crai|-|--algo ReadWriter OUT.cram"
  "LocusCollector|-|-|--algo LocusCollector --fun score_info OUT.txt.gz"
  "Dedup|.bai|-|--algo Dedup --score_info in/score.txt.gz --metrics m.txt OUT.bam"
  "Realigner|.bai|-|--algo Realigner OUT.bam"
  "RNASplitReadsAtJunction|.bai|-|--algo RNASplitReadsAtJunction --reassign_mapq 255:60 OUT.bam"
  "QualCal|-|-|--algo QualCal -k $V OUT.txt"
  "AlignmentStat|-|-|--algo AlignmentStat OUT.txt"
  "MeanQualityByCycle|-|-|--algo MeanQualityByCycle OUT.txt"
  "QualDistribution|-|-|--algo QualDistribution OUT.txt"
  "GCBias|-|-|--algo GCBias --summary gs.txt OUT.txt"
  "InsertSizeMetricAlgo|-|-|--algo InsertSizeMetricAlgo OUT.txt"
  "HsMetricAlgo|-|-|--algo HsMetricAlgo --targets_list in/targets.interval_list --baits_list in/targets.interval_list OUT.txt"
  "CoverageMetrics|-|-|--algo CoverageMetrics OUT"
  "CollectVCMetrics|-|.variant_calling_summary_metrics|--algo CollectVCMetrics -v $V -d $V OUT"
  "VariantEvaluator|-|-|--algo VariantEvaluator --eval $V OUT.txt"
  "Genotyper|.tbi|-|--algo Genotyper OUT.vcf.gz"
  "Zizudavovu|.tbi|-|--algo Zizudavovu OUT.vcf.gz"
  "Velkaris|.tbi|-|--algo Velkaris OUT.vcf.gz"
  "VURUzidud|.tbi|-|--algo VURUzidud -v in/s.g.vcf.gz OUT.vcf.gz"
  "RAvov|.tbi|-|--algo RAvov --tumor_sample sample1 OUT.vcf.gz"
  "DAzideduvedu|.tbi|-|--algo DAzideduvedu --tumor_sample sample1 OUT.vcf.gz"
  "DAzideduveduArea|-|-|--algo DAzideduvedu --tumor_sample sample1 --area_info OUT.txt o2.vcf.gz"
  "ContaminationAssessment|-|-|--algo ContaminationAssessment --pop_vcf $V --genotype_vcf $V OUT.txt"
  "SVSolver|.tbi|-|--algo SVSolver -v $V OUT.vcf.gz"
  "CNV|-|-|--algo CNV --target in/targets.bed --create_pon OUT.h5"
  "VarCal|.tbi|-|$VCW --tranches_file tr.txt --plot_file plot.txt OUT.vcf.gz"
  "ApplyVarCal|.tbi|-|--algo ApplyVarCal --vcf $VC/snps_annot.vcf.gz --recal in/vc.vcf.gz --tranches_file in/vc.tranches --sensitivity 99 OUT.vcf.gz"
  "TNcnv|-|_normal.het|--algo TNcnv --tumor_sample T --normal_sample N --tan_normal in/tn.tsv --cnv in/dummy.txt OUT"
  "VURUzidudSplit|.tbi|-|--algo VURUzidud -v in/s.g.vcf.gz --split_by_sample in/split.txt o3.vcf.gz OUT.vcf.gz"
  "TNModelApply|.tbi|-|--algo TNModelApply -v $V -m in/dummy.txt OUT.vcf.gz"
  "TNModelTrain|-|-|--algo TNModelTrain -p in/p.json OUT.model"
  "TNsv|.tbi|.data.vcf.gz|--algo TNsv --tumor_sample sample1 OUT.vcf.gz"
  "Pelwick|.tbi|-|--algo Pelwick --tumor_sample sample1 OUT.vcf.gz"
)

# 1. Set-up refusals. A read-only folder needs more than file modes under
# root: a read-only bind mount when the system lets this test make one.
RO=""
mkdir -p ro_src ro
if [ "$(id -u)" != 0 ]; then
  chmod a-w ro && RO=ro RO_REASON="Permission denied"
elif mount --bind -o ro ro_src ro 2>/dev/null; then
  RO=ro RO_REASON="Read-only file system"
  trap 'umount "$WORK/ro" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
else
  echo "note: no read-only folder can be made here; that case is skipped" >&2
fi
printf 'a file, not a folder\n' >afile
n=0
for row in "${ALGOS[@]}"; do
  IFS='|' read -r name idx suffix words <<<"$row"
  [ "$suffix" = - ] && suffix=""
  g=("${G[@]}")
  [ $name = LocusCollector ] && g=(-r "$REF" -i "$IN")  # it refuses --interval
  [ $name = TNModelTrain ] && g=(-r "$REF")
  n=$((n + 1))
  kinds="dir notdir missing"
  [ -n "$RO" ] && kinds="$kinds ro"
  [ "$idx" != - ] && kinds="$kinds dirindex"
  if ! full_form; then  # one kind per algorithm, in turn
    set -- $kinds
    shift $((n % $#))
    kinds=$1
  fi
  for kind in $kinds; do
    rm -rf out && mkdir -p out && printf 'earlier result\n' >out/keep.txt
    base=out/o
    case $kind in
      dir) out=$base ;;
      dirindex) out=$base ;;
      notdir) out=afile/o ;;
      missing) out=out/none/o ;;
      ro) out=$RO/o ;;
    esac
    w=${words//OUT/$out}
    file=$(sed -E 's/.* ([^ ]+)$/\1/' <<<"$w")$suffix
    # An output argument that is not last (--area_info) is the one named.
    [[ $w == *"--area_info $out"* ]] && file=$out.txt
    if [ $name = TNModelTrain ]; then
      # Its output is named in its parameter file.
      printf '{"TruthVCF": "%s", "InputVCF": "%s", "Model_Params_File": "%s", "Features": "QUAL"}\n' "$V" "$V" "$file" >in/p.json
      w=${w% *}
    fi
    if [ $name = VURUzidudSplit ]; then
      # A group's output is named in the group file.
      printf '%s\tsample1\n' "$file" >in/split.txt
      w=${w% *}
    fi
    [ $kind = dir ] && mkdir -p "$file"
    [ $kind = dirindex ] && mkdir -p "$file$idx"
    case $kind in
      # One line names the output and gives the system's reason.
      dir) want="Is a directory" ;;
      dirindex) want="Is a directory" ;;
      notdir) want="Not a directory" ;;
      missing) want="No such file or directory" ;;
      ro) want=$RO_REASON ;;
    esac
    before=$(snap out)
    run "setup_${name}_$kind" -t 8 "${g[@]}" $w
    err=$WORK/setup_${name}_$kind.err
    ctx="$name/$kind"
    [ $RC -eq 1 ] || fail "$ctx: status $RC, not 1: $(tail -c 400 "$err")"
    grep -qF "$file" "$err" || fail "$ctx: the message does not name $file: $(tail -c 400 "$err")"
    grep -qF "$want" "$err" || fail "$ctx: the message does not say '$want': $(tail -c 400 "$err")"
    [ $kind = dirindex ] && ! grep -F "$file$idx" "$err" | grep -qF "$want" &&
      fail "$ctx: no line names $file$idx and says '$want': $(tail -c 400 "$err")"
    grep -q 'qvtmp' "$err" && fail "$ctx: the message names a temporary: $(tail -c 400 "$err")"
    grep -q '^sw version\| finished in ' "$err" && fail "$ctx: work began before the refusal"
    [ "$(snap out)" = "$before" ] || fail "$ctx: the output folder changed"
    [ -z "$(leftovers .)" ] || fail "$ctx: left $(leftovers .)"
  done
done

# 2. Run A finishes; run B over the same names is stopped or killed mid-way.
# B carries a preloaded library that stops it (SIGSTOP) as soon as it has
# made its first output temporary, so it is caught writing whatever the
# machine's load: on a busy machine a run given a whole time slice can
# otherwise finish between two looks.
stop_lib
# stopped_writing PID: waits until the library has stopped the process and
# one of its temporaries is in out/ (0), or the process has ended (1).
stopped_writing() {
  wait_stopped "$1" && [ -n "$(find out -name '.qvtmp-*' 2>/dev/null | head -1)" ]
}
# $1 NAME, $2 signal, $3 threads, then the algorithm's words (outputs in out/).
interrupted() {
  local name=$1 sig=$2 t=$3 g=("${G[@]}")
  shift 3
  # The joint caller would take the reads' sample for a second sample1.
  [[ $name == split_* ]] && g=(-r "$REF")
  rm -rf out && mkdir out
  run "${name}_a" -t "$t" "${g[@]}" "$@"
  [ $RC -eq 0 ] || { fail "$name: run A status $RC: $(tail -3 "$WORK/${name}_a.err")"; return; }
  local before
  before=$(snap out)
  "${STOP_ENV[@]}" /usr/bin/python3 -c '
import os, signal, sys
for s in (signal.SIGINT, signal.SIGQUIT):
    signal.signal(s, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$D" -t "$t" "${g[@]}" "$@" >"$WORK/${name}_b.out" 2>"$WORK/${name}_b.err" </dev/null &
  local pid=$! seen=""
  stopped_writing $pid && seen=1
  kill -s "$sig" $pid 2>/dev/null
  kill -CONT $pid 2>/dev/null
  { wait $pid; } 2>/dev/null
  local rc=$?
  [ -n "$seen" ] || fail "$name: run B ended (status $rc) before it wrote anything"
  [ $rc -eq $((128 + $(kill -l "$sig"))) ] || fail "$name: run B status $rc after SIG$sig"
  if [ "$sig" = KILL ]; then
    # Killed: only temporaries with the prefix may remain; the README's
    # command removes them and leaves A's files as they were.
    local extra
    extra=$(comm -13 <(echo "$before") <(snap out) | grep -v '\.qvtmp-')
    [ -z "$extra" ] || fail "$name: SIGKILL changed a final name: $extra"
    find out -maxdepth 1 -name '.qvtmp-*' -exec rm -rf {} +
  fi
  [ "$(snap out)" = "$before" ] || fail "$name: run A's files changed: $(diff <(echo "$before") <(snap out) | head -5)"
  [ -z "$(leftovers out)" ] || fail "$name: left $(leftovers out)"
}
for t in $(case_threads 0 1 8); do
  interrupted "vcf_int_t$t" INT $t --algo Genotyper --emit_mode all out/o.vcf.gz
  interrupted "bam_term_t$t" TERM $t --algo ReadWriter out/o.bam --algo AlignmentStat out/a.txt
  interrupted "gvcf_kill_t$t" KILL $t --algo Zizudavovu --emit_mode gvcf out/o.g.vcf.gz
  interrupted "bam_kill_t$t" KILL $t --algo ReadWriter out/o.bam
  interrupted "split_int_t$t" INT $t --algo VURUzidud -v in/s.g.vcf.gz --split_by_sample in/groups.txt out/o.vcf.gz
  interrupted "dupdb_kill_t$t" KILL $t --algo Dedup --score_info in/score.txt.gz --output_dup_read_name out/d.db
  interrupted "varcal_term_t$t" TERM $t $VCW --tranches_file out/o.tranches --plot_file out/o.plot out/o.vcf.gz
done
# A run killed where nothing was before leaves no final name at all.
rm -rf out && mkdir out
"${STOP_ENV[@]}" "$D" -t 8 -r "$REF" -i "$IN" --algo ReadWriter out/k.bam >kill.err 2>&1 &
pid=$!
caught=""
stopped_writing $pid && caught=1
kill -KILL $pid 2>/dev/null
{ wait $pid; } 2>/dev/null
[ -n "$caught" ] || fail "killed run: it ended before it wrote anything"
[ -e out/k.bam ] || [ -e out/k.bam.bai ] && fail "a killed run left a final name: $(ls -A out)"
find out -maxdepth 1 -name '.qvtmp-*' -exec rm -rf {} +
[ -z "$(ls -A out)" ] || fail "killed run: the README's command left $(ls -A out)"

# 3. A write that fails, over earlier outputs: they survive, and the message
# names the output the user asked for.
for t in $(case_threads 1 1 8); do
  for out in o.bam o.vcf.gz vc.vcf.gz; do
    case $out in
      o.bam) algo=(ReadWriter) ;;
      o.vcf.gz) algo=(Genotyper --emit_mode all) ;;
      vc.vcf.gz) algo=(${VCW#--algo } --tranches_file out/vc.tranches) ;;
    esac
    # VarCal trains for seconds before it writes; its outputs' failure is
    # its writers', the same at any thread count (its stopped runs above
    # cover both).
    [ $out = vc.vcf.gz ] && [ $t = 1 ] && continue
    rm -rf out && mkdir out
    "$D" -t $t -r "$REF" -i "$IN" --interval chr2 --algo "${algo[@]}" out/$out >full_a.err 2>&1 ||
      fail "full $out: run A: $(tail -2 full_a.err)"
    before=$(snap out)
    $PY -c 'import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4000, 4000))
os.execv(sys.argv[1], sys.argv[1:])' "$D" -t $t -r "$REF" -i "$IN" --interval chr2 --algo "${algo[@]}" out/$out \
      >/dev/null 2>full.err
    rc=$?
    [ $rc -ne 0 ] || fail "full $out -t $t: status 0"
    grep -q "out/$out.*File too large" full.err || fail "full $out -t $t: message: $(tail -2 full.err)"
    grep -q 'qvtmp' full.err && fail "full $out -t $t: the message names a temporary: $(tail -2 full.err)"
    [ "$(snap out)" = "$before" ] || fail "full $out -t $t: the earlier outputs changed"
    [ -z "$(leftovers out)" ] || fail "full $out -t $t: left $(leftovers out)"
  done
done

# 3b. Index names a reader may take for an earlier output's index that this
# run does not write (another tool's ".idx" or ".csi" beside a ".vcf.gz", a
# ".tbi" beside a plain ".vcf"): a write that fails leaves them as they were,
# like the outputs beside them.
for t in $(case_threads 2 1 8); do
  for out in o.vcf.gz p.vcf; do
    rm -rf out && mkdir out
    "$D" -t $t -r "$REF" -i "$IN" --interval chr2 --algo Genotyper --emit_mode all out/$out >stale_a.err 2>&1 ||
      fail "stale $out: run A: $(tail -2 stale_a.err)"
    case $out in
      o.vcf.gz) stale="o.vcf.gz.idx o.vcf.gz.csi" ;;
      p.vcf) stale="p.vcf.tbi p.vcf.csi" ;;
    esac
    for s in $stale; do printf 'an earlier index\n' >out/$s; done
    before=$(snap out)
    $PY -c 'import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4000, 4000))
os.execv(sys.argv[1], sys.argv[1:])' "$D" -t $t -r "$REF" -i "$IN" --interval chr2 --algo Genotyper --emit_mode all \
      out/$out >/dev/null 2>stale.err
    rc=$?
    [ $rc -ne 0 ] || fail "stale $out -t $t: status 0"
    [ "$(snap out)" = "$before" ] ||
      fail "stale $out -t $t: the earlier files changed: $(diff <(echo "$before") <(snap out) | head -5)"
    [ -z "$(leftovers out)" ] || fail "stale $out -t $t: left $(leftovers out)"
  done
done

# 4. A rerun replaces the data and the index together.
rm -rf out && mkdir out
"$D" -t 8 -r "$REF" -i "$IN" --interval chr2 --algo ReadWriter out/r.bam >r1.err 2>&1 || fail "rerun 1: $(tail -2 r1.err)"
old=$(sha1sum <out/r.bam.bai)
"$D" -t 8 "${G[@]}" --algo ReadWriter out/r.bam >r2.err 2>&1 || fail "rerun 2: $(tail -2 r2.err)"
[ "$(sha1sum <out/r.bam.bai)" != "$old" ] || fail "rerun: the old index stayed"
[ "$(samtools idxstats out/r.bam | awk '$1 == "chr3" {print $3}')" = "$(samtools view -c out/r.bam chr3)" ] ||
  fail "rerun: the index does not describe the new data"
[ "$(samtools view -c out/r.bam chr2)" = 0 ] || fail "rerun: old records in the new file"

# 4b. A score file (tab-separated, indexed as a VCF is) has the earlier
# index names of a VCF moved away too: tabix takes a ".csi" before a ".tbi".
for t in $(case_threads 4 1 8); do
  rm -rf out && mkdir out
  for s in csi idx; do printf 'an earlier index\n' >out/s.txt.gz.$s; done
  "$D" -t $t -r "$REF" -i "$IN" --algo LocusCollector --fun score_info out/s.txt.gz >score.err 2>&1 ||
    fail "score -t $t: $(tail -2 score.err)"
  [ "$(ls -A out | tr '\n' ' ')" = "s.txt.gz s.txt.gz.tbi " ] || fail "score -t $t: out/ holds $(ls -A out | tr '\n' ' ')"
  tabix out/s.txt.gz chr3 >tbx.out 2>tbx.err || fail "score -t $t: tabix: $(head -2 tbx.err)"
  [ "$(wc -l <tbx.out)" = "$(zcat out/s.txt.gz | awk -F'\t' '$1 == "chr3"' | wc -l)" ] ||
    fail "score -t $t: tabix finds $(wc -l <tbx.out) lines of chr3"
done

# 5. Outputs that are not files.
ls -A /dev >dev_before
"$D" -t 8 "${G[@]}" --algo ReadWriter /dev/null >null.err 2>&1 || fail "/dev/null: $(tail -2 null.err)"
"$D" -t 8 "${G[@]}" --algo AlignmentStat /dev/stdout >stat.out 2>stat.err || fail "/dev/stdout: $(tail -2 stat.err)"
grep -q 'PF_READS' stat.out || fail "/dev/stdout: no metrics on the standard output"
new=$(ls -A /dev | comm -13 dev_before - | grep -E 'null|stdout|qvtmp')
[ -z "$new" ] || fail "files left in /dev: $new"
[ -e /dev/null.bai ] && fail "/dev/null.bai written"
# Intermediates kept on request go to the system's temporary folder, not
# beside a device.
"$D" -t 8 "${G[@]}" --algo Pelwick --tumor_sample sample1 --keep_tmp_output /dev/null >pel.err 2>&1 ||
  fail "Pelwick /dev/null: $(tail -2 pel.err)"
new=$(ls -A /dev | comm -13 dev_before - | grep -E 'null|qvtmp')
[ -z "$new" ] || fail "Pelwick: files left in /dev: $new"
[ -n "$(find "$TMPDIR" -maxdepth 1 -name '.qvtmp-null_pre_*')" ] || fail "Pelwick: its kept intermediates are not in \$TMPDIR"
find "$TMPDIR" -maxdepth 1 -name '.qvtmp-*' -exec rm -rf {} +
mkfifo fifo.bam
cat fifo.bam >fifo_copy.bam &
cpid=$!
"$D" -t 8 "${G[@]}" --algo ReadWriter fifo.bam >fifo.err 2>&1 || fail "FIFO: $(tail -2 fifo.err)"
wait $cpid
[ "$(samtools view -c fifo_copy.bam)" = "$(samtools view -c "$IN" chr3)" ] || fail "FIFO: not every read came through"
[ -e fifo.bam.bai ] && fail "FIFO: an index was written beside it"
[ -z "$(leftovers .)" ] || fail "left $(leftovers .)"
# 6. A second user in a shared sticky folder (1777), against the names the run
#    derives. (a) While the run is held just after the sorter's first group
#    file is made, that user plants a link to a root-only file, a FIFO, a
#    folder or a socket at the index name of each group file (the name the
#    sorter opens next): the run ends by itself, non-zero, with "File exists"
#    naming a planted name; the file keeps its bytes and mode, what was
#    planted stays as it was, and nothing of the run's is left.
#    (b) A job<pid> folder that user made first under --temp_dir (the pid is
#    that of the shell which then execs the driver) gets none of the run's
#    files: the run works in a new folder of its own, mode 0700.
#    (c) The same user against the output's own final names, with a plain
#    user (uid 1000) running the driver there: a link to a file of the
#    runner's, a FIFO at the index name or files open to all put there
#    during the run are never written through, followed or waited on (255,
#    "Not replaced" naming the name); one SIGTERM ends a run held at its
#    commit with such a FIFO in place; a FIFO at the index name or another
#    user's link at the output's name found at set-up refuse the run
#    (status 1). A root run renames over what was put there.
#    (d) Found at set-up in that folder and in a group's (root's, mode 1770,
#    both users in the group): the other user's FIFO (a reader of theirs
#    waiting), socket or device, their links to a FIFO, to /dev/null and to
#    the runner's file, and the runner's own link to their FIFO refuse the
#    run (status 1) with the line naming what was found; the reader gets
#    nothing. The runner's own FIFO there is still written as it is.
#    (e) Something put during the run at an index name where nothing stood
#    (o.bam.csi): the data does not go in beside it (255, "Not replaced").
#    The kernel's fs.protected_* settings are left as found (printed): with
#    them on, the kernel refuses some of these opens too, so every row
#    asserts the program's own line.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  stop_lib
  chmod 755 "$WORK"
  for s in symlinks fifos regular; do
    echo "note: section 6 runs with fs.protected_$s=$(cat /proc/sys/fs/protected_$s 2>/dev/null || echo unknown)" >&2
  done
  printf 'root only\n' >victim && chmod 600 victim
  victim() { stat -c '%a %s %h' victim && sha1sum <victim; }
  want=$(victim)
  # Paired reads with score records (the shared reads give none), in chunks
  # of 50 records, and a clean run's records to compare with.
  "$PY" "$E2E_DIR/locus_fixture.py" dup.bam 300 7 || fail "the score fixture"
  L=(-r "$REF" -i dup.bam --algo LocusCollector --fun score_info --block_size 50)
  "$D" -t 8 "${L[@]}" clean.txt.gz >clean.err 2>&1 || fail "clean score run: $(tail -2 clean.err)"
  zcat clean.txt.gz >clean.txt
  # plant KIND NAME: as that user, a link to the root-only file, a FIFO, a
  # folder or a socket at NAME; planted_as KIND NAME: it is still there as such.
  plant() {
    case $1 in
      link) "${NOBODY[@]}" ln -s "$WORK/victim" "$2" ;;
      fifo) "${NOBODY[@]}" mkfifo "$2" ;;
      dir) "${NOBODY[@]}" mkdir "$2" ;;
      sock) "${NOBODY[@]}" "$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$2" ;;
    esac
  }
  planted_as() {
    case $1 in
      link) [ "$(readlink "$2")" = "$WORK/victim" ] ;;
      fifo) [ -p "$2" ] ;;
      dir) [ -d "$2" ] && [ -z "$(ls -A "$2")" ] ;;
      sock) [ -S "$2" ] ;;
    esac && [ "$(stat -c %u "$2")" = 65534 ]
  }
  n=0
  for kind in link fifo dir sock; do
    for t in $(case_threads $n 1 8); do
      n=$((n + 1))
      ctx="a $kind planted at the group file's index name -t $t"
      rm -rf sticky && mkdir -m 1777 sticky
      "${STOP_ENV[@]}" QV_STOP=group "$D" -t $t "${L[@]}" sticky/score.txt.gz >plant.out 2>plant.err </dev/null &
      pid=$!
      planted=()
      if wait_stopped $pid; then
        # The thread that made the group file stopped itself before it could
        # make the file's index (stop_at.c): its name is free to plant at.
        for group in sticky/.qvtmp-*_tmp_*.gz; do
          [ -f "$group" ] && [ ! -e "$group.tbi" ] || continue
          plant $kind "$group.tbi" && planted+=("$group.tbi")
        done
        [ ${#planted[@]} -gt 0 ] || fail "$ctx: no group file to plant beside: $(ls -A sticky)"
        kill -CONT $pid
      else
        fail "$ctx: the run was not held at its first group file"
      fi
      # It ends by itself: an open that waits for a reader of the FIFO never
      # does (a minute's guard, then the run is killed).
      end=$((SECONDS + 60))
      while kill -0 $pid 2>/dev/null && [ $SECONDS -le $end ]; do sleep 0.01; done
      kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "$ctx: the run hangs: $(tail -c 300 plant.err)"; }
      wait $pid
      rc=$?
      [ $rc != 0 ] || fail "$ctx: status 0"
      [ "$(victim)" = "$want" ] || fail "$ctx: the root-only file was written through a planted link"
      named=
      for l in "${planted[@]}"; do
        planted_as $kind "$l" || fail "$ctx: $l is not as planted: $(ls -ld "$l" 2>&1)"
        grep -F "$l" plant.err | grep -qF 'File exists' && named=1
      done
      [ -n "$named" ] || fail "$ctx: status $rc, no 'File exists' naming a planted name: $(tail -c 300 plant.err)"
      [ -e sticky/score.txt.gz ] && fail "$ctx: the output was put in place"
      left=$(find sticky -name '.qvtmp-*' | grep -vxF "$(printf '%s\n' "${planted[@]}")" | head -3)
      [ -z "$left" ] || fail "$ctx: left $left"
    done
  done
  for t in $(case_threads 2 1 8); do
    ctx="another user's job<pid> folder -t $t"
    rm -rf jt jo && mkdir -m 1777 jt && mkdir jo
    "${STOP_ENV[@]}" QV_STOP=chunk sh -c 'setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 777 "jt/job$$" ||
      exit 99; exec "$@"' sh "$D" -t $t --temp_dir jt "${L[@]}" jo/score.txt.gz >job.out 2>job.err </dev/null &
    pid=$!
    if wait_stopped $pid; then
      chunk=$(find jt -name '.qvtmp-*_tmp_*' | head -1)
      dir=$(dirname "$chunk")
      [ -n "$chunk" ] || fail "$ctx: no chunk file under --temp_dir: $(find jt | head -5)"
      [ "$(stat -c '%U %a' "$dir")" = "root 700" ] || fail "$ctx: the run works in $dir: $(stat -c '%U %a' "$dir")"
      [[ $dir == jt/job$pid-?????? ]] || fail "$ctx: the run's folder is $dir, not jt/job$pid-XXXXXX"
      theirs=$(find jt -mindepth 2 -path "jt/job$pid/*" | head -3)
      [ -z "$theirs" ] || fail "$ctx: the run's files lie in the other user's folder: $theirs"
      kill -CONT $pid
    else
      fail "$ctx: the run was not held at its first chunk file: $(tail -c 300 job.err)"
    fi
    wait $pid
    rc=$?
    [ $rc = 0 ] || fail "$ctx: status $rc: $(tail -c 300 job.err)"
    zcat jo/score.txt.gz | cmp -s - clean.txt || fail "$ctx: the records differ from a clean run's"
    [ "$(ls -A jt)" = "job$pid" ] || fail "$ctx: --temp_dir holds $(ls -A jt | tr '\n' ' ')"
    [ -z "$(ls -A "jt/job$pid")" ] || fail "$ctx: the other user's folder got $(ls -A "jt/job$pid" | head -3)"
  done
  # (c) Final names. The runner's own folder holds the file a planted link
  # names and the runner's temporary folder; the shared one is root's.
  RUNNER=(setpriv --reuid=1000 --regid=1000 --clear-groups)
  rm -rf home && mkdir -m 755 home && chown 1000:1000 home
  # The driver and its inputs, copied where the plain user cannot read them.
  DU=$D GU=("${G[@]}")
  if ! "${RUNNER[@]}" sh -c 'test -r "$1" && test -x "$1" && test -r "$2" && test -r "$3"' sh "$D" "$REF" "$IN"; then
    mkdir -m 755 pu && cp "$D" pu/driver && cp "$REF" "$REF.fai" "$DATA/ref.dict" "$IN" "$IN.bai" pu/ &&
      chmod -R a+rX pu || fail "(c): cannot copy the driver and its inputs for the plain user"
    DU=$WORK/pu/driver GU=(-r "$WORK/pu/ref.fa" -i "$WORK/pu/reads.bam" --interval chr3)
  fi
  # GS: a small part of chr3, for the rows that need only a few records.
  GS=("${GU[@]}")
  GS[${#GS[@]}-1]=chr3:1-200000
  # final_run NAME WHO PLANT STOP: as WHO (plain or root), ReadWriter into
  # sticky/o.bam (sticky/o.cram for STOP rename), over GS with FR_SMALL set,
  # held at the point STOP
  # (temp or rename) where PLANT (words run as uid 65534) is run; status in
  # RC, errors in NAME.err. A run that hangs is killed after a minute. With
  # STOP rename, one SIGTERM is sent once the plant is there, and the
  # commit point is let go once the run has said it will stop.
  final_run() {
    local name=$1 who=$2 plant=$3 stop=$4 out=sticky/o.bam as=() g=("${GU[@]}")
    [ -n "${FR_SMALL:-}" ] && g=("${GS[@]}")
    [ "$who" = plain ] && as=("${RUNNER[@]}")
    [ "$stop" = rename ] && out=sticky/o.cram
    rm -f "$WORK/gate"
    "${STOP_ENV[@]}" QV_STOP=$stop QV_STOP_GATE="$WORK/gate" TMPDIR="$WORK/home" "${as[@]}" \
      "$DU" -t 4 "${g[@]}" --algo ReadWriter $out >"$name.out" 2>"$name.err" </dev/null &
    local pid=$!
    if wait_stopped $pid; then
      "${NOBODY[@]}" sh -c "$plant" || fail "$name: the plant failed"
      kill -CONT $pid
      if [ "$stop" = rename ]; then
        kill -TERM $pid
        for _ in $(seq 1 1000); do grep -q '^Stopping once' "$name.err" && break; sleep 0.01; done
      fi
    else
      fail "$name: the run was not held ($stop): $(tail -c 300 "$name.err")"
    fi
    touch "$WORK/gate"
    local end=$((SECONDS + 60))
    while kill -0 $pid 2>/dev/null && [ $SECONDS -le $end ]; do sleep 0.01; done
    kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "$name: the run hangs: $(tail -c 300 "$name.err")"; }
    wait $pid
    RC=$?
  }
  # not_replaced NAME FILE: the run ended 255 and said FILE was not written.
  not_replaced() {
    [ $RC = 255 ] || fail "$1: status $RC, expected 255: $(tail -c 300 "$1.err")"
    grep -q "^Not replaced: $2 (something else was put at this name during the run; finished file kept as " "$1.err" ||
      fail "$1: no 'Not replaced: $2 (something else ...)': $(tail -c 400 "$1.err")"
  }
  printf 'the runner'"'"'s own file\n' >home/precious.txt && chown 1000:1000 home/precious.txt
  precious=$(sha1sum <home/precious.txt)
  untouched() { [ "$(sha1sum <home/precious.txt)" = "$precious" ] || fail "$1: the runner's file was written"; }
  fresh_sticky() { rm -rf sticky && mkdir -m 1777 sticky; }
  # A link at the output's name, to the runner's file, made during the run.
  fresh_sticky
  final_run link_during plain "ln -s $WORK/home/precious.txt sticky/o.bam" temp
  not_replaced link_during sticky/o.bam
  untouched link_during
  [ -L sticky/o.bam ] && [ ! -e sticky/o.bam.bai ] || fail "link_during: $(ls -l sticky)"
  # A FIFO at the index name, made during the run: the run ends by itself.
  fresh_sticky
  final_run fifo_during plain "mkfifo -m 0622 sticky/o.bam.bai" temp
  not_replaced fifo_during sticky/o.bam.bai
  [ -p sticky/o.bam.bai ] && [ ! -e sticky/o.bam ] || fail "fifo_during: $(ls -l sticky)"
  # The same FIFO, with the run held at its commit (moving the runner's own
  # earlier index aside) and sent SIGTERM: it stops by that signal.
  fresh_sticky
  "${RUNNER[@]}" sh -c 'echo earlier >sticky/o.cram.bai'
  final_run fifo_term plain "mkfifo -m 0622 sticky/o.cram.crai" rename
  [ $RC = 143 ] || fail "fifo_term: status $RC, expected 143: $(tail -c 300 fifo_term.err)"
  [ "$(cat sticky/o.cram.bai)" = earlier ] && [ ! -e sticky/o.cram ] || fail "fifo_term: $(ls -l sticky)"
  # Files open to all at both names, made during the run: neither is written.
  fresh_sticky
  final_run files_during plain "umask 0; : >sticky/o.bam; : >sticky/o.bam.bai" temp
  not_replaced files_during sticky/o.bam.bai
  [ ! -s sticky/o.bam ] && [ ! -s sticky/o.bam.bai ] && [ "$(stat -c %u sticky/o.bam)" = 65534 ] ||
    fail "files_during: $(ls -l sticky)"
  # Found at set-up: a FIFO at the index name, another user's link at the
  # output's name.
  fresh_sticky
  "${NOBODY[@]}" mkfifo -m 0622 sticky/o.bam.bai
  TMPDIR=$WORK/home timeout -k 5 60 "${RUNNER[@]}" "$DU" -t 4 "${GU[@]}" --algo ReadWriter sticky/o.bam >fifo_before.out 2>fifo_before.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "fifo_before: status $rc, expected 1: $(tail -c 300 fifo_before.err)"
  grep -q 'sticky/o.bam.bai is a FIFO, and an index must be a regular file' fifo_before.err ||
    fail "fifo_before: no line naming the FIFO: $(tail -c 300 fifo_before.err)"
  fresh_sticky
  "${NOBODY[@]}" ln -s "$WORK/home/precious.txt" sticky/o.bam
  TMPDIR=$WORK/home timeout -k 5 60 "${RUNNER[@]}" "$DU" -t 4 "${GU[@]}" --algo ReadWriter sticky/o.bam >link_before.out 2>link_before.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "link_before: status $rc, expected 1: $(tail -c 300 link_before.err)"
  grep -qF 'sticky/o.bam is a link another user made in a shared folder: not followed (write to a folder only you can write)' \
    link_before.err || fail "link_before: no refusal of the link: $(tail -c 300 link_before.err)"
  untouched link_before
  [ -L sticky/o.bam ] && [ -z "$(ls -A home | grep -v precious.txt)" ] || fail "link_before: $(ls -lA sticky home)"
  # A root run renames over each of these plants and writes through none.
  printf 'root'"'"'s own file\n' >home/root.txt
  rootfile=$(sha1sum <home/root.txt)
  n=0
  for plant in "ln -s $WORK/home/root.txt sticky/o.bam" "mkfifo -m 0622 sticky/o.bam.bai" \
    "umask 0; : >sticky/o.bam; : >sticky/o.bam.bai"; do
    n=$((n + 1))
    fresh_sticky
    final_run root_$n root "$plant" temp
    [ $RC = 0 ] || fail "root ($plant): status $RC: $(tail -c 300 root_$n.err)"
    [ "$(sha1sum <home/root.txt)" = "$rootfile" ] || fail "root ($plant): the file the link named was written"
    [ -f sticky/o.bam ] && [ ! -L sticky/o.bam ] && [ -f sticky/o.bam.bai ] && [ "$(stat -c %u sticky/o.bam)" = 0 ] &&
      samtools quickcheck sticky/o.bam || fail "root ($plant): $(ls -l sticky)"
    [ -z "$(find sticky -name '.qvtmp-*')" ] || fail "root ($plant): left $(find sticky -name '.qvtmp-*')"
  done
  # (d) Found at set-up: FIFOs, sockets, devices and links of the other
  # user's, in the shared folder and in a group's. ME runs, THEM plants;
  # nb/f is a FIFO in the other user's own folder.
  rm -rf nb && mkdir -m 755 nb && chown 65534:65534 nb
  "${NOBODY[@]}" mkfifo -m 0622 nb/f
  them() { "${THEM[@]}" "$@"; }
  mine() { "${ME[@]}" "$@"; }
  sock() { them "$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$1"; }
  GROUP_RUNNER=(setpriv --reuid=1000 --regid=1000 --groups=5000)
  GROUP_OTHER=(setpriv --reuid=65534 --regid=65534 --groups=5000)
  folders=sticky
  if "${GROUP_RUNNER[@]}" true 2>/dev/null && "${GROUP_OTHER[@]}" true 2>/dev/null; then
    folders="sticky gs"
  else
    echo "note: the group folder's rows skipped: no supplementary group can be given here" >&2
  fi
  devices=1
  { mknod dev_probe c 1 3 && rm -f dev_probe; } 2>/dev/null || devices=""
  [ -n "$devices" ] || echo "note: the device row skipped: no device node can be made here" >&2
  A_FIFO="is a FIFO another user made in a shared folder: not written (write to a folder only you can write)"
  A_LINK="is a link another user made in a shared folder: not followed (write to a folder only you can write)"
  for F in $folders; do
    if [ $F = sticky ]; then
      ME=("${RUNNER[@]}") THEM=("${NOBODY[@]}")
    else
      ME=("${GROUP_RUNNER[@]}") THEM=("${GROUP_OTHER[@]}")
    fi
    # Rows: a name, the plant (@ the folder), the FIFO a reader of the other
    # user's waits on ("-" for none), and the reason the refusal gives.
    for row in \
      "fifo|them mkfifo -m 0622 @/o.bam|@/o.bam|@/o.bam $A_FIFO" \
      "socket|sock @/o.bam|-|@/o.bam ${A_FIFO/a FIFO/a socket}" \
      "device|mknod @/o.bam c 1 3 && chown 65534 @/o.bam|-|@/o.bam ${A_FIFO/a FIFO/a device}" \
      "link_fifo|them ln -s $WORK/nb/f @/o.bam|nb/f|@/o.bam $A_LINK" \
      "link_null|them ln -s /dev/null @/o.bam|-|@/o.bam $A_LINK" \
      "link_own_file|them ln -s $WORK/home/precious.txt @/o.bam|-|@/o.bam $A_LINK" \
      "own_link_their_fifo|them mkfifo -m 0622 @/f && mine ln -s f @/o.bam|@/f|@/f $A_FIFO"; do
      IFS='|' read -r name plant reader want <<<"${row//@/$F}"
      [ $name = device ] && [ -z "$devices" ] && continue
      name=${F}_$name
      rm -rf $F && mkdir $F
      if [ $F = sticky ]; then chmod 1777 $F; else chgrp 5000 $F && chmod 1770 $F; fi
      eval "$plant" || { fail "$name: the plant failed"; continue; }
      rpid=""
      if [ "$reader" != - ]; then
        # Started as the command itself, so that $! is the reader's own pid.
        "${THEM[@]}" cat "$reader" >"$name.got" &
        rpid=$!
      fi
      TMPDIR=$WORK/home timeout -k 5 60 "${ME[@]}" "$DU" -t 4 "${GS[@]}" --algo ReadWriter $F/o.bam \
        >"$name.out" 2>"$name.err" </dev/null
      rc=$?
      if [ -n "$rpid" ]; then
        kill $rpid 2>/dev/null
        wait $rpid 2>/dev/null
        [ -s "$name.got" ] && fail "$name: the other user's reader got $(wc -c <"$name.got") bytes"
      fi
      [ $rc = 1 ] || fail "$name: status $rc, expected 1: $(tail -c 300 "$name.err")"
      grep -qF "cannot write output $F/o.bam: $want" "$name.err" ||
        fail "$name: no '$want': $(tail -c 300 "$name.err")"
      grep -q '^sw version' "$name.err" && fail "$name: work began before the refusal"
      untouched "$name"
      [ -z "$(find $F -name '.qvtmp-*')" ] || fail "$name: left $(find $F -name '.qvtmp-*')"
    done
  done
  # The runner's own FIFO there is written as it is.
  fresh_sticky
  "${RUNNER[@]}" mkfifo -m 0600 sticky/own.bam
  "${RUNNER[@]}" cat sticky/own.bam >own_fifo.bam &
  rpid=$!
  TMPDIR=$WORK/home timeout -k 5 60 "${RUNNER[@]}" "$DU" -t 4 "${GS[@]}" --algo ReadWriter sticky/own.bam \
    >own_fifo.out 2>own_fifo.err </dev/null
  rc=$?
  [ $rc = 0 ] || kill $rpid 2>/dev/null
  wait $rpid
  [ $rc = 0 ] || fail "the runner's own FIFO: status $rc: $(tail -c 300 own_fifo.err)"
  [ "$(samtools view -c own_fifo.bam)" = "$(samtools view -c "$IN" "${GS[-1]}")" ] ||
    fail "the runner's own FIFO: not every read came through"
  # (e) A file put at a stale index name that held nothing at set-up.
  fresh_sticky
  FR_SMALL=1 final_run stale_plant plain "umask 0; : >sticky/o.bam.csi" temp
  [ $RC = 255 ] || fail "stale_plant: status $RC, expected 255: $(tail -c 300 stale_plant.err)"
  grep -q "^Not replaced: sticky/o.bam (something else was put at sticky/o.bam.csi during the run; finished file kept as " \
    stale_plant.err || fail "stale_plant: no 'Not replaced: sticky/o.bam (...)': $(tail -c 400 stale_plant.err)"
  [ ! -e sticky/o.bam ] && [ ! -e sticky/o.bam.bai ] && [ ! -s sticky/o.bam.csi ] &&
    [ "$(stat -c %u sticky/o.bam.csi)" = 65534 ] || fail "stale_plant: $(ls -l sticky)"
else
  echo "note: the second user's planted links and job folder skipped: the test does not run as root" >&2
fi
finish
