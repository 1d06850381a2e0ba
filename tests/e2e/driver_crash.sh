#!/usr/bin/env bash
# Crash reporting through the test executable: exceptions that escape
# everything and fatal signals print a readable report.
set -u
. "$(dirname "$0")/driver_lib.sh"
T=${QV_DRIVER_TEST:?}
unset QUORVANE_TMPDIR

# Algo::report runs on the driver thread outside any guard.
run "$T" --algo TestFail --at report --how throw
[ "$RC" -eq 134 ] || fail "uncaught exception ends by SIGABRT"
expect_err 'Uncaught exception "std::runtime_error": TestFail failed at report' "uncaught exception"
expect_err "Backtrace:" "backtrace after uncaught exception"

run "$T" --algo TestFail --at report --how int
[ "$RC" -eq 134 ] || fail "uncaught int"
expect_err 'Uncaught exception "int": ' "uncaught int"

run "$T" --algo TestFail --at report --how segv
[ "$RC" -eq 139 ] || fail "segfault ends by SIGSEGV"
expect_err "Backtrace:" "backtrace after segfault"
grep -q 'crash_signal_handler' "$WORK/err" || fail "stack lists the handler frame"

# A crash inside a finishing step is a crash too, not a task failure.
run "$T" --algo TestFail --at finish --how abort
[ "$RC" -eq 134 ] || fail "abort"
expect_err "Backtrace:" "backtrace after abort"

finish
