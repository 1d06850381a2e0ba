# A script that starts many short programs, for timing what the driver's
# hold on a script's children costs (each entered and let go, the exits its
# stop thread looks at for orphans to reap): Algo(ctx, [CALLS]) runs
# subprocess.run(["true"]) CALLS times (default 2,000), each checked, and
# prints "work cpu SECONDS wall SECONDS" on standard error (the process CPU
# and wall time of the calls alone, start-up left out). Timed against an
# earlier build as a whole process, in alternating runs, e.g.
#   for i in 1 2 3 4 5; do for d in OLD_DRIVER build/driver; do
#     /usr/bin/time -f "$d %U %S %e" $d --algo Python bench/script_children_calls.py Algo; done; done
import subprocess
import sys
import time


class Algo:
    def __init__(self, ctx, calls="2000"):
        self.calls = int(calls)

    def open(self):
        pass

    def run(self):
        c, w = time.process_time(), time.perf_counter()
        for _ in range(self.calls):
            subprocess.run(["true"], check=True)
        print("work cpu %.6f wall %.6f" % (time.process_time() - c, time.perf_counter() - w),
              file=sys.stderr, flush=True)

    def close(self):
        pass
