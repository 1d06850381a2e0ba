#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) with clang, ASan and UBSan,
# seeds one corpus per target from the test fixtures and generated data, and
# runs the targets.
#
#   scripts/fuzz.sh [--seconds N] [--each N] [--jobs J] [--no-build]
#                   [--corpus-only] [--fresh] [TARGET...]
#
#   --seconds N    total time for all targets (default 30), split evenly
#   --each N       seconds per target instead (overrides --seconds)
#   --jobs J       targets run at once (default 1)
#   --no-build     use the existing build
#   --corpus-only  build and seed the corpora, run nothing
#   --fresh        start each corpus from the seeds alone (a grown corpus is
#                  replayed in full before the timed run begins)
#   TARGET         fuzz_bgzf, fuzz_bam, fuzz_rans, ... (default: every target)
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), QV_TESTDATA (generated
# test data, used for extra seeds when present), FUZZ_ARGS (more libFuzzer
# options).
# Corpora grow in $FUZZ_BUILD_DIR/corpus/<target>; crashing inputs land in
# $FUZZ_BUILD_DIR/artifacts/<target>/. Exit status 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_TOTAL=30
EACH=
JOBS=1
DO_BUILD=1
RUN=1
FRESH=0
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_TOTAL=$2; shift 2 ;;
    --each) EACH=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --corpus-only) RUN=0; shift ;;
    --fresh) FRESH=1; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done

if [ "$DO_BUILD" = 1 ]; then
  CC=clang CXX=clang++ BUILD_DIR=$BUILD bash scripts/build.sh -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF \
    -DQV_BUILD_BENCH=OFF
fi
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi

# ---------------------------------------------------------------- corpora
CORPUS=$BUILD/corpus
TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv_fuzz_seed.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
have() { command -v "$1" >/dev/null 2>&1; }

# seed TARGET FILE...: copies non-empty files under their content hash.
seed() {
  local t=$1 f h
  shift
  mkdir -p "$CORPUS/$t"
  for f in "$@"; do
    [ -s "$f" ] || continue
    h=$(sha1sum "$f" | cut -c1-40)
    cp "$f" "$CORPUS/$t/$h"
  done
}
# seed_text TARGET TEXT: one seed from a printf format.
seed_text() {
  local f
  f=$TMP/text.$RANDOM$RANDOM
  printf "$2" >"$f"
  seed "$1" "$f"
}

DATA=$SRC/tests/data
TESTDATA=${QV_TESTDATA:-}
if [ -z "$TESTDATA" ] && [ -f build/testdata/.complete-v1 ]; then TESTDATA=build/testdata; fi
mapfile -t VCFS < <(find "$DATA" -name '*.vcf' -size -64k | sort)
mapfile -t SAMS < <(find "$DATA/conformance/sam" -name '*.sam' -size -16k | sort)
mapfile -t BAMS < <(find "$DATA/conformance/bam" -name '*.bam' | sort)
# CRAM examples (the copies kept with the tests): small files seed the block
# reader whole, all of them give header seeds.
CONF_CRAM=$DATA/conformance/cram
mapfile -t RANS < <(find "$CONF_CRAM/codecs/rans4x8" -type f | sort)
mapfile -t CRAMS < <(find "$CONF_CRAM/3.0" -name '*.cram' -size -64k | sort)
mapfile -t CRAM_ALL < <(find "$CONF_CRAM/3.0" -name '*.cram' | sort)

