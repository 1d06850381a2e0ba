#!/usr/bin/env bash
# The full form of the shard-identity check: every algorithm of the table in
# tests/e2e/shard_identity.py on whole contigs, nine borders per contig.
#   bench/shard_identity.sh [BUILD_DIR] [--only NAME,...]
set -u
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$HERE/build}
shift || true
export QV_TESTDATA=${QV_TESTDATA:-$BUILD/testdata}
export QV_DRIVER_TEST=$BUILD/tests/driver_test
WORK=$(mktemp -d /tmp/qv_identity_full_XXXXXX)
trap 'rm -rf "$WORK"' EXIT
start=$(date +%s)
/usr/bin/python3 "$HERE/tests/e2e/shard_identity.py" "$BUILD/driver" "$WORK" --full "$@"
rc=$?
echo "full form: $(($(date +%s) - start)) s"
exit $rc
