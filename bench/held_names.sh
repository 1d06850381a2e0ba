#!/usr/bin/env bash
# What holding each output's folder costs: a driver against an earlier build
# of it (BASE), in alternating runs (A B A B ...), on two runs made to walk
# many folders:
#   coverage  CoverageMetrics on the quick data set (bench/gen-data.sh: 2 Mb,
#             its reads merged 8 times, about 16x) with a relative output
#             prefix 40 folders deep; its seven files are compared between
#             the two drivers
#   script    a Python script (bench/held_names_calls.py) making 20,000 os
#             calls (os.stat, os.path.exists, os.access, open to read and to
#             append) on its four arguments and on a file beside each: two
#             arguments in a folder of the working folder, two in a folder
#             20 deep named absolutely; one of each pair is new; the
#             arguments are compared between the two drivers
# For each: the median user+sys CPU and wall seconds of each driver and the
# median of the ratios NEW/BASE taken run by run; the verdict is the cost
# held to, CPU within 5% of BASE's. Then, with strace, the system calls of
# one run of each (all threads), the newfstatat and openat among them, how
# many more NEW makes, and beside it what one walk of each distinct output
# folder at set-up takes (3 calls a component: openat, fstat, close; and 3
# for the walk's start): figures to read, not a limit; the cost held to is
# the CPU's.
#
#   bench/held_names.sh [NEW_DRIVER] [BASE_DRIVER] [--only coverage|script]
#                       [--runs N] [--threads T] [--data DIR] [--copies C]
#                       [--keep]
# Drivers also from the environment: NEW=... BASE=... (NEW defaults to this
# tree's build/driver). BASE: a driver built from an earlier commit in a build
# folder of its own, e.g.
#   git worktree add --detach /tmp/base COMMIT && (cd /tmp/base &&
#     TARGETS=driver bash scripts/build.sh -DQV_BUILD_BENCH=OFF)
# --runs: timed runs of each driver (default 11, after one warm-up each);
# --threads: the coverage run's -t (default 2); --data: a folder made by
# bench/gen-data.sh DIR quick (else made here, in seconds); --copies: how many
# times its reads are merged (default 8); --keep: leave the
# work folder and print the command lines, to time them with other tools.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
NEW=${NEW:-$ROOT/${BUILD_DIR:-build}/driver}
BASE=${BASE:-}
# One driver named: BASE; two: NEW then BASE.
if [ $# -gt 1 ] && [ "${1#--}" = "$1" ] && [ "${2#--}" = "$2" ]; then NEW=$1; shift; fi
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then BASE=$1; shift; fi
ONLY=""
RUNS=11
THREADS=2
COPIES=8
DATA=""
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --only) ONLY=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --threads) THREADS=$2; shift ;;
    --data) DATA=$2; shift ;;
    --copies) COPIES=$2; shift ;;
    --keep) KEEP=1 ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
  shift
done
[ -n "$BASE" ] || { echo "usage: bench/held_names.sh [NEW_DRIVER] BASE_DRIVER [options] (or NEW=... BASE=...)" >&2; exit 1; }
for d in "$NEW" "$BASE"; do [ -x "$d" ] || { echo "no driver at $d" >&2; exit 1; }; done
NEW=$(realpath "$NEW")
BASE=$(realpath "$BASE")
case "$ONLY" in "" | coverage | script) ;; *) echo "--only takes coverage or script" >&2; exit 1 ;; esac
STRACE=1
if ! command -v strace >/dev/null; then
  echo "strace is missing: the system-call counts are left out (apt-get install strace)" >&2
  STRACE=0
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvheld.XXXXXX")
if [ "$KEEP" = 1 ]; then
  echo "work folder kept: $WORK"
else
  trap 'rm -rf "$WORK"' EXIT
fi

# deep N: the relative name of N nested folders d01/d02/...
deep() {
  local i s=""
  for ((i = 1; i <= $1; i++)); do s+=$(printf 'd%02d/' "$i"); done
  echo "${s%/}"
}

