#!/usr/bin/env bash
# Builds, then runs every test with ctest. With QV_ASAN=1 a second build with
# ASan/UBSan goes into build-asan and runs the tests its CMake files keep for
# it (run it before a merge); it reuses the first build's generated test data.
# QV_ASAN=gate builds and runs the sanitizer gate (the unit tests, the
# fuzzing regressions, damaged inputs) and a rotating share of the sanitized
# end-to-end scripts: share K of QV_E2E_SHARES (default 8), K the commit count
# of HEAD modulo that number, so every script runs sanitized within that many
# submissions. This is what CI runs, within its time budget.
# QV_CMAKE_ARGS adds cmake options to both builds (CI: no benchmarks); QV_JOBS
# caps the parallel build and test jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase reports its wall time: the CI budget is watched per phase.
phase() { echo "== $1: $((SECONDS - T0)) s" >&2; T0=$SECONDS; }
T0=$SECONDS
# shellcheck disable=SC2086
BUILD_DIR=build bash scripts/build.sh ${QV_CMAKE_ARGS:-}
phase "build"
# Twice as many tests as processors at once: several tests spend seconds
# waiting (network back-off, servers starting, pipes), and a waiting test must
# not hold a processor's slot.
TEST_JOBS=${QV_JOBS:-$(($(nproc) * 2))}
ctest --test-dir build -j "$TEST_JOBS" --output-on-failure --timeout 900
phase "tests"
case "${QV_ASAN:-0}" in
  1) SAN_TARGETS="" SAN_TESTS=(-LE noasan) ;;
  gate) SAN_TARGETS="sanitizer_gate" SAN_TESTS=(-L gate) ;;
  0) SAN_TARGETS=none ;;
  *) echo "QV_ASAN must be 0, 1 or gate, not '$QV_ASAN'" >&2; exit 2 ;;
esac
if [ "${SAN_TARGETS}" != none ]; then
  # Configured, then built, as scripts/build.sh does, in two steps: the
  # gate builds only what its share of the end-to-end scripts starts, and
  # ctest names that share once the tree is configured.
  # shellcheck disable=SC2086
  cmake -S . -B build-asan -G Ninja -DQV_SANITIZE=address -DQV_BUILD_BENCH=OFF \
    -DQV_TESTDATA_DIR="$PWD/build/testdata" ${QV_CMAKE_ARGS:-} >/dev/null
  if [ "${QV_ASAN:-0}" = gate ]; then
    # Test numbers K+1, K+1+N, ... among the end-to-end scripts not in the
    # gate: each script falls in exactly one share. sanitizer_e2e_<test>
    # (tests/CMakeLists.txt) is what one of them starts.
    SHARES=${QV_E2E_SHARES:-8}
    K=$(($(git rev-list --count HEAD 2>/dev/null || echo 0) % SHARES))
    SHARE=(-L e2e -LE 'gate|noasan' -I "$((K + 1)),,$SHARES")
    for t in $(ctest --test-dir build-asan -N "${SHARE[@]}" | sed -n 's/^ *Test *#[0-9]*: //p'); do
      SAN_TARGETS+=" sanitizer_e2e_$t"
    done
  fi
  # shellcheck disable=SC2086
  cmake --build build-asan -j "${QV_JOBS:-$(nproc)}" ${SAN_TARGETS:+--target $SAN_TARGETS}
  phase "sanitizer build"
  ctest --test-dir build-asan -j "$TEST_JOBS" --output-on-failure --timeout 900 "${SAN_TESTS[@]}"
  phase "sanitizer tests"
fi
if [ "${QV_ASAN:-0}" = gate ]; then
  echo "== sanitized end-to-end share $K of 0..$((SHARES - 1))" >&2
  ctest --test-dir build-asan -j "$TEST_JOBS" --output-on-failure --timeout 900 "${SHARE[@]}"
  phase "sanitized end-to-end share"
fi
