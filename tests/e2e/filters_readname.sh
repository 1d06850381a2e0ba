#!/usr/bin/env bash
# The read-name filter with name lists from text and from LMDB files,
# compared with samtools view -N; include, exclude and mark_dup; the
# failures of a missing list and of a ".db" file that is not LMDB.
# (driver_test registers the filter as "_ReadNameFilter".)
set -u
T=${QV_DRIVER_TEST:?}
TD=${QV_TESTDATA:?}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
BAM=$TD/reads.bam

count() { # <driver options...> -- [TestReadCounter options...]
  local opts=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  "$T" -r "$TD/ref.fa" -i "$BAM" -t 4 "${opts[@]}" --algo TestReadCounter "$WORK/c.txt" "$@" 2>"$WORK/err" ||
    { echo "run ${opts[*]}: $(tail -3 "$WORK/err")" >&2; echo -1; return; }
  awk '$1 == "total" { print $2 }' "$WORK/c.txt"
}

# Every 7th distinct name, with comments, padding and a blank line mixed in.
samtools view "$BAM" | cut -f1 | awk '!seen[$0]++' | awk 'NR % 7 == 1' >"$WORK/names"
{ echo "# a comment"; echo; sed 's/^/  /; s/$/\t /' "$WORK/names"; } >"$WORK/names.txt"
# The same names as an LMDB set, written by the LMDB tools.
awk '{ print $0; print "" }' "$WORK/names" | mdb_load -n -T "$WORK/names.db" 2>"$WORK/load.err" ||
  fail "mdb_load: $(cat "$WORK/load.err")"
[ "$(mdb_stat -n -e "$WORK/names.db" 2>/dev/null | awk '/Entries/ { print $2 }')" = "$(wc -l <"$WORK/names")" ] ||
  fail "LMDB fixture entries"

total=$(samtools view -c "$BAM")
inc=$(samtools view -c -N "$WORK/names" "$BAM")
exc=$((total - inc))
[ "$inc" -gt 0 ] || fail "fixture selects no read"

for src in names.txt names.db; do
  got=$(count --read_filter "_ReadNameFilter,read_name_file=$WORK/$src" --)
  [ "$got" = "$inc" ] || fail "include $src: $got, samtools $inc"
  got=$(count --read_filter "_ReadNameFilter,read_name_file=$WORK/$src,exclude=true" --)
  [ "$got" = "$exc" ] || fail "exclude $src: $got, want $exc"
  # Marked reads are all still there; skipping duplicates then leaves the rest.
  got=$(count --read_filter "_ReadNameFilter,read_name_file=$WORK/$src,exclude=true,mark_dup=1" --)
  [ "$got" = "$total" ] || fail "mark_dup $src keeps all: $got, want $total"
  got=$(count --read_filter "_ReadNameFilter,read_name_file=$WORK/$src,exclude=true,mark_dup=1" -- --mask 0x400)
  [ "$got" = "$exc" ] || fail "mark_dup $src marks: $got unmarked, want $exc"
done
# Text and LMDB lists together as two include sets.
head -n 5 "$WORK/names" >"$WORK/five.txt"
got=$(count --read_filter "_ReadNameFilter,read_name_file=$WORK/five.txt|$WORK/names.db" --)
[ "$got" = "$inc" ] || fail "text+db include: $got, want $inc"

# Failures.
"$T" -r "$TD/ref.fa" -i "$BAM" --read_filter "_ReadNameFilter,read_name_file=$WORK/none.txt" \
  --algo TestReadCounter "$WORK/c.txt" 2>"$WORK/err"
[ $? = 1 ] || fail "missing list status"
grep -qF "Error: ReadNameFilter: Failed to open file $WORK/none.txt, No such file or directory" "$WORK/err" ||
  fail "missing list message: $(cat "$WORK/err")"
cp "$WORK/names.txt" "$WORK/bogus.db"
"$T" -r "$TD/ref.fa" -i "$BAM" --read_filter "_ReadNameFilter,read_name_file=$WORK/bogus.db" \
  --algo TestReadCounter "$WORK/c.txt" 2>"$WORK/err"
[ $? = 1 ] || fail "bogus db status"
grep -q "mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): " "$WORK/err" &&
  grep -qx "mdb failed" "$WORK/err" || fail "bogus db message: $(cat "$WORK/err")"
# The failing call is located by its file within the project, not by a path
# of the machine that built the program.
grep -q "^src/readdata/reads/string_set.cpp:[0-9]*: mdb_env_open" "$WORK/err" ||
  fail "bogus db message names the file by a build path: $(cat "$WORK/err")"

[ $fails = 0 ] && echo "filters_readname: ok"
exit $((fails > 0))
