#!/usr/bin/env bash
# A child a C library starts through ctypes is that library's to wait for,
# however late its wait comes, though the driver is the subreaper of every
# process under it and reaps the orphans that exit: a C fork() whose child
# _exit(3)s and a C posix_spawn() of a shell that exits 3, each waited for
# by waitpid() a second on, and popen("exit 3") closed by pclose() a second
# on, while 20 background jobs of a shell exit meanwhile; system("exit 3")
# five times. Each answer is the one /usr/bin/python3 gives running the
# same code (tests/data/python/c_waits.py): the status 3, then ECHILD for a
# second wait.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pycwaits "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
cp "$QV_SRC/tests/data/python/c_waits.py" c_waits.py && chmod 644 c_waits.py

CASES=(late system)
mkdir side plain
timeout -s KILL 60 /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import c_waits; c_waits.waits(*sys.argv[2:])' \
  "$WORK" plain "${CASES[@]}" >plain.out 2>plain.err </dev/null || fail "plain Python: $(tail -3 plain.err)"
run waits --algo Python c_waits.py Algo side "${CASES[@]}"
[ "$RC" = 0 ] || fail "waits: status $RC: $(tail -3 waits.err)"
if [ -s plain/waits ] && [ -s side/waits ]; then
  grep -q 'exit 3' plain/waits || fail "plain Python: no status 3: $(tr '\n' ';' <plain/waits)"
  diff plain/waits side/waits >waits.diff || fail "the driver's answers differ from plain Python's: $(grep '^[<>]' waits.diff | tr '\n' ';')"
else
  fail "no answers (plain: $(wc -l <plain/waits 2>/dev/null), driver: $(wc -l <side/waits 2>/dev/null))"
fi
finish
