#!/usr/bin/env bash
# Python's own environment variables in a run: tests/data/python/environment.py
# run by the driver (its class, without reads) and by /usr/bin/python3 (its
# guarded __main__ block), the same code writing the lines of one case to
# its argument, with one variable set to a typical value (PYTHONMALLOC in a
# case of its own: the rows run with PYTHONMALLOC=malloc). Each case is one
# of
#   same    the driver's file is python3's, both runs end 0;
#   stderr  the same, and a line matching PATTERN on both standard errors
#           (what the variable prints: imports, their times, statistics);
#   line    the driver says LINE once and writes WANT, ending 0: what the
#           run does instead of what python3 does;
#   fatal   both refuse the value at start-up: the driver's standard error
#           after its cmdline line is python3's (EXACT), or holds python3's
#           "Fatal Python error" paragraph; status 1 both, and nothing of
#           the run left (its job folder under --temp_dir, the argument).
# Every run ends within 30 s: a start that hangs fails its case. Then two
# segments, the second script's interpreter made as the first's, and the
# README's guard: the script with a plain `if __name__ == "__main__":` fails
# its loading under the driver, argparse refusing the arguments it misses.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pyenv "$D"
export PYTHONMALLOC=malloc
PY=/usr/bin/python3
cd "$WORK" || exit 1
W=$WORK
cp "$QV_SRC/tests/data/python/environment.py" environment.py
mkdir lib tmp
echo 'WHERE = "lib"' >lib/envmod.py
echo 'import builtins; builtins.startup_ran = True' >startup.py

# NAME|SETTINGS|KIND|PATTERN or LINE or EXACT|WANT
TABLE="PYTHONSTARTUP|PYTHONSTARTUP=$W/startup.py|same
PYTHONPATH|PYTHONPATH=$W/lib|same
PYTHONSAFEPATH|PYTHONSAFEPATH=1|same
PYTHONHOME|PYTHONHOME=/usr|same
PYTHONPLATLIBDIR|PYTHONPLATLIBDIR=lib64|fatal|
PYTHONCASEOK|PYTHONCASEOK=1 PYTHONPATH=$W/lib|same
PYTHONUTF8|PYTHONUTF8=1|same
PYTHONIOENCODING|PYTHONIOENCODING=latin-1:replace|same
PYTHONFAULTHANDLER|PYTHONFAULTHANDLER=1|same
PYTHONHASHSEED|PYTHONHASHSEED=123|same
PYTHONINTMAXSTRDIGITS|PYTHONINTMAXSTRDIGITS=1000|same
PYTHONINTMAXSTRDIGITS|PYTHONINTMAXSTRDIGITS=100|fatal|EXACT
PYTHONMALLOC|PYTHONMALLOC=pymalloc|same
PYTHONCOERCECLOCALE|LC_ALL= LANG=C LC_CTYPE=C PYTHONCOERCECLOCALE=1|line|Python: PYTHONCOERCECLOCALE is ignored: a run never changes the driver's locale|LC_CTYPE: C
PYTHONBREAKPOINT|PYTHONBREAKPOINT=json.dumps|same
PYTHONDEVMODE|PYTHONDEVMODE=1|same
PYTHONPYCACHEPREFIX|PYTHONPYCACHEPREFIX=$W/pyc|same
PYTHONWARNDEFAULTENCODING|PYTHONWARNDEFAULTENCODING=1|same
PYTHONNODEBUGRANGES|PYTHONNODEBUGRANGES=1|same
PYTHONDEBUG|PYTHONDEBUG=1|same
PYTHONDONTWRITEBYTECODE|PYTHONDONTWRITEBYTECODE=1|same
PYTHONINSPECT|PYTHONINSPECT=1|line|Python: PYTHONINSPECT opens no interactive prompt in a run: the script's end is not the interpreter's|inspect: 1
PYTHONNOUSERSITE|PYTHONNOUSERSITE=1|same
PYTHONOPTIMIZE|PYTHONOPTIMIZE=1|same
PYTHONUNBUFFERED|PYTHONUNBUFFERED=1|same
PYTHONVERBOSE|PYTHONVERBOSE=1|stderr|^import '
PYTHONWARNINGS|PYTHONWARNINGS=error::SyntaxWarning|same
PYTHONTRACEMALLOC|PYTHONTRACEMALLOC=5|line|Python: PYTHONTRACEMALLOC is ignored: tracemalloc cannot trace the scripts' sub-interpreters, and would hang the run|tracing: False
PYTHONPROFILEIMPORTTIME|PYTHONPROFILEIMPORTTIME=1 PYTHONPATH=$W/lib|stderr|^import time: .* envmod\$
PYTHONASYNCIODEBUG|PYTHONASYNCIODEBUG=1|same
PYTHONMALLOCSTATS|PYTHONMALLOCSTATS=1 PYTHONMALLOC=pymalloc|stderr|^Small block threshold
PYTHONEXECUTABLE|PYTHONEXECUTABLE=/opt/python/bin/python3|same
PYTHONUSERBASE|PYTHONUSERBASE=$W/userbase|same"

# Cases whose script leaves what Python 3.11 itself never frees at its end
# (pymalloc's arena table; the _asyncio module's state, which an import of
# asyncio makes): the leak checker of a sanitized build is off for their runs.
PY_LEAKS=" PYTHONMALLOC PYTHONASYNCIODEBUG PYTHONMALLOCSTATS "

# The paragraph of a fatal start-up error: from its first line to the first
# empty one.
fatal_paragraph() { awk '/^Fatal Python error: / { on = 1 } on && $0 == "" { exit } on' "$1"; }

