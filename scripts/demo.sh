#!/usr/bin/env bash
# Builds, generates a small simulated data set and runs the driver on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
DATA=${DATA:-build/demo-data}
bash scripts/gen-testdata.sh "$DATA"
./build/driver --version
./build/driver || true
