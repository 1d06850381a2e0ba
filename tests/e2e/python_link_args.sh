#!/usr/bin/env bash
# A script's link argument (out/l.txt, a link to a file elsewhere) is
# Python's (tests/data/python/link_args.py), each row compared with plain
# Python running the same code from the same folders:
#   1. removed, it is the link that goes: listings leave the link out and
#      show the file it named; tidying the empty folders removes `out`, never
#      the file the link named, in a run that fails too; the clearing idiom
#      over its folder ends 0 with a file of its own at its name;
#   2. written, every name that reaches the file (the link's entry, the
#      target's entry and name, in the same folder or another) gives the
#      written size, the link's entry staying a link;
#   3. a folder removal whose rmdir meets a file made in the folder
#      meanwhile (a preloaded rmdir makes it): the removed argument's
#      earlier file, kept aside, is removed when the run succeeds and put
#      back when it fails, over a file the runner's own process made at its
#      name as over anything of the script's; never over another user's
#      file there (as root: the preloaded rmdir gives it to uid 65534),
#      which stays, the earlier file kept under its kept name and named.
#      The script's listings never show a kept file.
# As root and as a plain user.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
S=${QV_SRC:?}/tests/data/python/link_args.py
e2e_init pylinkargs "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
cp "$S" link_args.py && chmod 644 link_args.py
PY=/usr/bin/python3
cat >fill.c <<'EOF2'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
/* The first rmdir of a folder named $QV_FILL_DIR makes $QV_FILL_NAME in it
   first, as another process writing there between the run's steps would;
   with $QV_FILL_UID, that user's (a root runner may give it). */
static void fill(int at, const char* path) {
  static int done;
  const char* dir = getenv("QV_FILL_DIR");
  const char* name = getenv("QV_FILL_NAME");
  const char* last = strrchr(path, '/');
  if (done || !dir || !name || strcmp(last ? last + 1 : path, dir) != 0) return;
  done = 1;
  char file[4096];
  snprintf(file, sizeof file, "%s/%s", path, name);
  int fd = openat(at, file, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    (void)!write(fd, "MADE\n", 5);
    const char* uid = getenv("QV_FILL_UID");
    if (uid) (void)!fchown(fd, (uid_t)atoi(uid), (gid_t)atoi(uid));
    close(fd);
  }
}
int rmdir(const char* path) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "rmdir");
  fill(AT_FDCWD, path);
  return real(path);
}
int unlinkat(int at, const char* path, int flags) {
  static int (*real)(int, const char*, int);
  if (!real) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  if (flags & AT_REMOVEDIR) fill(at, path);
  return real(at, path, flags);
}
EOF2
cc -O1 -shared -fPIC -o fill.so fill.c -ldl || { echo "cannot build the preloaded library" >&2; exit 1; }
chmod 755 fill.so
K=(timeout -s KILL 120)
# What the driver does with the script, in plain Python.
CALLS='import runpy, sys
a = runpy.run_path(sys.argv[1])["Algo"](None, *sys.argv[2:])
a.open(); a.run(); a.close()'

said() { grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" | tail -n 4 | tr '\n' ' '; }
RUNNER=()
ENVS=
# drv LABEL DIR MODE ARGS... / plain LABEL DIR MODE ARGS...: the script in
# DIR under the driver / under plain Python; RC its status, what it saw in
# LABEL.out.
drv() {
  local label=$1 dir=$2
  shift 2
  # shellcheck disable=SC2086
  (cd "$dir" && exec env $ENVS "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/link_args.py" Algo "$@") \
    >"$WORK/$label.out" 2>"$WORK/$label.err" </dev/null
  RC=$?
}
plain() {
  local label=$1 dir=$2
  shift 2
  # shellcheck disable=SC2086
  (cd "$dir" && exec env $ENVS "${K[@]}" "${RUNNER[@]}" "$PY" -c "$CALLS" "$WORK/link_args.py" "$@") \
    >"$WORK/$label.out" 2>"$WORK/$label.err" </dev/null
  RC=$?
}
own() { [ ${#RUNNER[@]} = 0 ] || chown -R 1000:1000 "$@"; }
# What a folder holds: each entry, its kind, where a link leads, what a file holds.
tree() {
  (cd "$1" && find . -mindepth 1 -printf '%p %y %l ' -exec sh -c '[ -f "$1" ] && ! [ -L "$1" ] && tr "\n" "|" <"$1"; echo' _ {} \; | sort)
}
# fixture DIR KIND: out/l.txt a link to ../real/t.txt ("other") or to t.txt
# beside it ("same"), the file holding the user's PRECIOUS.
fixture() {
  rm -rf "$1" && mkdir -p "$1/out" "$1/real"
  if [ "$2" = same ]; then
    echo PRECIOUS >"$1/out/t.txt" && ln -s t.txt "$1/out/l.txt"
  else
    echo PRECIOUS >"$1/real/t.txt" && ln -s ../real/t.txt "$1/out/l.txt"
  fi
  own "$1"
}

rows() {
  local who=$1
  # 1, 2. MODE | fixture | FAIL: the driver's run and plain Python's see the
  # same and leave the same files (a failing run too: what the script
  # removed is the folder it removed, and no file the link named).
  for row in "tidy|other|" "tidy|other|1" "listings|other|" "listings|same|" "clear|other|" "written|other|" \
    "written|same|"; do
    IFS='|' read -r mode kind failing <<<"$row"
    local tag="$who $mode $kind${failing:+ failing}"
    ENVS=${failing:+FAIL=1}
    fixture d "$kind"
    fixture p "$kind"
    drv d_run d "$mode" out/l.txt
    local drc=$RC
    plain p_run p "$mode" out/l.txt
    if [ -n "$failing" ]; then
      [ $drc != 0 ] || fail "$tag: status 0"
    else
      [ $drc = 0 ] || fail "$tag: status $drc: $(said d_run)"
    fi
    [ "$(cat d_run.out)" = "$(cat p_run.out)" ] ||
      fail "$tag: the script saw $(head -c 600 d_run.out), plain Python $(head -c 600 p_run.out)"
    [ "$(tree d)" = "$(tree p)" ] || fail "$tag: left $(tree d | tr '\n' ';'), plain Python $(tree p | tr '\n' ';')"
    grep -q Traceback d_run.err && [ -z "$failing" ] && fail "$tag: $(said d_run)"
  done
  ENVS=
  # 3. A file made in the folder while it is removed: FILL | FAIL | its
  # owner's uid ("" the runner) | out holds | what x.txt holds | a kept file
  # left, named by the report.
  for row in "intruder|1||intruder x.txt|OLD|" "intruder|||intruder||" "x.txt|1||x.txt|OLD|" "x.txt|||x.txt|MADE|" \
    "x.txt|1|65534|x.txt|MADE|kept" "x.txt||65534|x.txt|MADE|"; do
    IFS='|' read -r name failing uid holds x beside <<<"$row"
    [ -n "$uid" ] && [ "$who" != root ] && continue
    local tag="$who rmdir, $name made${uid:+ by uid $uid}${failing:+, failing}"
    rm -rf r && mkdir -p r/out && echo OLD >r/out/x.txt && own r
    # shellcheck disable=SC2086
    (cd r && exec env ${failing:+FAIL=1} ${uid:+QV_FILL_UID=$uid} QV_FILL_DIR=out QV_FILL_NAME="$name" \
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$WORK/fill.so" \
      "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/link_args.py" Algo rmdir out/x.txt) \
      >rm.out 2>rm.err </dev/null
    RC=$?
    if [ -n "$failing" ]; then [ $RC != 0 ] || fail "$tag: status 0"; else [ $RC = 0 ] || fail "$tag: status $RC: $(said rm)"; fi
    grep -q '"rmdir": "OSError 39"' rm.out || fail "$tag: the script saw $(cat rm.out)"
    grep -qE 'qvtmp|qvkeep' rm.out && fail "$tag: the script listed the run's file: $(cat rm.out)"
    # Kept files are looked at below.
    [ "$(find r/out -mindepth 1 ! -name '.qvkeep-*' -printf '%P\n' | sort | tr '\n' ' ')" = "$holds " ] ||
      fail "$tag: out holds $(ls -A r/out | tr '\n' ' ')"
    [ "$(cat r/out/x.txt 2>/dev/null)" = "$x" ] || fail "$tag: x.txt holds '$(head -c 40 r/out/x.txt 2>&1)'"
    if [ "$name" = intruder ] && [ "$(cat r/out/intruder)" != MADE ]; then
      fail "$tag: the file made meanwhile holds '$(head -c 40 r/out/intruder 2>&1)'"
    fi
    local kept
    kept=$(find r \( -name '.qvkeep-*' -o -name '.qvtmp-*' \) -printf '%P\n')
    if [ -n "$beside" ]; then
      [[ $kept == out/.qvkeep-*-x.txt ]] && [ "$(cat "r/$kept" 2>&1)" = OLD ] ||
        fail "$tag: the earlier file: '$kept' holds '$(head -c 40 "r/$kept" 2>&1)'"
      grep -qxF "Not put back: out/x.txt (something else was put at its name; its earlier file is kept as $kept)" rm.err ||
        fail "$tag: the report: $(said rm)"
    else
      [ -z "$kept" ] || fail "$tag: left $kept"
      grep -q '^Not put back' rm.err && fail "$tag: $(grep '^Not put back' rm.err)"
    fi
  done
}

as_root_and_plain rows
finish