while IFS='|' read -r name settings kind what want; do
  label="$settings"
  rm -f d.txt p.txt
  leaks=
  case $PY_LEAKS in *" $name "*) leaks="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" ;; esac
  # shellcheck disable=SC2086
  env $leaks $settings timeout 30 "$D" --temp_dir "$W/tmp" --algo Python environment.py Algo d.txt "$name" \
    >d.out 2>d.err </dev/null
  rd=$?
  # shellcheck disable=SC2086
  env $settings timeout 30 "$PY" environment.py p.txt "$name" >p.out 2>p.err </dev/null
  rp=$?
  case $kind in
  same | stderr)
    [ $rd = 0 ] && [ $rp = 0 ] || { fail "$label: status $rd (python3: $rp)"; sed 's/^/    /' d.err | tail -5 >&2; continue; }
    cmp -s d.txt p.txt || fail "$label: the run wrote '$(tr '\n' '|' <d.txt)', python3 '$(tr '\n' '|' <p.txt)'"
    if [ "$kind" = stderr ]; then
      grep -Eq "$what" d.err || fail "$label: no line of the run's standard error matches $what"
      grep -Eq "$what" p.err || fail "$label: no line of python3's standard error matches $what"
    fi ;;
  line)
    [ $rd = 0 ] || { fail "$label: status $rd"; continue; }
    [ "$(grep -cxF "$what" d.err)" = 1 ] || fail "$label: the run did not say once: $what"
    [ "$(cat d.txt)" = "$want" ] || fail "$label: the run wrote '$(tr '\n' '|' <d.txt)', expected '$want'" ;;
  fatal)
    [ $rd = 1 ] && [ $rp = 1 ] || fail "$label: status $rd (python3: $rp), expected 1"
    if [ "$what" = EXACT ]; then
      tail -n +2 d.err | cmp -s - p.err ||
        fail "$label: the run's standard error differs from python3's: $(tail -n +2 d.err | diff - p.err | head -6 | tr '\n' ' ')"
    else
      [ -n "$(fatal_paragraph p.err)" ] && [ "$(fatal_paragraph d.err)" = "$(fatal_paragraph p.err)" ] ||
        fail "$label: the run's fatal error differs from python3's: $(fatal_paragraph d.err | tr '\n' ' ')"
    fi
    [ -z "$(ls -A tmp)" ] || fail "$label: left in --temp_dir: $(ls -A tmp)"
    [ ! -e d.txt ] || fail "$label: the run left its argument d.txt" ;;
  esac
done <<<"$TABLE"

# A second script's interpreter has the settings too (it is made after the
# first script has run): two segments, each file python3's.
two="PYTHONINTMAXSTRDIGITS=1000 PYTHONWARNINGS=error::SyntaxWarning"
rm -f d1.txt d2.txt p1.txt p2.txt
# shellcheck disable=SC2086
env $two timeout 30 "$D" --algo Python environment.py Algo d1.txt PYTHONWARNINGS \
  --algo Python environment.py Algo d2.txt PYTHONINTMAXSTRDIGITS >two.out 2>two.err </dev/null
rd=$?
# shellcheck disable=SC2086
env $two "$PY" environment.py p1.txt PYTHONWARNINGS && env $two "$PY" environment.py p2.txt PYTHONINTMAXSTRDIGITS
[ $rd = 0 ] && cmp -s d1.txt p1.txt && cmp -s d2.txt p2.txt ||
  fail "two segments, $two: status $rd, files '$(cat d1.txt d2.txt | tr '\n' '|')', python3's '$(cat p1.txt p2.txt | tr '\n' '|')'"

# The guard the README gives is what lets the driver load the script: an
# unguarded block runs inside the run, where argparse finds no arguments.
sed 's/^if __name__ == "__main__" and "quorvane" not in sys.modules:$/if __name__ == "__main__":/' environment.py \
  >unguarded.py
grep -qx 'if __name__ == "__main__":' unguarded.py || fail "unguarded.py: the guard was not replaced"
run unguarded --algo Python unguarded.py Algo d.txt PYTHONDEBUG
[ "$RC" = 1 ] || fail "unguarded.py: status $RC, expected 1"
grep -q "error: the following arguments are required: out, case" "$WORK/unguarded.err" ||
  fail "unguarded.py: argparse did not refuse the run's sys.argv"
grep -qxF "Python: Error loading script file" "$WORK/unguarded.err" &&
  grep -qxF "the script called sys.exit(2) at module level; a script the driver loads must not exit" "$WORK/unguarded.err" ||
  fail "unguarded.py: the loading did not fail on the block's exit: $(tail -3 "$WORK/unguarded.err" | tr '\n' ' ')"

# The script's own tracemalloc.start(), which would hang the run as the
# variable would: refused with an error it may catch, within 30 s.
cat >traced.py <<'EOF'
import tracemalloc


class Algo:
    def __init__(self, ctx, *args):
        pass

    def open(self):
        pass

    def run(self):
        tracemalloc.start()

    def close(self):
        pass
EOF
RUN_TIMEOUT=30 run traced --algo Python traced.py Algo
[ "$RC" = 255 ] || fail "tracemalloc.start(): status $RC, expected 255"
grep -qxF "RuntimeError: Python: tracemalloc.start() is refused: tracemalloc cannot trace a script's sub-interpreter, and would hang the run" \
  "$WORK/traced.err" || fail "tracemalloc.start(): $(tail -3 "$WORK/traced.err" | tr '\n' ' ')"
finish