# walk_calls FOLDER...: the system calls one walk of each distinct folder
# may take ("total newfstatat"), relative names counted from the working
# folder and absolute ones from /.
walk_calls() {
  printf '%s\n' "$@" | sort -u | awk -F/ '{
      n = 0; for (i = 1; i <= NF; i++) if ($i != "" && $i != ".") n++
      total += 3 * n + 3; stats += n + 1 }
    END { print total, stats }'
}

# paired LABEL DIR_A DIR_B ARG...: runs NEW ARG... in DIR_A and BASE ARG...
# in DIR_B in turn, one warm-up each then $RUNS each, and prints the row of
# medians and of the ratios taken pair by pair. Times are the kernel's
# accounting of each finished process (wait4), to the microsecond.
paired() {
  local label=$1 da=$2 db=$3
  shift 3
  if [ "$KEEP" = 1 ]; then
    echo "$label NEW:  env -C $(printf %q "$da") $(printf %q "$NEW")$(printf ' %q' "$@")" >&2
    echo "$label BASE: env -C $(printf %q "$db") $(printf %q "$BASE")$(printf ' %q' "$@")" >&2
  fi
  /usr/bin/python3 - "$label" "$RUNS" "$NEW" "$da" "$BASE" "$db" "$WORK/run.err" "$@" <<'PY'
import os, statistics, subprocess, sys, time
label, runs, new, da, base, db, err = sys.argv[1:8]
args = sys.argv[8:]

def run(driver, folder):
    with open(err, "wb") as e:
        t = time.monotonic()
        p = subprocess.Popen([driver] + args, cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=e)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t
    p.returncode = status = os.waitstatus_to_exitcode(status)
    if status != 0:
        sys.stderr.write(f"{label}: {driver} failed (status {status}):\n" + open(err).read()[-2000:])
        sys.exit(1)
    return wall, ru.ru_utime + ru.ru_stime

run(new, da)
run(base, db)
pairs = [(run(new, da), run(base, db)) for _ in range(int(runs))]
med = statistics.median
cpu = med(a[1] / b[1] for a, b in pairs)
print(f"{label:<9} {med(a[1] for a, _ in pairs):9.3f} {med(b[1] for _, b in pairs):9.3f} "
      f"{cpu:9.3f} {med(a[0] for a, _ in pairs):9.3f} "
      f"{med(b[0] for _, b in pairs):9.3f} {med(a[0] / b[0] for a, b in pairs):9.3f}  "
      f"{'within 5%' if cpu <= 1.05 else 'over 5%'}")
PY
}