for t in "${TARGETS[@]}"; do
  [ "$FRESH" = 0 ] || rm -rf "${CORPUS:?}/$t"
  mkdir -p "$CORPUS/$t"
  [ -d "$DATA/fuzz-regressions/$t" ] && seed "$t" "$DATA"/fuzz-regressions/"$t"/*
  [ -d "$DATA/fuzz-seeds/$t" ] && seed "$t" "$DATA"/fuzz-seeds/"$t"/*
  case "$t" in
    fuzz_sam)
      seed "$t" "${SAMS[@]}" ;;
    fuzz_vcf)
      seed "$t" "${VCFS[@]}" ;;
    fuzz_cram_header)
      for s in "${SAMS[@]}"; do
        grep '^@' "$s" >"$TMP/h.txt" 2>/dev/null || true
        seed "$t" "$TMP/h.txt"
      done
      seed_text "$t" '@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:r\tSM:s\n@PG\tID:p\tPP:q\n@CO\tx\ty\n@PG\tID:q\n' ;;
    fuzz_bgzf)
      if have bgzip; then
        i=0
        for v in "${VCFS[@]}"; do bgzip -c "$v" >"$TMP/v$i.gz"; seed "$t" "$TMP/v$i.gz"; i=$((i + 1)); done
        : | bgzip -c >"$TMP/empty.gz"; seed "$t" "$TMP/empty.gz"
      fi
      seed "$t" "${BAMS[@]}" ;;
    fuzz_bam)
      if have bgzip; then
        i=0
        for b in "${BAMS[@]}"; do bgzip -dc "$b" >"$TMP/b$i.raw"; seed "$t" "$TMP/b$i.raw"; i=$((i + 1)); done
        if have samtools; then
          for s in "${SAMS[@]}"; do
            case "$s" in */passed/*) ;; *) continue ;; esac
            samtools view -u "$s" 2>/dev/null | bgzip -dc >"$TMP/s.raw" 2>/dev/null || true
            seed "$t" "$TMP/s.raw"
          done
          if [ -n "$TESTDATA" ] && [ -f "$TESTDATA/reads.bam" ]; then
            samtools view -h "$TESTDATA/reads.bam" chr3 2>/dev/null | head -n 200 |
              samtools view -u - 2>/dev/null | bgzip -dc >"$TMP/td.raw" 2>/dev/null || true
            seed "$t" "$TMP/td.raw"
          fi
        fi
      fi ;;
    fuzz_bai)
      if have samtools; then
        i=0
        for b in "${BAMS[@]}"; do
          if samtools sort -o "$TMP/sorted$i.bam" "$b" 2>/dev/null && samtools index "$TMP/sorted$i.bam" 2>/dev/null; then
            seed "$t" "$TMP/sorted$i.bam.bai"
          fi
          i=$((i + 1))
        done
      fi
      if [ -n "$TESTDATA" ]; then
        for b in "$TESTDATA"/*.bai; do [ -f "$b" ] && seed "$t" "$b"; done
      fi ;;
    fuzz_tbi)
      if have bgzip && have tabix; then
        i=0
        for v in "${VCFS[@]}"; do
          bgzip -c "$v" >"$TMP/t$i.vcf.gz"
          if tabix -f -p vcf "$TMP/t$i.vcf.gz" 2>/dev/null; then
            bgzip -dc "$TMP/t$i.vcf.gz.tbi" >"$TMP/t$i.tbi.raw"
            seed "$t" "$TMP/t$i.tbi.raw"
          fi
          i=$((i + 1))
        done
      fi ;;
    fuzz_rans)
      seed "$t" "${RANS[@]}" ;;
    fuzz_cram_file)
      seed "$t" "${CRAMS[@]}" ;;
    fuzz_cram_block)
      seed "$t" "${CRAMS[@]}"
      seed_text "$t" '\003\000\004\001\003\003abc\000\000\000\000' ;;
    fuzz_cram_comp_header|fuzz_cram_slice_header)
      if [ ! -d "$TMP/cram_seeds" ] && [ ${#CRAM_ALL[@]} -gt 0 ]; then
        /usr/bin/python3 scripts/cram_seeds.py "$TMP/cram_seeds/comp" "$TMP/cram_seeds/slice" "${CRAM_ALL[@]}"
      fi
      if [ "$t" = fuzz_cram_comp_header ]; then
        [ -d "$TMP/cram_seeds/comp" ] && seed "$t" "$TMP"/cram_seeds/comp/*
        seed_text "$t" '\002\006\000\001\000\001\000\001\000'
      else
        [ -d "$TMP/cram_seeds/slice" ] && seed "$t" "$TMP"/cram_seeds/slice/*
      fi ;;
    fuzz_interval)
      seed_text "$t" 'chr1'
      seed_text "$t" 'chr1:100-200,chr2:5,chr1:150+60'
      seed_text "$t" 'chr1:100-,NO_COOR:1-10,HLA-A*01:01:01:01:1-5'
      seed_text "$t" 'chr2:1,000-2,000;chr1:4294967295-4294967295'
      seed_text "$t" 'chr1:0-0,,chr1:300-100' ;;
    fuzz_bed)
      seed_text "$t" 'chr1\t100\t200\tname\t0\t+\nchr2\t0\t50\n'
      seed_text "$t" 'browser position chr1:1-100\ntrack name=x\n# c\nchr1 5 10\nchr1\t7\t9\n'
      seed_text "$t" '@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:2500000\n@SQ\tSN:chr2\tLN:300000\nchr1\t100\t200\t+\tt1\nchr2\t1\t1\t-\tt2\n'
      seed_text "$t" 'chr1:100-200\nchr2\nchr1:5+5\n' ;;
  esac
done
n_seeds() { find "$CORPUS/$1" -type f | wc -l; }
for t in "${TARGETS[@]}"; do echo "corpus $t: $(n_seeds "$t") files"; done
[ "$RUN" = 1 ] || exit 0

# ---------------------------------------------------------------- run
if [ -n "$EACH" ]; then
  PER=$EACH
else
  PER=$((SECONDS_TOTAL * JOBS / ${#TARGETS[@]}))
  [ "$PER" -ge 1 ] || PER=1
fi
LOGS=$BUILD/fuzz-logs
# Undefined behaviour counts as a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$LOGS"
run_one() {
  local t=$1
  mkdir -p "$BUILD/artifacts/$t"
  # Reader messages go to the closed stderr; sanitizer reports still show.
  "$BUILD/fuzz/$t" "$CORPUS/$t" -max_total_time="$PER" -timeout=20 -rss_limit_mb=2560 \
    -malloc_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$t/" ${FUZZ_ARGS:-} >"$LOGS/$t.log" 2>&1
}
rm -f "$LOGS"/*.rc
for t in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  echo "running $t for ${PER}s"
  ( rc=0; run_one "$t" || rc=$?; echo "$rc" >"$LOGS/$t.rc" ) &
done
wait
FAILED=()
for t in "${TARGETS[@]}"; do
  [ "$(cat "$LOGS/$t.rc" 2>/dev/null)" = 0 ] || FAILED+=("$t")
done
printf '%-16s %12s %8s %s\n' target executions corpus result
for t in "${TARGETS[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$LOGS/$t.log" | grep -o '[0-9]*$' | tail -1 || true)
  result=ok
  case " ${FAILED[*]:-} " in *" $t "*) result="FAILED (see $LOGS/$t.log, $BUILD/artifacts/$t/)" ;; esac
  printf '%-16s %12s %8s %s\n' "$t" "${runs:-?}" "$(n_seeds "$t")" "$result"
done
[ ${#FAILED[@]} -eq 0 ]
