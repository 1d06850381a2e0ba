#!/usr/bin/env bash
# What a script sees of its output folders is what plain Python would see
# had it written its files in place (tests/data/python/folders.py):
#   1. a script that clears its output folder (shutil.rmtree, then
#      os.makedirs) and writes, run again and again, ends 0 every time; so
#      does one that removes the folder above, that removes its argument
#      first, or that clears the folder between two writes (the file holds
#      what was written after); a failing one leaves nothing of the run's
#      (the earlier file is gone with its folder, put back when only
#      removed); a folder holding another algorithm's output, a temporary
#      until the run ends, is not removed, and that output is put in place;
#      one holding another script's argument, written in place, is removed
#      as plain Python removes it;
#   2. listings (glob, os.listdir, os.scandir by name, descriptor and bytes,
#      pathlib, os.walk, os.fwalk, shutil.copytree) show the arguments it
#      wrote with their written sizes, never the run's own files (its
#      temporaries, the earlier files it keeps aside) nor an argument it
#      removed; the user's own .qvtmp- file and a
#      Context.tempfile file are listed;
#   3. calls through a folder descriptor that reach an argument are that
#      argument's: a write is the argument's (undone in a failing run), a
#      read and a stat see what was written.
# Each with shutil imported after the hooks too, and with rmtree's version
# that works by names; as root and as a plain user.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
S=${QV_SRC:?}/tests/data/python/folders.py
T=${QV_TESTDATA:?}
REF=$T/ref.fa IN=$T/reads.bam
e2e_init pyfolders "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
cp "$S" folders.py && chmod 644 folders.py
K=(timeout -s KILL 120)
said() { grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" | tail -n 4 | tr '\n' ' '; }
RUNNER=()
# py LABEL DIR MODE ARGS...: runs the script in DIR; RC its status.
py() {
  local label=$1 dir=$2
  shift 2
  # shellcheck disable=SC2086
  (cd "$dir" && exec env $ENVS "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/folders.py" Algo "$@") \
    >"$WORK/$label.out" 2>"$WORK/$label.err" </dev/null
  RC=$?
}
ENVS=
# own DIR: the rows' folders are the plain user's when it runs them.
own() { [ ${#RUNNER[@]} = 0 ] || chown -R 1000:1000 "$@"; }
# temps DIR: what a run left of its own in DIR (its temporaries, the earlier
# files it keeps aside while it runs), the user's own .qvtmp-mine.txt aside.
temps() {
  find "$1" \( -name '.qvtmp-*' -o -name '.qvkeep-*' \) ! -name '.qvtmp-mine.txt' 2>/dev/null | tr '\n' ' '
}

rows() {
  local who=$1 env
  local IV=(-r "$REF" -i "$IN" --interval chr1:1-20000)
  for ENVS in "" FRESH=1 BYNAME=1; do
    local tag="$who${ENVS:+ $ENVS}"
    # 1. Clearing: MODE | ARG | runs. Each run after the first meets the
    # earlier file the one before it put in place.
    for row in "clear|res/out.txt|3" "above|res/sub/out.txt|2" "remove|res/out.txt|2" "twice|res/out.txt|2"; do
      IFS='|' read -r mode arg runs <<<"$row"
      rm -rf c && mkdir c && mkdir c/res && echo OTHER >c/res/other.txt && own c
      for i in $(seq "$runs"); do
        py "$mode" c "$mode" "$arg"
        [ $RC = 0 ] || fail "$tag $mode run $i: status $RC: $(said "$mode")"
        want=NEW
        [ "$mode" = twice ] && want=SECOND
        [ "$(cat "c/$arg" 2>/dev/null)" = "$want" ] || fail "$tag $mode run $i: $arg holds '$(head -c 60 "c/$arg" 2>&1)'"
        [ -z "$(temps c)" ] || fail "$tag $mode run $i: left $(temps c)"
      done
      [ ! -e c/res/other.txt ] || fail "$tag $mode: the cleared folder kept other.txt"
    done
    # A failing script: cleared, its earlier file is gone with the folder;
    # only removed, it is kept.
    rm -rf c && mkdir -p c/res && echo PREVIOUS >c/res/out.txt && own c
    py fail_rmtree c fail-rmtree res/out.txt
    [ $RC != 0 ] || fail "$tag fail-rmtree: status 0"
    [ -d c/res ] && [ -z "$(ls -A c/res)" ] || fail "$tag fail-rmtree: res holds $(ls -A c/res 2>&1)"
    rm -rf c && mkdir -p c/res && echo PREVIOUS >c/res/out.txt && own c
    py fail_remove c fail-remove res/out.txt
    [ $RC != 0 ] || fail "$tag fail-remove: status 0"
    [ "$(cat c/res/out.txt 2>/dev/null)" = PREVIOUS ] || fail "$tag fail-remove: out.txt holds '$(head -c 60 c/res/out.txt 2>&1)'"
    [ -z "$(temps c)" ] || fail "$tag fail-remove: left $(temps c)"
    # Another algorithm's output in the folder, a temporary until the run
    # ends (a BAM and its index): ENOTEMPTY, and it is put in place.
    rm -rf c && mkdir -p c/res && own c
    # shellcheck disable=SC2086
    (cd c && exec env $ENVS "${K[@]}" "${RUNNER[@]}" "$D" "${IV[@]}" --algo ReadWriter res/x.bam \
      --algo Python "$WORK/folders.py" Traversing not-empty res/y.txt) >not_empty.out 2>not_empty.err </dev/null
    RC=$?
    [ $RC = 0 ] || fail "$tag not-empty: status $RC: $(said not_empty)"
    grep -qx "raised OSError 39" not_empty.err || fail "$tag not-empty: $(grep -E '^(raised|removed)' not_empty.err)"
    samtools quickcheck c/res/x.bam && [ -s c/res/x.bam.bai ] && [ -z "$(temps c)" ] ||
      fail "$tag not-empty: res holds $(ls -A c/res 2>&1)"
    # Another script's argument there is written in place, a file like any
    # other: the folder goes with it, as in plain Python, and the run ends 0
    # with nothing of it left. Two scripts each importing re leave a few of
    # its objects behind in the embedded interpreter (CPython 3.11's
    # sub-interpreters): not counted as leaks under the sanitizer.
    if [ -z "$ENVS" ]; then
      rm -rf c && mkdir -p c/res && own c
      (cd c && exec env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "${K[@]}" "${RUNNER[@]}" "$D" \
        --algo Python "$WORK/folders.py" Algo early res/x.txt \
        --algo Python "$WORK/folders.py" Algo not-empty res/y.txt) >in_place.out 2>in_place.err </dev/null
      RC=$?
      [ $RC = 0 ] || fail "$tag in-place: status $RC: $(said in_place)"
      grep -qx removed in_place.err || fail "$tag in-place: $(grep -E '^(raised|removed)' in_place.err)"
      [ -z "$(ls -A c)" ] || fail "$tag in-place: c holds $(find c | tr '\n' ' ')"
    fi
  done
  ENVS=

  # 2. Listings.
  rm -rf c && mkdir -p c/out && echo OLD >c/out/b.txt && echo OLD >c/out/r.txt && echo MINE >c/out/.qvtmp-mine.txt &&
    echo other >c/out/c.txt && own c
  py list c list out/a.txt out/b.txt out/r.txt
  [ $RC = 0 ] || fail "$who list: status $RC: $(said list)"
  python3 - "$who" list.out <<'EOF' || FAILS=$((FAILS + 1))
import json, sys
who, out = sys.argv[1], sys.argv[2]
seen = json.load(open(out))
names = [".qvtmp-mine.txt", "a.txt", "b.txt", "c.txt"]
want = {
    "glob": [["out/a.txt", 15], ["out/b.txt", 15], ["out/c.txt", 6]],
    "listdir": names, "listdir_bytes": names, "listdir_fd": names,
    "scandir_fd": [[".qvtmp-mine.txt", 5], ["a.txt", 15], ["b.txt", 15], ["c.txt", 6]],
    "fd_stat": 15,
    "scandir": [[".qvtmp-mine.txt", 5, True], ["a.txt", 15, True], ["b.txt", 15, True], ["c.txt", 6, True]],
    "scandir_bytes": names, "paths": ["out/" + n for n in names], "iterdir": names,
    "pathglob": names, "walk": [names], "fwalk_sizes": 5 + 15 + 15 + 6,
}
bad = [f"{k}: {seen.get(k)!r}, not {v!r}" for k, v in want.items() if seen.get(k) != v]
# The working folder: the script's Context.tempfile file is listed, the
# run's temporaries are not.
for k in ("cwd", "cwd_scandir"):
    if [n for n in seen[k] if "scratch" not in n] != ["out"] or len(seen[k]) != 2:
        bad.append(f"{k}: {seen[k]!r}")
for b in bad:
    print(f"FAIL: {who} list {b}", file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
  [ "$(cat c/copy/a.txt c/copy/b.txt 2>&1)" = "fifteen bytes!
fifteen bytes!" ] || fail "$who copytree: $(head -c 80 c/copy/a.txt c/copy/b.txt 2>&1)"
  [ "$(ls -A c/copy | tr '\n' ' ')" = ".qvtmp-mine.txt a.txt b.txt c.txt " ] || fail "$who copytree: copy holds $(ls -A c/copy)"
  [ "$(cat c/out/a.txt c/out/b.txt 2>&1)" = "fifteen bytes!
fifteen bytes!" ] && [ ! -e c/out/r.txt ] || fail "$who list: out holds $(ls -A c/out)"
  [ -z "$(temps c)" ] || fail "$who list: left $(temps c)"

  # 3. Through a folder descriptor.
  rm -rf c && mkdir -p c/out && echo OLD >c/out/x.txt && own c
  py dirfd c dirfd out/x.txt out/n.txt
  [ $RC = 0 ] || fail "$who dirfd: status $RC: $(said dirfd)"
  grep -qx "read fifteen bytes! 15" dirfd.err || fail "$who dirfd: $(grep '^read' dirfd.err)"
  [ "$(cat c/out/x.txt c/out/n.txt 2>&1)" = "fifteen bytes!
fifteen bytes!" ] || fail "$who dirfd: $(head -c 80 c/out/x.txt c/out/n.txt 2>&1)"
  rm -rf c && mkdir -p c/out && echo OLD >c/out/x.txt && own c
  py dirfd_fail c dirfd-fail out/x.txt out/n.txt
  [ $RC != 0 ] || fail "$who dirfd-fail: status 0"
  [ "$(cat c/out/x.txt 2>&1)" = OLD ] && [ ! -e c/out/n.txt ] || fail "$who dirfd-fail: out holds $(ls -A c/out)"
  [ -z "$(temps c)" ] || fail "$who dirfd-fail: left $(temps c)"
}

as_root_and_plain rows REF IN
finish
