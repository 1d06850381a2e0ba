#!/usr/bin/env bash
# A script's stream argument ("-", /dev/stdout, /dev/fd/1, /proc/self/fd/1)
# reached by another descriptor name (tests/data/python/stream_names.py):
#   1. opened with "w" by any spelling of descriptor 1, or as
#      /proc/self/fd/N of the script's own open(argument, "a"), without the
#      argument ever opened by its own name, it is written after what the
#      shell's `>> log` held, in a run that fails as in one that succeeds;
#   2. a plain file argument leaves /dev/stdout the file it is;
#   3. a truncate, mode change, removal or replacement of it by such a name
#      is refused as one by its own name is; a copy onto it is a write;
#   4. a read-only descriptor argument opened to write fails the run even
#      when the script catches the refusal;
#   5. standard error by a name that is no argument's is written through
#      descriptor 2 and standard output through descriptor 1, never reopened,
#      and standard output by such a name is refused while another algorithm
#      writes it (tests/data/python/std_names.py).
# As root the whole script runs in a private mount namespace over a copy of
# /dev, as tests/e2e/python_algo.sh does: a fault that removes /dev/stdout
# or renames a file over it then changes nothing of the machine's. Those
# rows are skipped without it.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
if ! private_mounts "$@" && [ "$(id -u)" = 0 ]; then
  echo "note: no private mount namespace here: the rows that remove or replace /dev/stdout are skipped" >&2
fi
D=${QV_DRIVER:?}
S=${QV_SRC:?}/tests/data/python
e2e_init python_stream_names "$D"
cd "$WORK" || exit 1
if [ -n "$PRIVATE_NS" ]; then
  mkdir devcopy && mount -t tmpfs -o mode=755 qvdev devcopy && cp -a /dev/. devcopy/ &&
    mount --bind devcopy /dev || { echo "cannot make a private /dev" >&2; exit 1; }
  trap 'umount -l /dev; umount -l "$WORK/devcopy"; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
fi
# The interpreter's own allocator hides heap faults from the sanitizer.
export PYTHONMALLOC=malloc
STREAM="is an argument of the script that names a stream: it can be written, not removed, truncated, replaced or changed"

# names LOG ARG END WORDS...: runs stream_names.py with ARG and WORDS, its
# standard output appended to LOG, standard error in names.err; checks the
# status END calls for.
names() {
  local log=$1 arg=$2 end=$3
  shift 3
  timeout -s KILL 60 "$D" --algo Python "$S/stream_names.py" Algo "$end" "$arg" "$@" >>"$log" 2>names.err </dev/null
  RC=$?
  local want=0
  [ "$end" = ok ] || want=255
  [ $RC = $want ] || fail "$ctx: status $RC, expected $want: $(tail -3 names.err)"
}

# 1. Each spelling of descriptor 1 for each spelling of the argument. A
# spelling that is the argument's own up to "." and repeated "/" (guard)
# was its argument before; the others, and "own", were opened anew and
# truncated the log. The two spellings the fault was first seen with run in
# a failing and a succeeding run; the others in one of them, in turn. Under
# the sanitizers, only those two.
spellings=(dev-stdout own)
full_form && spellings+=(dev-slashes dev-fd dev-dot-fd proc-self thread-self proc-pid proc-task relative)
n=0
for arg in - /dev/fd/1 /dev/stdout /proc/self/fd/1; do
  for sp in "${spellings[@]}"; do
    case "$arg $sp" in
      "/dev/stdout dev-stdout" | "/dev/stdout dev-slashes" | "/dev/fd/1 dev-fd" | "/dev/fd/1 dev-dot-fd" | \
        "/proc/self/fd/1 proc-self") kind=" (guard)" ;;
      *) kind="" ;;
    esac
    ends=(fail ok)
    case $sp in dev-stdout | own) ;; *) ends=("${ends[$((n++ % 2))]}") ;; esac
    for end in "${ends[@]}"; do
      ctx="w $sp, argument $arg, $end$kind"
      printf 'EARLIER\n' >log.txt
      names log.txt "$arg" $end w "$sp"
      [ "$(cat log.txt)" = "$(printf 'EARLIER\n%s' "$sp")" ] ||
        fail "$ctx: the log is now $(stat -c %s log.txt) bytes: $(head -c 200 log.txt | tr '\0\n' '@|')"
    done
  done
done

