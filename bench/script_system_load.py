#!/usr/bin/env python3
"""A C library's system() in a Python script on a loaded node.

    bench/script_system_load.py [NEW_DRIVER] [BASE_DRIVER] [--calls N]
        [--busy N] [--cpu N] [--runs N] [--python PATH]

The driver reaps the orphans a script leaves, and cannot tell them from a
child a C library started and waits for itself; on a node where the
script's thread waits long to run, that wait must still find its child.
Each run calls system("exit 3") through ctypes --calls times (default 300;
bench/script_system_calls.py) with the process on one processor (--cpu,
default the last this process may use) at nice 19, beside --busy loops
(default 12) pinned to the same processor at nice 0: an oversubscribed node,
or a cgroup's small CPU quota. The plain interpreter (--python, default
/usr/bin/python3) runs the same code in turn with each driver (A B A B ...),
--runs times each (default 3). Every call's status must be 3: prints, for
each side, the count of wrong statuses in each run and their sum, and the
answers they were; exits 1 when NEW had any. At the defaults a run takes
some 8 minutes (each call waits behind the loops for its turn); --busy 2
--calls 100 takes some 25 s a run and still shows a reaper that takes the
child (a few calls of 300).
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CALLS = os.path.join(HERE, "script_system_calls.py")
PLAIN = ("import sys; sys.path.insert(0, %r); import script_system_calls as c; c.run(sys.argv[1])" % HERE)
BUSY = "import os, sys; os.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True:\n    pass\n"


def one_run(argv, cpu):
    """Runs argv on processor `cpu` at nice 19: (wrong count, answer lines, seconds)."""
    def pin():
        os.sched_setaffinity(0, {cpu})
        os.nice(19)
    start = time.monotonic()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=pin,
                       timeout=1800)
    seconds = time.monotonic() - start
    m = re.search(r"^wrong (\d+) of \d+$", p.stdout, re.M)
    if p.returncode != 0 or not m:
        sys.exit("%s: status %d, no count: %s" % (argv[0], p.returncode, (p.stdout + p.stderr)[-500:]))
    answers = {}
    for line in p.stdout[m.end():].splitlines():
        if line.startswith("  "):
            answer, n = line.strip().rsplit(": ", 1)
            answers[answer] = answers.get(answer, 0) + int(n)
    return int(m.group(1)), answers, seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("new", nargs="?", default=os.path.join(HERE, "..", "build", "driver"))
    ap.add_argument("base", nargs="?")
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--busy", type=int, default=12)
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--python", default="/usr/bin/python3")
    a = ap.parse_args()
    sides = [("NEW", [a.new, "--algo", "Python", CALLS, "Algo", str(a.calls)])]
    if a.base:
        sides.append(("BASE", [a.base, "--algo", "Python", CALLS, "Algo", str(a.calls)]))
    sides.append(("python3", [a.python, "-c", PLAIN, str(a.calls)]))
    # A SIGTERM ends the bench as Ctrl-C does: the loops are killed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    busy = [subprocess.Popen([a.python, "-c", BUSY, str(a.cpu)]) for _ in range(a.busy)]
    figures = {label: [] for label, _ in sides}
    answers = {label: {} for label, _ in sides}
    try:
        time.sleep(0.5)
        for r in range(a.runs):
            for label, argv in sides:
                wrong, got, seconds = one_run(argv, a.cpu)
                figures[label].append(wrong)
                for answer, n in got.items():
                    answers[label][answer] = answers[label].get(answer, 0) + n
                print("run %d %-7s wrong %d of %d (%.1f s)" % (r + 1, label, wrong, a.calls, seconds), flush=True)
    finally:
        for p in busy:
            p.kill()
        for p in busy:
            p.wait()
    print("processor %d, %d busy loops, %d calls a run, nice 19" % (a.cpu, a.busy, a.calls))
    for label, _ in sides:
        print("%-7s wrong statuses: %s, in all %d of %d%s" % (
            label, " ".join(str(n) for n in figures[label]), sum(figures[label]), a.calls * a.runs,
            "".join("; %s %d" % kv for kv in sorted(answers[label].items()))))
    return 1 if sum(figures["NEW"]) else 0


if __name__ == "__main__":
    sys.exit(main())
