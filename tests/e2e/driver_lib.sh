# Helpers shared by the driver end-to-end scripts (sourced, not run).
# run <cmd...>: runs with stdout in $OUT, stderr in $ERR, status in $RC.
. "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init ""
run() {
  "$@" >"$WORK/out" 2>"$WORK/err"
  RC=$?
  OUT=$(cat "$WORK/out")
  ERR=$(cat "$WORK/err")
}
fail() {
  echo "FAIL: $*" >&2
  echo "  status $RC; stdout: $(head -c 2000 "$WORK/out")" >&2
  echo "  stderr: $(head -c 4000 "$WORK/err")" >&2
  FAILS=$((FAILS + 1))
}
expect_rc() { [ "$RC" -eq "$1" ] || fail "$2: expected status $1"; }
# expect_err <fixed text> <label>: stderr contains the text.
expect_err() { grep -qF -- "$1" "$WORK/err" || fail "$2: stderr lacks '$1'"; }
expect_no_err() { ! grep -qF -- "$1" "$WORK/err" || fail "$2: stderr has '$1'"; }
