#!/usr/bin/env bash
# The run sequence in non-traversal mode: header, phases on the driver
# thread, statistics, profiling counters, temporary directory, failures.
set -u
. "$(dirname "$0")/driver_lib.sh"
T=${QV_DRIVER_TEST:?}
unset QUORVANE_TMPDIR QUORVANE_JOB_TAG

run "$T" -t 3 --algo TestNoOp --algo TestNoOp
expect_rc 0 "no-op run"
# Header lines in order.
lines=$(grep -nE '^(cmdline|sw version|os version|cpu vendor|threads|job tag|algo|reads|test noop|init|done|idle|overall):' "$WORK/err" | cut -d: -f2 | tr '\n' ' ')
[ "$lines" = "cmdline sw version os version cpu vendor threads algo reads test noop done idle init overall " ] ||
  fail "header order: $lines"
expect_err "cmdline: $T -t 3 --algo TestNoOp --algo TestNoOp" "cmdline"
expect_err "sw version: quorvane-genomics-201711.01" "version line"
# The driver reports online processors, which stay 8 when the run is confined
# to fewer cores (taskset): compare with the same count, not nproc.
expect_err "threads: 3 max $(getconf _NPROCESSORS_ONLN)" "threads line"
expect_err "algo: TestNoOp TestNoOp" "algo line"
expect_err "reads: 0" "reads line"
expect_err "test noop: TestNoOp TestNoOp" "statistics"
expect_err "test threads: main/main main/main" "phases on the driver thread"
expect_no_err "job tag:" "no job tag"
expect_no_err "execute:" "no traversal counter"
grep -qE '^init: 1 calls [0-9]+\.[0-9]{3} user [0-9]+\.[0-9]{3} sys [0-9]+\.[0-9]{3} real$' "$WORK/err" ||
  fail "counter line format"
grep -q '^overall: ' "$WORK/err" || fail "overall line"

# Without -t: a worker per processor the run may use, those of its affinity
# mask (the first two of this process's here, else one), no more than the
# cgroup's CPU quota (cgroup v2 cpu.max along the process's group and its
# ancestors) allows; "max" stays the online processors. An environment
# variable a tool might read changes nothing.
read -r CPUS QUOTA <<<"$(/usr/bin/python3 - <<'PY'
import os
mask = sorted(os.sched_getaffinity(0))[:2]
path, quota = None, 0
for line in open("/proc/self/cgroup"):
    if line.startswith("0::"):
        path = line[3:].strip()
while path:
    try:
        q, p = open("/sys/fs/cgroup" + path.rstrip("/") + "/cpu.max").read().split()
        if q != "max":
            n = -(-int(q) // int(p))
            quota = n if not quota else min(quota, n)
    except (OSError, ValueError):
        pass
    path = None if path == "/" else (path.rsplit("/", 1)[0] or "/")
print(",".join(map(str, mask)), quota)
PY
)"
WANT=$(echo "$CPUS" | tr ',' '\n' | wc -l)
[ "$QUOTA" -gt 0 ] && [ "$QUOTA" -lt "$WANT" ] && WANT=$QUOTA
OMP_NUM_THREADS=5 run taskset -c "$CPUS" "$T" --algo TestNoOp
expect_rc 0 "default threads"
expect_err "threads: $WANT max $(getconf _NPROCESSORS_ONLN)" "default threads: the affinity mask $CPUS"

# cgroup v1: where the cpu controller is on a v1 hierarchy (the "cpu" line of
# /proc/self/cgroup, its mount in /proc/self/mountinfo) that this test may
# write, a child group given 2 processors (quota 200000 over period 100000)
# bounds the default too. The group is removed however the test ends.
V1=$(awk '{ for (i = 7; i <= NF && $i != "-"; i++); if ($(i + 1) == "cgroup" && ("," $(i + 3) ",") ~ /,cpu,/) { print $5; exit } }' /proc/self/mountinfo)
CG=""
if [ "$(id -u)" != 0 ] || [ -z "$V1" ]; then
  echo "note: no cgroup v1 cpu hierarchy this test may write; the v1 quota case is skipped" >&2
elif ! mkdir "$V1/qv-driver-run-$$" 2>/dev/null; then
  echo "note: no group can be made under $V1; the v1 quota case is skipped" >&2
else
  CG=$V1/qv-driver-run-$$
  trap 'rmdir "$CG" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
  if echo 100000 >"$CG/cpu.cfs_period_us" 2>/dev/null && echo 200000 >"$CG/cpu.cfs_quota_us" 2>/dev/null; then
    V1WANT=$(nproc)
    [ "$V1WANT" -gt 2 ] && V1WANT=2
    [ "$QUOTA" -gt 0 ] && [ "$QUOTA" -lt "$V1WANT" ] && V1WANT=$QUOTA
    run sh -c 'echo $$ >"$1/cgroup.procs" && exec "$2" --algo TestNoOp' sh "$CG" "$T"
    expect_rc 0 "cgroup v1 quota"
    expect_err "threads: $V1WANT max $(getconf _NPROCESSORS_ONLN)" "default threads: a cgroup v1 quota of 2 processors"
  else
    echo "note: the quota of $CG cannot be set; the v1 quota case is skipped" >&2
  fi
  rmdir "$CG" || fail "cgroup v1 group $CG left"
