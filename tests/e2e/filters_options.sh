#!/usr/bin/env bash
# Read-filter options of the driver: listing, usage, option errors and the
# quality-table loading failure.
set -u
D=${QV_DRIVER:?}
TD=${QV_TESTDATA:?}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# check <name> <expected status> <expected stdout file or -> <expected stderr text or -> args...
check() {
  local name=$1 rc=$2 out=$3 err=$4
  shift 4
  "$@" >"$WORK/out" 2>"$WORK/err"
  local got=$?
  [ "$got" = "$rc" ] || fail "$name: status $got, want $rc ($(head -c 300 "$WORK/err"))"
  if [ "$out" != - ] && [ "$(cat "$WORK/out")" != "$out" ]; then fail "$name: stdout [$(cat "$WORK/out")]"; fi
  if [ "$err" != - ] && ! grep -qF -- "$err" "$WORK/err"; then fail "$name: stderr lacks [$err]: $(cat "$WORK/err")"; fi
}

"$D" --list_read_filter >"$WORK/list" 2>/dev/null
[ $? = 0 ] || fail "list status"
printf 'Available read filters:\n  MapQualFilter\n  OverclippingFilter\n  QualCalFilter\n' | cmp -s - "$WORK/list" ||
  fail "list output: $(cat -A "$WORK/list")"

check help-mapqual 0 "$(printf 'MapQualFilter option:\n\n\t--read_filter MapQualFilter,min_map_qual=INT')" - \
  "$D" --help_read_filter MapQualFilter
check help-overclip 0 \
  "$(printf 'OverclippingFilter option:\n\n\t--read_filter OverclippingFilter,min_align_len=INT,count_both_ends=true/false')" - \
  "$D" --help_read_filter OverclippingFilter
check help-qualcal 0 \
  "$(printf 'QualCalFilter option:\n\n\t--read_filter QualCalFilter,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,rounding_down=true/false')" - \
  "$D" --help_read_filter QualCalFilter
check help-unknown 1 - "Unknown ReadFilter name Nope" "$D" --help_read_filter Nope

A=(-r "$TD/ref.fa" -i "$TD/reads.bam" --algo LocusCollector x)
check unknown-name 1 - "Unknown ReadFilter name NoSuchFilter" "$D" --read_filter NoSuchFilter,a=1 "${A[@]}"
check unknown-option 1 - "MapQualFilter: Unknown option foo" "$D" --read_filter MapQualFilter,min_map_qual=20,foo=1 "${A[@]}"
grep -qF 'Error: Invalid read filter string "MapQualFilter,min_map_qual=20,foo=1"' "$WORK/err" ||
  fail "invalid read filter string line: $(cat "$WORK/err")"
check negative-len 1 - "OverclippingFilter: min_align_len need be non-negative" \
  "$D" --read_filter OverclippingFilter,min_align_len=-1 "${A[@]}"
check qualcal-no-table 1 - "QualCalFilter: missing param table" "$D" --read_filter QualCalFilter,prior=1 "${A[@]}"

# A missing table: the set-up reports it and stops.
T=${QV_DRIVER_TEST:?}
check qualcal-load 1 - "QualCal failed to load table file $WORK/t.table" \
  "$T" -r "$TD/ref.fa" -i "$TD/reads.bam" --read_filter "QualCalFilter,table=$WORK/t.table" --algo TestReadCounter "$WORK/c.txt"
check qual_cal-load 1 - "QualCal failed to load table file $WORK/q.table" \
  "$T" -r "$TD/ref.fa" -i "$TD/reads.bam" -q "$WORK/q.table" --algo TestReadCounter "$WORK/c.txt"

[ $fails = 0 ] && echo "filters_options: ok"
exit $((fails > 0))