# syscalls LABEL DIR_A DIR_B WALK CMD...: one run of each driver under
# strace -f -c; the counts, NEW's more than BASE's, and WALK (what the walks
# of the output folders take: "total newfstatat") beside them.
syscalls() {
  local label=$1 da=$2 db=$3 walk=$4 d
  shift 4
  local -a row=() counts=() wk=()
  for d in "$NEW:$da" "$BASE:$db"; do
    (cd "${d#*:}" && strace -f -c -o "$WORK/strace.txt" "${d%%:*}" "$@" >/dev/null 2>&1) ||
      { echo "$label: the run under strace failed" >&2; return 1; }
    # Rows: % time, seconds, usecs/call, calls, [errors,] syscall.
    read -ra counts < <(awk '$NF == "total" {t = $4} $NF == "newfstatat" {s = $4} $NF == "openat" {o = $4}
      END {print t + 0, s + 0, o + 0}' "$WORK/strace.txt")
    row+=("${counts[@]}")
  done
  read -ra wk <<<"$walk"
  printf '%-9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' "$label" "${row[0]}" "${row[3]}" "$((row[0] - row[3]))" \
    "${wk[0]}" "${row[1]}" "${row[4]}" "$((row[1] - row[4]))" "${row[2]}" "${row[5]}"
}

cpu_header() {
  printf '%-9s %9s %9s %9s %9s %9s %9s  %s\n' bench cpu_new cpu_base ratio wall_new wall_base ratio cpu
}
sys_header() {
  printf '%-9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' bench calls_new calls_base more walk \
    fstat_new fstat_base more open_new open_base
}

echo "NEW:  $NEW"
echo "BASE: $BASE"
echo "medians of $RUNS alternating runs each (seconds; ratio = NEW/BASE, run by run)"
ROWS_CPU=()
ROWS_SYS=()

if [ -z "$ONLY" ] || [ "$ONLY" = coverage ]; then
  if [ -z "$DATA" ]; then
    DATA=$WORK/data
    bash "$ROOT/bench/gen-data.sh" "$DATA" quick >/dev/null 2>&1 ||
      { echo "bench/gen-data.sh failed" >&2; exit 1; }
  fi
  BAM=$WORK/reads$COPIES.bam
  mapfile -t copies < <(for _ in $(seq "$COPIES"); do echo "$DATA/reads.bam"; done)
  samtools merge -c -p -@ 4 -f -o "$BAM" "${copies[@]}" 2>/dev/null
  samtools index "$BAM"
  PREFIX=$(deep 40)/cov
  for s in new base; do mkdir -p "$WORK/cov_$s/$(dirname "$PREFIX")"; done
  cov=(-t "$THREADS" -r "$DATA/ref.fa" -i "$BAM" --algo CoverageMetrics "$PREFIX")
  ROWS_CPU+=("$(paired coverage "$WORK/cov_new" "$WORK/cov_base" "${cov[@]}")")
  # The same files from both.
  for f in "$WORK/cov_new/$(dirname "$PREFIX")"/*; do
    cmp -s "$f" "$WORK/cov_base/$(dirname "$PREFIX")/${f##*/}" || echo "coverage: ${f##*/} differs between the drivers" >&2
  done
  if [ "$STRACE" = 1 ]; then
    ROWS_SYS+=("$(syscalls coverage "$WORK/cov_new" "$WORK/cov_base" "$(walk_calls "$(dirname "$PREFIX")")" "${cov[@]}")")
  fi
fi

if [ -z "$ONLY" ] || [ "$ONLY" = script ]; then
  SCRIPT=$ROOT/bench/held_names_calls.py
  # Two arguments in out/ of each driver's working folder, two in a folder
  # 20 deep both name absolutely; one of each pair there before the run.
  FAR=$WORK/far/$(deep 20)
  mkdir -p "$FAR"
  echo earlier >"$FAR/c.txt"
  for f in c.txt d.txt; do echo beside >"$FAR/$f.beside"; done
  for s in new base; do
    mkdir -p "$WORK/py_$s/out"
    echo earlier >"$WORK/py_$s/out/a.txt"
    for f in a.txt b.txt; do echo beside >"$WORK/py_$s/out/$f.beside"; done
  done
  py=(--algo Python "$SCRIPT" Algo out/a.txt out/b.txt "$FAR/c.txt" "$FAR/d.txt")
  ROWS_CPU+=("$(paired script "$WORK/py_new" "$WORK/py_base" "${py[@]}")")
  for f in out/a.txt out/b.txt; do
    cmp -s "$WORK/py_new/$f" "$WORK/py_base/$f" || echo "script: $f differs between the drivers" >&2
  done
  if [ "$STRACE" = 1 ]; then
    ROWS_SYS+=("$(syscalls script "$WORK/py_new" "$WORK/py_base" "$(walk_calls out "$FAR")" "${py[@]}")")
  fi
fi

echo
cpu_header
printf '%s\n' "${ROWS_CPU[@]}"
if [ "${#ROWS_SYS[@]}" -gt 0 ]; then
  echo
  echo "system calls of one run (strace -f -c); more = NEW's - BASE's; walk = what one walk of each distinct"
  echo "output folder at set-up takes"
  sys_header
  printf '%s\n' "${ROWS_SYS[@]}"
fi
echo
over=$(printf '%s\n' "${ROWS_CPU[@]}" | awk '/over 5%$/ {print $1}' | tr '\n' ' ')
if [ -n "$over" ]; then
  echo "verdict: CPU over 5% of BASE's: ${over% }"
else
  echo "verdict: CPU within 5% of BASE's"
fi
