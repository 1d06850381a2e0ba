#!/usr/bin/env bash
# Every algorithm's help text (`--help --algo NAME`: standard output, standard
# error and exit status) compared byte for byte with the stored texts in
# tests/data/algo_help.txt, which name the executable and algorithm of each
# entry. The usage lines are fixed texts users and scripts read; this keeps
# them from drifting when the code that prints them changes.
#   algo_help.sh                  compare (QV_DRIVER, QV_DRIVER_TEST, QV_SRC)
#   algo_help.sh --write EXPECTED  write the texts of the names listed there
set -u
D=${QV_DRIVER:?}
T=${QV_DRIVER_TEST:?}
EXPECTED=${QV_SRC:?}/tests/data/algo_help.txt
WRITE=0
if [ "${1:-}" = "--write" ]; then WRITE=1; EXPECTED=$2; fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

[ -s "$EXPECTED" ] || { echo "FAIL: missing $EXPECTED"; exit 1; }
# One entry per "=== driver|driver_test NAME" line.
grep '^=== ' "$EXPECTED" | while read -r _ exe name; do
  case $exe in
    driver) bin=$D ;;
    driver_test) bin=$T ;;
    *) echo "FAIL: unknown executable $exe"; exit 1 ;;
  esac
  "$bin" --help --algo "$name" >"$WORK/out" 2>"$WORK/err" </dev/null
  rc=$?
  printf '=== %s %s\n--- stdout\n' "$exe" "$name"
  cat "$WORK/out"
  printf -- '--- stderr\n'
  cat "$WORK/err"
  printf -- '--- status %d\n' "$rc"
done >"$WORK/actual"

if [ $WRITE = 1 ]; then
  cp "$WORK/actual" "$EXPECTED"
  exit 0
fi
if ! cmp -s "$EXPECTED" "$WORK/actual"; then
  echo "FAIL: help texts differ from $EXPECTED"
  diff -a "$EXPECTED" "$WORK/actual" | head -40
  exit 1
fi
echo "$(grep -c '^=== ' "$EXPECTED") help texts match"
