#!/usr/bin/env bash
# `cmake --install` of a build tree into an empty prefix: the driver alone,
# under bin/, and it runs from there.
set -u
. "$(dirname "$0")/e2e_lib.sh"
e2e_init install
BUILD=${1:?build directory}
P=$WORK/prefix
cmake --install "$BUILD" --prefix "$P" >"$WORK/install.log" 2>&1 || fail "install: $(tail -2 "$WORK/install.log")"
files=$(cd "$P" 2>/dev/null && find . -type f -o -type l | sort | paste -sd' ')
[ "$files" = "./bin/driver" ] || fail "installed files: $files"
v=$("$P/bin/driver" --version 2>&1) || fail "installed driver --version: status $?"
[ "$v" = "$("$QV_DRIVER" --version 2>&1)" ] || fail "installed driver says '$v'"
finish
