# Preamble shared by the end-to-end scripts (sourced, not run).
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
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
# private_mounts "$@": as root, runs the calling script again (the same
# process: env and unshare exec it) in a mount namespace of its own, where
# what its rows mount (a copy of /dev) changes nothing of the machine's; the
# run in that namespace gets PRIVATE_NS=1, and status 0. Whether this shell
# is in the namespace made for it is judged by /proc/self/ns/mnt against
# what the first invocation recorded, with its pid, before unshare: a
# variable inherited from elsewhere comes with another pid or the same
# namespace. Status 1 (PRIVATE_NS empty) when no such namespace can be had:
# not root, or no unshare.
private_mounts() {
  local ns before=${QV_NS_BEFORE:-}
  PRIVATE_NS=""
  ns=$(readlink /proc/self/ns/mnt 2>/dev/null) || return 1
  if [ -n "$before" ] && [ "${before%%:*}" = "$$" ] && [ "${before#*:}" != "$ns" ]; then
    PRIVATE_NS=1
    return 0
  fi
  [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null || return 1
  exec env QV_NS_BEFORE="$$:$ns" unshare -m --propagation private bash "$0" "$@"
}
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
# check_run <threads> <status> <driver words...> -- <stderr lines...>
# Runs $E2E_BIN -t THREADS with the words (stdin closed; under `ulimit
# $CHECK_LIMIT` when that is set), its stdout and stderr in $WORK/.check.out
# and $CHECK_ERR ($WORK/.check.err, kept until the next run), and fails,
# labelled $CHECK_LABEL or the words, unless the run ends with STATUS and
# each expected line matches a whole line of stderr, in the given order:
# literally, or as an extended regular expression when it starts with "~";
# with CHECK_GLOB set every line is a shell pattern instead. With
# CHECK_FIXTURES set, a run expected to fail must leave the working
# directory listing exactly CHECK_FIXTURES. Inside a loop over thread counts
# NCHECK numbers the cases: under the sanitizers each case runs at one of 1
# and 8, in turn (status 1: not run).
check_run() {
  local t=$1 want=$2
  shift 2
  if [ -n "${NCHECK:-}" ]; then
    NCHECK=$((NCHECK + 1))
    case " $(case_threads $NCHECK 1 8) " in *" $t "*) ;; *) return 1 ;; esac
  fi
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  local label=${CHECK_LABEL:-"-t $t ${args[*]}"}
  CHECK_ERR=$WORK/.check.err
  (
    [ -n "${CHECK_LIMIT:-}" ] && ulimit $CHECK_LIMIT
    exec "$E2E_BIN" -t "$t" "${args[@]}"
  ) >"$WORK/.check.out" 2>"$CHECK_ERR" </dev/null
  local rc=$?
  [ "$rc" -eq "$want" ] || fail "$label: status $rc, expected $want"
  local pattern line found at=0
  local -a lines
  mapfile -t lines <"$CHECK_ERR"
  for pattern in "$@"; do
    found=
    while [ -z "$found" ] && [ $at -lt ${#lines[@]} ]; do
      line=${lines[$at]}
      at=$((at + 1))
      if [ -n "${CHECK_GLOB:-}" ]; then
        # shellcheck disable=SC2053
        [[ $line == $pattern ]] && found=1
      elif [ "${pattern:0:1}" = "~" ]; then
        [[ $line =~ ^(${pattern:1})$ ]] && found=1
      else
        [[ $line == "$pattern" ]] && found=1
      fi
    done
    if [ -z "$found" ]; then
      fail "$label: stderr lacks (in order) '$pattern'"
      sed 's/^/    /' "$CHECK_ERR" >&2
      break
    fi
  done
  if [ -n "${CHECK_FIXTURES:-}" ] && [ "$want" -ne 0 ]; then
    [ "$(ls)" = "$CHECK_FIXTURES" ] ||
      fail "$label: left behind: $(ls | grep -vxF "$CHECK_FIXTURES" | tr '\n' ' ')"
  fi
  return 0
}
# as_root_and_plain FN [VAR...]: runs `FN root`, then, when the test runs as
# root, `FN plain` with RUNNER set to run each command as the plain user (uid
# 1000). RUNNER is () for the first. The build and the source may lie where
# that user cannot reach them (a clone in a folder only root may enter, as
# mktemp -d makes one): for the second, D (the driver) and each VAR, the name
# of a variable holding the path of a file the rows read (a reference, reads,
# a script), name copies the plain user may read (plain_copy) when it cannot
# read the originals; they keep naming the copies after.
as_root_and_plain() {
  local fn=$1
  shift
  RUNNER=()
  "$fn" root
  [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null || return 0
  chmod 755 "$WORK"
  if ! setpriv --reuid=1000 --regid=1000 --clear-groups test -x "$D"; then
    mkdir -p -m 755 "$WORK/pu" && cp "$D" "$WORK/pu/driver" && chmod 755 "$WORK/pu/driver" && D=$WORK/pu/driver
  fi
  plain_copy "$@" || { fail "cannot copy the plain user's inputs ($*)"; return; }
  RUNNER=(setpriv --reuid=1000 --regid=1000 --clear-groups)
  "$fn" plain
}
# plain_copy VAR...: each VAR names a variable holding a file's path; when
# the plain user (uid 1000) cannot read that file, it is copied, with the
# index and dictionary files beside it, into $WORK/pu/VAR/ under its own name
# (a script's module name, a reference's .fai, stay as they were), and VAR
# names the copy. Status 1 when a copy fails.
plain_copy() {
  local var path to x beside
  for var; do
    path=${!var}
    setpriv --reuid=1000 --regid=1000 --clear-groups test -r "$path" && continue
    to=$WORK/pu/$var
    mkdir -p -m 755 "$to" && cp "$path" "$to/" || return 1
    beside=("$path".{fai,gzi,bai,crai,csi,tbi})
    [[ ${path##*/} != *.* ]] || beside+=("${path%.*}".{dict,bai,crai})
    for x in "${beside[@]}"; do
      [ ! -e "$x" ] || cp "$x" "$to/" || return 1
    done
    chmod 755 "$WORK/pu" && chmod -R a+rX "$to" || return 1
    printf -v "$var" '%s' "$to/${path##*/}"
  done
}

finish() {
  if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS check(s) failed" >&2
    exit 1
  fi
  echo OK
}
# stop_lib: builds the preloaded library that stops a run at a chosen point of
# writing its outputs (tests/e2e/stop_at.c, the point chosen by QV_STOP) into
# $WORK and sets STOP_ENV, the words that start a program with it:
#   "${STOP_ENV[@]}" QV_STOP=rename "$D" ...
# The library goes after the sanitizer's runtime, which asks to come first.
stop_lib() {
  cc -O1 -shared -fPIC -o "$WORK/stop_at.so" "$E2E_DIR/stop_at.c" -ldl ||
    { echo "cannot build the stopping library" >&2; exit 1; }
  STOP_ENV=(/usr/bin/env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    "LD_PRELOAD=$WORK/stop_at.so")
}
# never_placed NAME WORDS...: runs the driver with WORDS (stdout and stderr in
# $WORK/NAME.out and .err, the status in RC), held at the point of its first
# rename (stop_lib first): nothing goes in place before the whole run has
# succeeded, so a run that fails must end without getting there; one that
# gets there fails the check and is let go.
never_placed() {
  local name=$1 pid
  shift
  rm -f "$WORK/gate"
  "${STOP_ENV[@]}" QV_STOP=rename QV_STOP_GATE="$WORK/gate" "$E2E_BIN" "$@" >"$WORK/$name.out" \
    2>"$WORK/$name.err" </dev/null &
  pid=$!
  if wait_stopped $pid; then
    fail "$name: a file is put in place before the run has succeeded"
    touch "$WORK/gate"
    kill -CONT $pid
  fi
  wait $pid
  RC=$?
}
# earlier_files DIR: records the names and contents of the files in DIR;
# kept_as_was LABEL DIR: DIR (a copy of it) holds those files, each as it
# was, and nothing else.
earlier_files() { (cd "$1" && ls -A >"$WORK/earlier.list" && sha1sum -- * >"$WORK/earlier.sum"); }
kept_as_was() {
  [ "$(cd "$2" && ls -A)" = "$(cat "$WORK/earlier.list")" ] ||
    fail "$1: files added or lost: $(cd "$2" && ls -A | tr '\n' ' ')"
  (cd "$2" && sha1sum -c --quiet "$WORK/earlier.sum" >/dev/null 2>&1) || fail "$1: an earlier file changed"
}
# wait_stopped PID: true once process PID is stopped (by the library's
# SIGSTOP), false once it has ended. Looks every 10 ms for up to a minute.
wait_stopped() {
  local state
  for _ in $(seq 1 6000); do
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    case $state in
      T | t) return 0 ;;
      Z | X | "") return 1 ;;
    esac
    sleep 0.01
  done
  return 1
}
