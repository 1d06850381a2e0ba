# The script of bench/script_system_load.py: Algo(ctx, [CALLS]) calls the C
# library's system("exit 3") through ctypes CALLS times (default 300), and the
# plain interpreter runs the same by run(CALLS) (imported, not run as
# __main__: the driver runs a script as __main__ too). Prints "wrong N of
# CALLS" on standard output, then each wrong answer with its count: every
# call should return the wait status of exit 3 (768); -1 with ECHILD is the
# C library's wait finding its child taken by another wait.
import collections
import ctypes
import os
import sys


def run(calls="300"):
    libc = ctypes.CDLL(None, use_errno=True)
    wrong = collections.Counter()
    for _ in range(int(calls)):
        ctypes.set_errno(0)
        rc = libc.system(b"exit 3")
        if rc != 3 << 8:
            e = ctypes.get_errno()
            wrong["%d (%s)" % (rc, os.strerror(e) if rc < 0 and e else "status")] += 1
    print("wrong %d of %s" % (sum(wrong.values()), calls), flush=True)
    for answer, n in sorted(wrong.items()):
        print("  %s: %d" % (answer, n), flush=True)


class Algo:
    def __init__(self, ctx, calls="300"):
        self.calls = calls

    def open(self):
        pass

    def run(self):
        run(self.calls)
        sys.stdout.flush()

    def close(self):
        pass
