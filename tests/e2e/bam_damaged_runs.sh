#!/usr/bin/env bash
# Damaged, truncated and mismatched inputs through the driver at 1 and 8
# threads with ReadWriter, LocusCollector and Dedup: every run fails with
# status 255 (1 at set-up), names the file (and the read where one record is
# at fault), leaves nothing behind in its output directory but the log, and
# fails alike at both thread counts. An output that is an input is refused
# before anything is touched.
set -u
D=${QV_DRIVER:?}
REF=${QV_TESTDATA:?}/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init damaged "$D"
cd "$WORK" || exit 1
DMG="$PY $HERE/bam_damage.py"

$DMG base "$QV_TESTDATA/reads.bam" base.bam || exit 1
samtools index base.bam || exit 1
run lc -r "$REF" -i base.bam -t 8 --algo LocusCollector --fun score_info score.txt.gz
[ "$RC" = 0 ] || { echo "sound file: LocusCollector $RC: $(cat lc.err)" >&2; exit 1; }
for t in 1 8; do
  run good$t -r "$REF" -i base.bam -t $t --algo ReadWriter good$t.bam
  [ "$RC" = 0 ] && samtools quickcheck good$t.bam && [ -f good$t.bam.bai ] || fail "sound file at -t $t: $RC $(cat good$t.err)"
  [ "$(samtools view -c good$t.bam)" = 6485 ] || fail "sound file at -t $t: read count"
done
[ "$(samtools view good1.bam | md5sum)" = "$(samtools view good8.bam | md5sum)" ] ||
  fail "sound file: records differ between 1 and 8 threads"

# The index of the same reads compressed otherwise: its offsets fit no block.
samtools view -b -o other.bam base.bam && samtools index other.bam
$DMG fewer_refs base.bam.bai fewer.bai

# one DIR ALGOS T INPUT: one run in DIR (log.out, log.err) with its status
# in DIR.status. ALGOS: "rw+lc" (ReadWriter and LocusCollector together) or
# "dedup".
one() {
  local dir=$1 algos=$2 t=$3 in=$4
  local -a args=(-r "$REF" -i "$in" -t "$t")
  case $algos in
    rw+lc) args+=(--algo ReadWriter "$dir/out.bam" --algo LocusCollector --fun score_info "$dir/out.txt.gz") ;;
    dedup) args+=(--algo Dedup --score_info score.txt.gz "$dir/out.bam") ;;
  esac
  timeout 120 "$D" "${args[@]}" >"$dir/log.out" 2>"$dir/log.err" </dev/null
  echo $? >"$dir.status"
}

# check NAME READ [EXT [TEXT]]: the algorithms on in/NAME.EXT (default bam)
# at 1 and 8 threads, all at once, each run in a directory of its own; READ
# is the read to be named ("-": none), TEXT what the message must say.
# Under the sanitizers each set of algorithms runs at one of the thread
# counts, the two sets at different ones, alternating from file to file.
NCHECK=0
threads() { [ "$1" = rw+lc ] && case_threads $NCHECK 1 8 || case_threads $((NCHECK + 1)) 1 8; }
check() {
  local name=$1 read=$2 ext=${3:-bam} text=${4:-} algos t dir st first left
  NCHECK=$((NCHECK + 1))
  for algos in rw+lc dedup; do
    for t in $(threads $algos); do
      dir=out_${name}_${algos}_$t
      mkdir "$dir"
      one "$dir" $algos $t "in/$name.$ext" &
    done
  done
  wait
  for algos in rw+lc dedup; do
    first=""
    for t in $(threads $algos); do
      dir=out_${name}_${algos}_$t
      st=$(cat "$dir.status")
      case $st in
        255 | 1) ;;
        *) fail "$name $algos -t $t: status $st: $(tail -n 3 "$dir/log.err")"; continue ;;
      esac
      # A sanitizer's report also ends with status 1: it is never a pass.
      if grep -q "Sanitizer\|runtime error:" "$dir/log.err"; then
        fail "$name $algos -t $t: sanitizer report"
        continue
      fi
      [ -z "$first" ] && first=$st
      [ "$st" = "$first" ] || fail "$name $algos -t $t: status $st, $first at -t 1"
      grep -q "in/$name.$ext" "$dir/log.err" || fail "$name $algos -t $t: file not named: $(tail -n 3 "$dir/log.err")"
      if [ -n "$text" ]; then
        grep -qF -- "$text" "$dir/log.err" || fail "$name $algos -t $t: no \"$text\": $(tail -n 3 "$dir/log.err")"
      fi
      if [ "$read" != - ]; then
        grep -qF -- "$read" "$dir/log.err" || fail "$name $algos -t $t: read $read not named: $(tail -n 3 "$dir/log.err")"
      fi
      left=$(cd "$dir" && ls -A | grep -v '^log\.\(out\|err\)$')
      [ -z "$left" ] || fail "$name $algos -t $t: left behind: $left"
    done
  done
}

