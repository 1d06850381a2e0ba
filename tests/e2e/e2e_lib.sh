# Preamble shared by the end-to-end scripts (sourced, not run).
# e2e_init PREFIX [BINARY]: work directory $WORK ($TMPDIR/qv_PREFIX_XXXXXX, or a
# plain mktemp directory when PREFIX is empty), removed at exit unless KEEP is
# set; FAILS=0; BINARY is what `run` starts.
e2e_init() {
  if [ -n "$1" ]; then WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv_$1_XXXXXX"); else WORK=$(mktemp -d); fi
  trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
  E2E_BIN=${2:-}
  FAILS=0
}
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
# e2e_run NAME args...: runs the binary (limit RUN_TIMEOUT seconds, default
# 120) with stdout and stderr in $WORK/NAME.out / NAME.err, status in RC.
e2e_run() {
  local name=$1
  shift
  timeout "${RUN_TIMEOUT:-120}" "$E2E_BIN" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null
  RC=$?
}
run() { e2e_run "$@"; }
# full_form: true in the normal build. Under the sanitizers a script runs its
# short form: every parser, I/O and error path once, without the repeated
# runs that only compare the results of paths already covered (those take
# minutes under instrumentation and can find nothing the first run did not).
full_form() { [ -z "${QV_SANITIZED:-}" ]; }
# case_threads N T...: the thread counts the N-th case of a table of repeated
# cases runs at: all of T in the normal build; under the sanitizers one of
# them, in turn, so every case and every thread count still runs there once.
case_threads() {
  local n=$1
  shift
  if full_form; then echo "$@"; else
    local ts=("$@")
    echo "${ts[$((n % ${#ts[@]}))]}"
  fi
}
finish() {
  if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS check(s) failed" >&2
    exit 1
  fi
  echo OK
}
