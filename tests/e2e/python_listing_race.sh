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
#      temporary is not listed either;
#   3. an os.scandir of a folder of 3,000 files that holds none of the
#      run's files, by name and by descriptor, while a second thread writes
#      an argument there, once the listing has begun and before it reads an
#      entry, or once it has read half of them (a script-side gate): the
#      earlier file the run keeps is never among the entries read after,
#      in 20 rounds of one run.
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

# The folders of the gated rounds, shared by both users' runs: the earlier
# file of each argument is there again for the second run (what the first
# wrote), and nothing of the first run's is left.
GATED=()
/usr/bin/python3 - <<'PY' || { echo "cannot make the gated folders" >&2; exit 1; }
import os
for k in range(1, 21):
    d = "g/d%02d" % k
    os.makedirs(d)
    for i in range(3000):
        open("%s/f%04d.txt" % (d, i), "w").close()
    with open(d + "/o.txt", "w") as f:
        f.write("OLD\n")
PY
for k in $(seq -w 1 20); do GATED+=("d$k/o.txt"); done

gated() {
  local label=$1
  [ ${#RUNNER[@]} = 0 ] || chown -R 1000:1000 g
  (cd g && exec "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/race.py" Algo gated "${GATED[@]}") \
    >"$label.out" 2>"$label.err" </dev/null
  local rc=$?
  [ $rc = 0 ] || { fail "$label: status $rc: $(said "$label")"; return; }
  local rounds saw
  rounds=$(grep -c '^round ' "$label.err")
  saw=$(grep '^round ' "$label.err" | grep -v ' seen -$')
  [ "$rounds" = 20 ] || fail "$label: $rounds rounds, not 20"
  [ -z "$saw" ] || fail "$label: $(echo "$saw" | wc -l) of 20 rounds listed the run's files: $(echo "$saw" | head -n 4 | tr '\n' ' ')"
  for a in "${GATED[@]}"; do
    [ "$(cat "g/$a" 2>&1)" = "written $a" ] || fail "$label: $a holds '$(head -c 60 "g/$a" 2>&1)'"
  done
  [ -z "$(find g -name '.qv*')" ] || fail "$label: left $(find g -name '.qv*' | head -n 4 | tr '\n' ' ')"
}

rows() {
  local who=$1 mode i
  for mode in listdir scandir; do
    for i in 1 2 3 4 5; do race "$who-$mode-$i" "$mode"; done
    race "$who-$mode-held" "$mode" "${SLOW[@]}"
  done
  gated "$who-gated"
}

as_root_and_plain rows
finish
