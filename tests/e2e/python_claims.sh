#!/usr/bin/env bash
# A script's argument is the folder entry its name reaches when the script
# first opens it to write, as a plain Python open resolves it then:
#   1. a script that moves its argument's folder aside and makes it anew,
#      re-points a `latest` link, removes and re-makes the folder (shutil,
#      or rm -rf and mkdir -p in a subprocess) before it writes, gets its
#      new file in the new folder, and the earlier result stays where it was
#      set aside;
#   2. a refusal whose reason is the kernel's raises the OSError subclass
#      Python raises, with errno and filename, which the script may catch
#      and go on: `except FileNotFoundError:` then os.makedirs and the open
#      again writes the file; a table of reasons (a missing folder, a
#      folder at the name, a file on the way, a loop of links, a name too
#      long, a folder the plain user may not write) gives each its type;
#   3. a refusal for the run's own rules, caught, still fails the run (the
#      argument another algorithm of the run writes).
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
e2e_init pyclaims "$D"
DATA=$(cd "$DATA" && pwd)
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
K=(timeout -s KILL 120)
said() { grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" | tail -n 4 | tr '\n' ' '; }

# The script: Algo(ctx, MODE, ARGS...); run() does what MODE says, then
# writes "NEW" to the first argument (but in the modes that say otherwise).
#   rotate   os.rename(outdir, outdir.bak); os.makedirs(outdir)
#   relink   os.makedirs(run2); os.remove(latest); os.symlink(run2, latest)
#   rmtree   shutil.rmtree(outdir); os.makedirs(outdir)
#   subproc  rm -rf outdir and mkdir -p outdir, as programs
#   retry    open; on FileNotFoundError os.makedirs of its folder, open again
#   errno    open each argument; say "TYPE ERRNO FILENAME" of what it raises
#            on stderr ("raised ..."), or "opened"; go on
#   policy   open; catch OSError; say "caught"
#   plain    nothing more
cat >claims.py <<'EOF'
import os
import shutil
import subprocess
import sys


class Algo:
    def __init__(self, ctx, mode, *args):
        self.mode, self.args = mode, args

    def open(self):
        pass

    def write(self, name):
        with open(name, "w") as f:
            f.write("NEW\n")

    def run(self):
        arg = self.args[0]
        folder = os.path.dirname(arg)
        if self.mode == "rotate":
            os.rename(folder, folder + ".bak")
            os.makedirs(folder)
        elif self.mode == "relink":
            os.makedirs("run2")
            os.remove("latest")
            os.symlink("run2", "latest")
        elif self.mode == "rmtree":
            shutil.rmtree(folder)
            os.makedirs(folder)
        elif self.mode == "subproc":
            subprocess.run(["rm", "-rf", folder], check=True)
            subprocess.run(["mkdir", "-p", folder], check=True)
        elif self.mode == "retry":
            try:
                f = open(arg, "w")
            except FileNotFoundError:
                os.makedirs(folder)
                f = open(arg, "w")
            with f:
                f.write("NEW\n")
            return
        elif self.mode == "errno":
            for a in self.args:
                try:
                    with open(a, "w") as f:
                        f.write("NEW\n")
                    print("opened", a, file=sys.stderr)
                except OSError as e:
                    print("raised", type(e).__name__, e.errno, e.filename, file=sys.stderr)
            return
        elif self.mode == "policy":
            try:
                self.write(arg)
            except OSError as e:
                print("caught", e, file=sys.stderr)
            return
        self.write(arg)

    def close(self):
        pass
EOF
chmod 644 claims.py
# py LABEL DIR WORDS...: runs the script in DIR with WORDS; RC its status.
py() {
  local label=$1 dir=$2
  shift 2
  (cd "$dir" && exec "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/claims.py" Algo "$@") >"$label.out" \
    2>"$label.err" </dev/null
  RC=$?
}
RUNNER=()

# 1. The folder as it stands at the first write. Each row: the mode, the
# argument, how the folder is set up, where the new file must be, where
# the earlier result must stay.
for row in "rotate|outdir/a.txt|mkdir outdir && echo PREVIOUS >outdir/a.txt|outdir/a.txt|outdir.bak/a.txt" \
  "relink|latest/x.txt|mkdir run1 && echo PREVIOUS >run1/x.txt && ln -s run1 latest|run2/x.txt|run1/x.txt" \
  "rmtree|outdir/a.txt|mkdir outdir && echo PREVIOUS >outdir/other.txt|outdir/a.txt|" \
  "subproc|outdir/a.txt|mkdir outdir && echo PREVIOUS >outdir/other.txt|outdir/a.txt|"; do
  IFS='|' read -r mode arg setup new kept <<<"$row"
  rm -rf c1 && mkdir c1 && (cd c1 && eval "$setup") || { fail "$mode: set-up"; continue; }
  py "$mode" c1 "$mode" "$arg"
  [ $RC = 0 ] || fail "$mode: status $RC: $(said "$mode")"
  [ "$(cat "c1/$new" 2>/dev/null)" = NEW ] || fail "$mode: $new holds '$(cat "c1/$new" 2>&1 | head -c 60)'"
  [ -z "$kept" ] || [ "$(cat "c1/$kept" 2>/dev/null)" = PREVIOUS ] || fail "$mode: the earlier result $kept is lost: '$(head -c 60 "c1/$kept")'"
  [ -z "$(find c1 -name '.qvtmp-*')" ] || fail "$mode: left $(find c1 -name '.qvtmp-*')"
done

# 2. `except FileNotFoundError:` and the idiom that follows it.
rm -rf c2 && mkdir c2
py retry c2 retry nodir/a.txt
[ $RC = 0 ] || fail "except FileNotFoundError: status $RC: $(said retry)"
[ "$(cat c2/nodir/a.txt 2>/dev/null)" = NEW ] || fail "except FileNotFoundError: nodir/a.txt not written"
# Each kernel's reason: the argument, how it is set up, what the script
# gets (type errno), the plain user's rows last.
rm -rf c3 && mkdir c3 && mkdir c3/adir && echo f >c3/f.txt && ln -s la c3/la && mkdir -m 555 c3/ro
long=$(printf 'n%.0s' $(seq 300)).txt
rows=("nodir/a.txt|FileNotFoundError 2" "adir|IsADirectoryError 21" "f.txt/x.txt|NotADirectoryError 20"
  "la/x.txt|OSError 40" "$long|OSError 36" "s.txt/|IsADirectoryError 21")
args=()
for row in "${rows[@]}"; do args+=("${row%%|*}"); done
py errno c3 errno "${args[@]}"
[ $RC = 0 ] || fail "errno table: status $RC: $(said errno)"
for row in "${rows[@]}"; do
  arg=${row%%|*} want=${row#*|}
  grep -qxF "raised $want $arg" errno.err || fail "errno ${arg:0:20}: not 'raised $want': $(grep -F " $arg" errno.err | head -c 200)"
done
[ "$(ls -A c3 | tr '\n' ' ')" = "adir f.txt la ro " ] && [ -z "$(ls -A c3/adir)$(ls -A c3/ro)" ] || fail "errno table: c3 holds $(ls -AR c3 | tr '\n' ' ')"
# A folder the plain user may not write: PermissionError (root may write it).
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$WORK" && chmod 644 claims.py && chown -R 1000:1000 c3 && chown root c3/ro
  if ! setpriv --reuid=1000 --regid=1000 --clear-groups test -x "$D"; then
    mkdir -m 755 pu && cp "$D" pu/driver && chmod 755 pu/driver && D=$WORK/pu/driver
  fi
  RUNNER=(setpriv --reuid=1000 --regid=1000 --clear-groups)
fi
py eacces c3 errno ro/x.txt
[ $RC = 0 ] || fail "errno ro/x.txt: status $RC: $(said eacces)"
grep -qxF "raised PermissionError 13 ro/x.txt" eacces.err || fail "errno ro/x.txt: $(grep -F ro/x.txt eacces.err | head -c 200)"
RUNNER=()

# 3. Guard: the run's own rule, caught, fails the run all the same.
rm -rf c4 && mkdir c4
(cd c4 && exec "${K[@]}" "$D" --algo Python "$WORK/claims.py" Algo plain a.txt \
  --algo Python "$WORK/claims.py" Algo policy a.txt) >policy.out 2>policy.err </dev/null
RC=$?
[ $RC = 255 ] || fail "a refusal for the run's own rule, caught: status $RC, expected 255: $(said policy)"
grep -q '^caught .*a.txt is already an output of this run' policy.err || fail "policy: $(said policy)"
[ -z "$(ls -A c4)" ] || fail "policy: c4 holds $(ls -A c4)"

finish
