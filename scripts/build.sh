#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build). Extra arguments go to
# cmake, e.g. -DQV_SANITIZE=address; TARGETS names what to build (default: all);
# QV_JOBS caps the parallel jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "${QV_JOBS:-$(nproc)}" ${TARGETS:+--target $TARGETS}