mkdir in
$DMG damage base.bam in bad_refid refid_minus1 refid_next pos_backwards pos_negative cigar_op \
  cigar_short block_size_small lseq_huge aux_type flip_byte repeat_block drop_block cut_mapped \
  cut_tail cut_tail_eof no_eof >damaged.txt || exit 1
while read -r kind read; do
  cp base.bam.bai "in/$kind.bam.bai"
  # Where the reader cannot tell which read the bytes belonged to, only the file is named.
  case $kind in block_size_small | lseq_huge) read=- ;; esac
  check "$kind" "$read"
done <damaged.txt
cp base.bam in/other_index.bam && cp other.bam.bai in/other_index.bam.bai
check other_index -
cp base.bam in/fewer_refs.bam && cp fewer.bai in/fewer_refs.bam.bai
check fewer_refs -
# The index of a longer file: offsets past this one's end.
cp base.bam in/longer_index.bam && cp "$QV_TESTDATA/reads.bam.bai" in/longer_index.bam.bai
check longer_index -

# A lost block of reads that the index cannot show by its offsets: samtools
# ends its blocks at record ends, so the file without one is a sound BAM
# that samtools indexes as it is. Laid over it, the counts of the file as it
# was say more reads than the reference holds. The sound file meets its counts
# (the runs above).
samtools view -b -o aligned.bam base.bam && samtools index aligned.bam &&
  $DMG lost_block aligned.bam in/lost_block.bam && samtools index in/lost_block.bam &&
  $DMG graft_counts aligned.bam.bai in/lost_block.bam.bai || exit 1
said=$(samtools idxstats aligned.bam | awk '$1 == "chr2" {print $3 + $4}')
held=$(samtools view -c in/lost_block.bam chr2)
[ "$held" -lt "$said" ] || fail "lost_block: no reads lost ($held of $said)"
check lost_block - bam "reference chr2: the index says $said reads, the file holds $held,"

# CRAM numbers its records from container to container: a container removed
# (its index rebuilt by samtools) leaves a gap the reader sees, whichever
# shard reads across it.
samtools view -C -T "$REF" --output-fmt-option seqs_per_slice=300 -o base.cram base.bam &&
  samtools index base.cram || exit 1
for t in 1 8; do
  run cgood$t -r "$REF" -i base.cram -t $t --algo ReadWriter cgood$t.bam
  [ "$RC" = 0 ] && [ "$(samtools view -c cgood$t.bam)" = 6485 ] || fail "sound CRAM at -t $t: $RC $(tail -n 2 cgood$t.err)"
done
$DMG lost_container base.cram in/lost_container.cram && samtools index in/lost_container.cram || exit 1
check lost_container - cram "containers are missing"

# An output that is an input (or its index) is refused before anything is
# opened for writing: the input and its index stay as they were.
cp base.bam keep.bam && cp base.bam.bai keep.bam.bai
for row in "keep.bam|is read by this run (driver -i)" "keep.bam.bai|is the index of input keep.bam" \
  "./keep.bam|output file ./keep.bam is the same file as keep.bam"; do
  target=${row%%|*}
  for t in 1 8; do
    run same -r "$REF" -i keep.bam -t $t --algo ReadWriter "$target"
    [ "$RC" = 1 ] || fail "output $target = input, -t $t: status $RC"
    grep -qF "${row#*|}" same.err || fail "output $target = input: message: $(tail -n 2 same.err)"
    cmp -s keep.bam base.bam && cmp -s keep.bam.bai base.bam.bai || fail "output $target = input: input touched"
  done
done
cp "$REF.fai" fai.saved
run same_ref -r "$REF" -i keep.bam --algo LocusCollector --fun score_info "$REF.fai"
[ "$RC" = 1 ] && cmp -s "$REF.fai" fai.saved || fail "output = reference index: status $RC"
run same_out -r "$REF" -i keep.bam --algo ReadWriter o.bam --algo ReadWriter o.bam
[ "$RC" = 1 ] && [ ! -e o.bam ] || fail "two outputs on one file: status $RC"
finish
