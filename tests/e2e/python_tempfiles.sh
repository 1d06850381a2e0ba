#!/usr/bin/env bash
# The files a Python script's Context.tempfile makes last as long as the
# run: whichever way it ends, each one still at its name is removed, and the
# run's job<pid>-* folder goes with everything in it (the script's own files
# and links there too, never what a link names). A file the script moved
# away, onto its argument or to a name of its own, is the script's, and so
# is one it put at the old name afterwards. A plain user's run started in a
# folder it cannot write, with no temporary folder given (TMPDIR set, which
# these files do not use), fails at the first Context.tempfile with a
# PermissionError that names that folder and --temp_dir or QUORVANE_TMPDIR.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
D=${QV_DRIVER:?}
T=${QV_TESTDATA:?}
S=${QV_SRC:?}/tests/data/python/tempfiles.py
e2e_init python_tempfiles "$D"
cd "$WORK" || exit 1
# The interpreter's own allocator hides heap faults from the sanitizer.
export PYTHONMALLOC=malloc
export LC_ALL=C

# listing: what the working folder holds, one entry a line: "NAME/" for a
# folder, "NAME@TARGET" for a link, "NAME=TEXT" for a file; the random part
# of a temporary's name as XXXXXX.
listing() {
  find . -mindepth 1 | sort | while read -r p; do
    p=${p#./}
    if [ -L "$p" ]; then
      echo "$p@$(readlink "$p")"
    elif [ -d "$p" ]; then
      echo "$p/"
    else
      echo "$p=$(cat "$p")"
    fi
  done | sed 's/_[A-Za-z0-9]\{6\}\./_XXXXXX./'
}

# Each row runs in a folder of its own holding out.txt ("earlier"), td (an
# empty folder) when the run has a temporary folder, and keep/f.txt (the
# folder the script's links name) for "own".
# name | temporary folder | driver words before --algo | HOW | status |
# what the folder holds after the run (" " between entries)
OUTSIDE="keep/ keep/f.txt=outside"
ROWS=(
  "beside|||plain|0|out.txt=moved"
  "temp_dir|--temp_dir||plain|0|out.txt=moved td/"
  "env|QUORVANE_TMPDIR||plain|0|out.txt=moved td/"
  "own|--temp_dir||own|0|$OUTSIDE out.txt=moved td/"
  "engines||-t 8 -r $T/ref.fa -i $T/reads.bam|plain|0|out.txt=moved"
  "fail_beside|||fail|255|out.txt=earlier"
  "fail_temp_dir|--temp_dir||fail|255|out.txt=earlier td/"
  "fail_own|--temp_dir||own+fail|255|$OUTSIDE out.txt=earlier td/"
  "mine_beside|||mine|0|mine.txt=part out.txt=moved"
  "mine_temp_dir|--temp_dir||mine|0|mine.txt=part out.txt=moved td/"
  "replaced|||replaced|0|.qvtmp-part_XXXXXX.txt=theirs mine.txt=part out.txt=moved"
)
for row in "${ROWS[@]}"; do
  IFS='|' read -r name temp words how status want <<<"$row"
  mkdir "$WORK/$name" && cd "$WORK/$name" || exit 1
  echo earlier >out.txt
  [ -z "$temp" ] || mkdir td
  case $how in *own*) mkdir keep && echo outside >keep/f.txt ;; esac
  args=()
  [ "$temp" = --temp_dir ] && args+=(--temp_dir td)
  # shellcheck disable=SC2206
  args+=($words --algo Python "$S" Algo out.txt "$how" "$WORK/$name/keep")
  if [ "$temp" = QUORVANE_TMPDIR ]; then
    QUORVANE_TMPDIR=td run "$name" "${args[@]}"
  else
    run "$name" "${args[@]}"
  fi
  [ "$RC" -eq "$status" ] || fail "$name: status $RC, expected $status: $(tail -3 "$WORK/$name.err")"
  [ "$status" -eq 0 ] || grep -qxF "Python: python execution error" "$WORK/$name.err" ||
    fail "$name: $(tail -3 "$WORK/$name.err")"
  # shellcheck disable=SC2086
  diff <(printf '%s\n' $want) <(listing) >&2 || fail "$name: the folder holds other than expected (diff above)"
  cd "$WORK" || exit 1
done

if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  PLAIN=(setpriv --reuid=1000 --regid=1000 --clear-groups)
  chmod 755 "$WORK"
  mkdir -m 755 "$WORK/pu" && cp "$S" "$WORK/pu/tempfiles.py" && chmod 644 "$WORK/pu/tempfiles.py"
  PD=$D
  if ! "${PLAIN[@]}" test -x "$PD"; then
    cp "$D" "$WORK/pu/driver" && chmod 755 "$WORK/pu/driver" && PD=$WORK/pu/driver
  fi
  # Root's folder, the plain user's earlier argument in it.
  mkdir -m 755 "$WORK/ro" && echo earlier >"$WORK/ro/out.txt" && chown 1000:1000 "$WORK/ro/out.txt"
  cd "$WORK/ro" || exit 1
  here=$(pwd -P)
  mkdir -m 777 "$WORK/tmp"
  TMPDIR=$WORK/tmp timeout 120 "${PLAIN[@]}" "$PD" --algo Python "$WORK/pu/tempfiles.py" Algo out.txt plain \
    >"$WORK/ro.out" 2>"$WORK/ro.err" </dev/null
  RC=$?
  [ "$RC" -eq 255 ] || fail "ro: status $RC, expected 255: $(tail -3 "$WORK/ro.err")"
  line=$(grep '^PermissionError: ' "$WORK/ro.err")
  case $line in
    "PermissionError: [Errno 13] Context.tempfile: cannot make .qvtmp-part_"??????".txt in $here, the folder the run started in (Permission denied): "*"--temp_dir or QUORVANE_TMPDIR"*) ;;
    *) fail "ro: the refusal does not name $here and the way out: '${line:-$(tail -3 "$WORK/ro.err")}'" ;;
  esac
  diff <(echo out.txt=earlier) <(listing) >&2 || fail "ro: the folder holds other than expected (diff above)"
  [ -z "$(ls -A "$WORK/tmp")" ] || fail "ro: made $(ls -A "$WORK/tmp") in TMPDIR"
  cd "$WORK" || exit 1
fi

finish
