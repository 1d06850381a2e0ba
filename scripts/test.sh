#!/usr/bin/env bash
# Builds, then runs every test with ctest. The ASan/UBSan build goes into
# build-asan when QV_ASAN=1 (CI runs both).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build} bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" -j "$(nproc)" --output-on-failure --timeout 900
if [ "${QV_ASAN:-0}" = 1 ]; then
  BUILD_DIR=build-asan bash scripts/build.sh -DQV_SANITIZE=address -DQV_BUILD_BENCH=OFF
  ctest --test-dir build-asan -j "$(nproc)" --output-on-failure --timeout 900 -LE noasan
fi