fi

QUORVANE_JOB_TAG=t1 run "$T" --algo TestNoOp
expect_rc 0 "job tag"
expect_err $'threads: ' "job tag"
grep -A1 '^threads: ' "$WORK/err" | grep -qx 'job tag: t1' || fail "job tag line after threads"

# Temporary directory: a new job<pid>-XXXXXX is created (seen while the run
# lasts) and removed at the end.
mkdir "$WORK/tmp"
run "$T" --temp_dir "$WORK/tmp" --algo TestNoOp
expect_rc 0 "temp dir"
grep -qE "^test tmpdir: $WORK/tmp/job[0-9]+-[A-Za-z0-9]{6} exists\$" "$WORK/err" || fail "job directory during the run"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "job directory left: $(ls "$WORK/tmp")"
# A finishing failure exits at once: the directory existed, and is removed.
run "$T" --temp_dir "$WORK/tmp" --algo TestFail --at finish
expect_rc 255 "finish failure"
expect_err "TestFail failed at finish" "finish failure"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "job directory left after failure"
expect_no_err "overall:" "no statistics after failure"
QUORVANE_TMPDIR="$WORK/tmp" run "$T" --algo TestFail --at init
expect_rc 255 "init failure"
expect_err "TestFail failed at init" "init failure"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "job directory left after init failure"
# The environment names the parent; --temp_dir replaces it.
QUORVANE_TMPDIR=/nonexistent/x run "$T" --temp_dir "$WORK/tmp" --algo TestNoOp
expect_rc 0 "temp_dir overrides the environment"
QUORVANE_TMPDIR="$WORK/tmp" run "$T" --algo TestNoOp
grep -qE "^test tmpdir: $WORK/tmp/job[0-9]+-[A-Za-z0-9]{6} exists\$" "$WORK/err" || fail "QUORVANE_TMPDIR"

run "$T" --temp_dir /nonexistent/deeper --algo TestNoOp
expect_rc 1 "uncreatable temp dir"
grep -qE '^Failed to create temporary directory /nonexistent/deeper: No such file or directory$' "$WORK/err" ||
  fail "temp dir message"
expect_no_err "sw version" "no header after temp dir failure"

# Set-up failures: status 1 with the message.
run "$T" --algo TestFail --at construct
expect_rc 1 "constructor failure"
expect_err "TestFail failed at construct" "constructor failure"
run "$T" --algo TestNoOp --algo
expect_rc 1 "missing algo name"
expect_err "Missing algo name" "missing algo name"
run "$T" --algo TestNoOp --algo Nope
expect_rc 1 "unknown second algo"
expect_err "Unknown algo Nope" "unknown second algo"
run "$T" -r "$WORK/none.fa" --passthru --algo TestNoOp
expect_rc 1 "missing reference"
run "$T" -i "$WORK/none.bam" --passthru --algo TestNoOp
expect_rc 1 "input"
expect_err "none.bam" "input error names the file"

# Mode checks happen in init.
run "$T" --algo TestTraversalOnly
expect_rc 255 "unsupported mode"
expect_err "Algo TestTraversalOnly does not support non-traversal mode" "unsupported mode"
# A name registered twice resolves to the later builder (a no-op).
run "$T" --algo TestTwice
expect_rc 0 "later registration wins"

# Traversal mode (a reference): init and finish run as pool tasks (the
# driver thread may take them itself while it waits).
REF=${QV_TESTDATA:?}/ref.fa
[ -f "$REF" ] || fail "test data file missing: $REF"
run "$T" -t 2 -r "$REF" --temp_dir "$WORK/tmp" --algo TestNoOp
expect_rc 0 "traversal run"
expect_err "threads: 2 max" "threads line"
grep -q '^execute: 1 calls' "$WORK/err" || fail "execute counter"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "job directory left after traversal"
run "$T" -t 2 -r "$REF" --temp_dir "$WORK/tmp" --algo TestFail --at init
expect_rc 255 "init task failure"
expect_err "TestFail failed at init" "init task failure"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "job directory left after init task failure"
run "$T" -r "$REF" --passthru --algo TestNoOp
expect_rc 0 "passthru with a reference"
expect_err "test threads: main/main" "passthru runs on the driver thread"
expect_no_err "contig:" "no traversal in passthru"

finish