# 2. A plain file argument (guard): /dev/stdout opened with "w" is the file
# the shell's `>` made, written as the script asks; the argument is never
# made.
for end in fail ok; do
  ctx="plain argument, $end"
  : >out.txt
  names out.txt plain.txt $end w dev-stdout
  [ "$(cat out.txt)" = dev-stdout ] && [ ! -e plain.txt ] ||
    fail "$ctx: standard output holds $(head -c 200 out.txt), $(ls plain.txt 2>&1)"
done

# 3. The stream rules, by other names of standard output than "-": an
# os.open with O_TRUNC and a copy onto it append, and every call that would
# truncate, change, remove or replace it is refused naming the argument.
# The log keeps its line and its mode; /dev/stdout stays the link it is.
printf 'copy\n' >copy.src
refused=(truncate dev-stdout chmod proc-self fileio-truncate dev-fd text-truncate own)
[ -n "$PRIVATE_NS" ] || [ "$(id -u)" != 0 ] && refused+=(os-remove dev-stdout replace proc-pid)
for end in fail ok; do
  ctx="rules, $end"
  printf 'EARLIER\n' >log.txt && chmod 640 log.txt
  names log.txt - $end "${refused[@]}" os-open thread-self copy relative
  for ((i = 0; i < ${#refused[@]}; i += 2)); do
    c=${refused[i]} sp=${refused[i + 1]}
    grep -qxF -- "$c $sp OSError Python: - $STREAM" names.err ||
      fail "$ctx: no refusal of $c by $sp: $(grep -- "^$c " names.err)"
  done
  grep -qxF "copy relative True" names.err || fail "$ctx: the copy: $(grep '^copy ' names.err)"
  [ "$(cat log.txt)" = "$(printf 'EARLIER\nthread-self\ncopy')" ] && [ "$(stat -c %a log.txt)" = 640 ] ||
    fail "$ctx: the log is now $(stat -c %a log.txt): $(head -c 200 log.txt | tr '\0\n' '@|')"
  if [ "$(readlink /dev/stdout)" != /proc/self/fd/1 ]; then
    fail "$ctx: /dev/stdout changed: $(ls -ld /dev/stdout 2>&1)"
    [ -n "$PRIVATE_NS" ] && rm -f /dev/stdout && ln -s /proc/self/fd/1 /dev/stdout
  fi
  rm -f ./*.part
done

# 4. A descriptor the shell opened for reading only, given as the argument:
# opening it to write is refused as set-up refuses such an output, and the
# run fails although the script catches the refusal; the file is as it was.
RO="Python: cannot write output /dev/fd/5: descriptor 5 is not open for writing"
printf 'input\n' >ro.txt
timeout -s KILL 60 "$D" --algo Python "$S/arg_calls.py" Algo ok write-line /dev/fd/5 5<ro.txt >ro.out 2>ro.err </dev/null
RC=$?
[ $RC = 255 ] && grep -qxF "write-line /dev/fd/5 OSError $RO" ro.err && grep -qxF "$RO" ro.err ||
  fail "read-only: status $RC: $(tail -3 ro.err)"
[ "$(cat ro.txt)" = input ] || fail "read-only: the file now holds $(head -c 100 ro.txt)"

# 5. Names of the driver's standard error and output that are none of the
# script's arguments, written in close() (ROW: name|streams|status|outcome|
# calls and spellings in pairs). Streams "joined": beside AlignmentStat
# writing "-", `>> log 2>&1`; "apart": the same, standard output to
# out.txt, `2>> log`; "alone": no AlignmentStat, `>> log 2>err.txt`;
# "closed": no AlignmentStat, `>> log 2>&-`, on copies of the inputs. The
# log keeps its earlier line whatever the script opened (a reopen with "w"
# or O_TRUNC emptied it, one with "r+" wrote over it). Outcome "written":
# the log holds AlignmentStat's whole table (as it writes it alone), the
# driver's lines and each call's line, the file named as the script named
# it, and descriptor 2 is still open after each file is closed. "taken":
# /dev/stdout beside AlignmentStat is refused, naming it, and fails the run
# although the script catches it. "unopened": descriptor 2 not open when
# the run started is refused (/dev/null for the run, no input at that
# number), and the inputs are as they were.
T=${QV_TESTDATA:?}
IV=(-t 1 -r "$T/ref.fa" -i "$T/reads.bam" --interval chr1:1-20000)
timeout -s KILL 60 "$D" "${IV[@]}" --algo AlignmentStat table.txt >/dev/null 2>&1 </dev/null ||
  fail "AlignmentStat alone: status $?"
mkdir own && cp "$T/ref.fa" "$T/ref.fa.fai" "$T/reads2.bam" "$T/reads2.bam.bai" own/
OWN=(-t 1 -r own/ref.fa -i own/reads2.bam --interval chr1:1-20000)
declare -A PATHOF=([dev-stderr]=/dev/stderr [dev-fd]=/dev/fd/2 [proc-self]=/proc/self/fd/2
  [thread-self]=/proc/thread-self/fd/2 [proc-pid]='/proc/[0-9]+/fd/2' [dev-stdout]=/dev/stdout [fd-1]=/dev/fd/1)
declare -A WHY=([taken]="is already an output of this run (AlignmentStat): give each output its own file"
  [unopened]="descriptor 2 was not open when the run started")
ROWS=(
  "stderr-w|joined|0|written|open-w dev-stderr"
  "fd2-w|joined|0|written|open-w dev-fd"
  "proc-self-w|joined|0|written|open-w proc-self"
  "os-trunc|joined|0|written|os-trunc dev-stderr"
  "modes|joined|0|written|io-r+ thread-self fileio-w proc-pid open-a dev-stderr fileio-r+ proc-self open-r+ dev-fd"
  "apart|apart|0|written|open-w dev-stderr os-trunc proc-self"
  "stdout-taken|joined|255|taken|open-w dev-stdout os-trunc fd-1"
  "stdout-alone|alone|0|written|open-w dev-stdout os-trunc fd-1"
  "stderr-closed|closed|0|unopened|open-w dev-stderr os-trunc proc-self"
)
for row in "${ROWS[@]}"; do
  IFS='|' read -r ctx streams want outcome calls <<<"$row"
  # Under the sanitizers, each path once: the spellings are all in "modes".
  case $ctx in fd2-w | proc-self-w | apart) full_form || continue ;; esac
  read -ra words <<<"$calls"
  printf 'EARLIER\n' >log.txt
  py=(--algo Python "$S/std_names.py" Algo "${words[@]}")
  stat=(--algo AlignmentStat -)
  case $streams in
    joined) timeout -s KILL 60 "$D" "${IV[@]}" "${stat[@]}" "${py[@]}" >>log.txt 2>&1 </dev/null ;;
    apart) timeout -s KILL 60 "$D" "${IV[@]}" "${stat[@]}" "${py[@]}" >out.txt 2>>log.txt </dev/null ;;
    alone) timeout -s KILL 60 "$D" "${IV[@]}" "${py[@]}" >>log.txt 2>err.txt </dev/null ;;
    closed) timeout -s KILL 60 "$D" "${OWN[@]}" "${py[@]}" >>log.txt 2>&- </dev/null ;;
  esac
  RC=$?
  [ $RC = "$want" ] || fail "$ctx: status $RC, expected $want: $(tail -3 log.txt)"
  [ "$(head -1 log.txt)" = EARLIER ] ||
    fail "$ctx: the log lost its earlier line: $(head -c 200 log.txt | tr '\0\n' '@|')"
  err=log.txt
  [ "$streams" = alone ] && err=err.txt
  for ((i = 0; i < ${#words[@]}; i += 2)); do
    c=${words[i]} sp=${words[i + 1]}
    case $outcome in
      written) grep -qxE "${c//+/\\+} $sp name=${PATHOF[$sp]}" log.txt && grep -qxF "$c $sp closed" "$err" ;;
      taken) grep -qxF "$c $sp OSError Python: ${PATHOF[$sp]} ${WHY[taken]}" log.txt ;;
      unopened) grep -qxF "$c $sp OSError Python: ${PATHOF[$sp]}: ${WHY[unopened]}" log.txt ;;
    esac || fail "$ctx: $c $sp: $(sort -u log.txt "$err" | grep -- "^$c $sp" | tr '\n' '|')"
  done
  case $streams in
    joined) [ "$outcome" != written ] ||
      { [[ $(<log.txt) == *"$(<table.txt)"* ]] && grep -q '^cmdline: ' log.txt; } ||
      fail "$ctx: the log lacks AlignmentStat's table or the driver's lines: $(head -c 300 log.txt | tr '\n' '|')" ;;
    apart) cmp -s out.txt table.txt && grep -q '^cmdline: ' log.txt ||
      fail "$ctx: standard output is not AlignmentStat's table, or the log lacks the driver's lines" ;;
    closed) for f in ref.fa ref.fa.fai reads2.bam reads2.bam.bai; do
      cmp -s "own/$f" "$T/$f" || fail "$ctx: the input $f changed: now $(stat -c %s "own/$f") bytes"
    done ;;
  esac
done

finish
