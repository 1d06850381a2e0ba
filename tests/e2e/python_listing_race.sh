#!/usr/bin/env bash
# A thread of a script that lists its output folder while the main thread
# writes its arguments there never sees a file of the run's
# (tests/data/python/listing_race.py), as plain Python writing in place
# never would:
#   1. os.listdir and os.scandir in a tight loop against six writes, five
#      runs each: no .qvtmp- name is ever listed;
#   2. the same with the driver held for 300 ms just after it made the
#      third argument's temporary, and a listing that opened the folder
#      before held until then (tests/e2e/sleep_after_temp.c): that
#      temporary is not listed either.
# The written files are in place after each run. As root and as a plain
# user.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pylistrace "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
cp "${QV_SRC:?}/tests/data/python/listing_race.py" race.py && chmod 644 race.py
cc -O1 -shared -fPIC -o sleep_after_temp.so "$E2E_DIR/sleep_after_temp.c" -ldl ||
  { echo "cannot build the preloaded library" >&2; exit 1; }
chmod 755 sleep_after_temp.so
# The library goes after the sanitizer's runtime, which asks to come first.
SLOW=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
  LD_PRELOAD="$WORK/sleep_after_temp.so" QV_SLOW_TEMP=-o3.txt QV_SLOW_DIR=out)
K=(timeout -s KILL 120)
said() { grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" | tail -n 4 | tr '\n' ' '; }
ARGS=(out/o1.txt out/o2.txt out/o3.txt out/o4.txt out/o5.txt out/o6.txt)

# race LABEL MODE [ENV...]: one run in a fresh folder c, judged.
race() {
  local label=$1 mode=$2
  shift 2
  rm -rf c && mkdir -p c/out && echo OTHER >c/out/other.txt
  [ ${#RUNNER[@]} = 0 ] || chown -R 1000:1000 c
  (cd c && exec "${K[@]}" "${RUNNER[@]}" env "$@" "$D" --algo Python "$WORK/race.py" Algo "$mode" "${ARGS[@]}") \
    >"$label.out" 2>"$label.err" </dev/null
  local rc=$?
  [ $rc = 0 ] || { fail "$label: status $rc: $(said "$label")"; return; }
  grep -qx "listed yes" "$label.err" || fail "$label: the lister did not list while the writes went on"
  grep -qx "seen -" "$label.err" || fail "$label: listed $(grep '^seen' "$label.err")"
  for a in "${ARGS[@]}"; do
    [ "$(cat "c/$a" 2>&1)" = "written $a" ] || fail "$label: $a holds '$(head -c 60 "c/$a" 2>&1)'"
  done
  [ -z "$(find c -name '.qvtmp-*')" ] || fail "$label: left $(find c -name '.qvtmp-*' | tr '\n' ' ')"
}

rows() {
  local who=$1 mode i
  for mode in listdir scandir; do
    for i in 1 2 3 4 5; do race "$who-$mode-$i" "$mode"; done
    race "$who-$mode-held" "$mode" "${SLOW[@]}"
  done
}

as_root_and_plain rows
finish
