#!/usr/bin/env python3
"""What a script's listings and folder removals cost under the driver.

    bench/script_folders.py NEW_DRIVER BASE_DRIVER [--runs N] [--files N]

Runs, each as whole driver processes in alternating pairs (A B A B ...),
after one warm-up each, timing user+sys CPU from wait4:
  list      a script listing a folder of 10,000 files (--files) that holds none of
            the run's files, 100 times (os.listdir and os.scandir): NEW
            against BASE (target: at most 1.10)
  list_out  the same folder holding two arguments the script wrote first
            (NEW against BASE, for the figure)
  rmtree    shutil.rmtree of a folder of 10,000 files by a script with 400
            arguments against the same with 1, both on NEW (target: at most
            1.10); and the one with 1 argument against BASE (one with 400 took
            minutes on BASE, which compared each name with every argument)
  makedirs  a script writing N arguments gK/b/o.txt, each folder made first
            with os.makedirs: 400 and 800 NEW against BASE (target: at most
            1), and 800 against 400 on NEW (target: at most 2.2, linear)
  existing  the same N arguments written into folders that exist: 800
            against 100 on NEW (target: at most 8.8)
  walk      the CPU of an os.walk of 5,000 folders that hold none of the
            run's files, timed inside the script, with 400 written arguments
            elsewhere against 1, both on NEW (target: at most 1.10)
Prints the median CPU of each side and the median of the ratios taken pair
by pair. BASE: a driver built from an earlier commit, e.g.
  git worktree add --detach /tmp/base COMMIT && (cd /tmp/base &&
    TARGETS=driver bash scripts/build.sh -DQV_BUILD_BENCH=OFF)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "script_folders_calls.py")


def fill(folder, n=10000):
    os.makedirs(folder, exist_ok=True)
    for i in range(n):
        with open(os.path.join(folder, "f%05d.txt" % i), "w") as f:
            f.write("x\n")


def cpu(driver, cwd, args, prepare=None, env=None):
    if prepare:
        prepare()
    err = os.path.join(cwd, "run.err")
    with open(err, "wb") as e:
        p = subprocess.Popen([driver, "--algo", "Python", SCRIPT, "Algo"] + args, cwd=cwd,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=e, env=env)
        _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{driver} {' '.join(args)} failed:\n" + open(err).read()[-2000:])
    if args[0] == "walk":
        return float(next(line for line in open(err) if line.startswith("walk cpu ")).split()[2])
    return ru.ru_utime + ru.ru_stime


def paired(label, a, b, runs):
    """a, b: callables giving one run's CPU seconds."""
    a(), b()
    pairs = [(a(), b()) for _ in range(runs)]
    med = statistics.median
    print(f"{label:<22} {med(x for x, _ in pairs):9.3f} {med(y for _, y in pairs):9.3f} "
          f"{med(x / y for x, y in pairs):9.3f}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("new")
    ap.add_argument("base")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--only", help="one bench of those above (list and list_out are one)")
    o = ap.parse_args()
    new, base = os.path.realpath(o.new), os.path.realpath(o.base)
    work = tempfile.mkdtemp(prefix="qvfolders.")
    try:
        print(f"NEW:  {new}\nBASE: {base}\nmedians of {o.runs} alternating pairs (CPU seconds; ratio A/B, pair by pair)")
        print(f"{'bench':<22} {'cpu_a':>9} {'cpu_b':>9} {'ratio':>9}")
        for side in ("a", "b"):
            os.makedirs(os.path.join(work, side))
            if o.only in (None, "list", "list_out"):
                fill(os.path.join(work, side, "big"), o.files)
        run_a = lambda d, args, prep=None: (lambda: cpu(d, os.path.join(work, "a"), args, prep))
        run_b = lambda d, args, prep=None: (lambda: cpu(d, os.path.join(work, "b"), args, prep))
        if o.only in (None, "list", "list_out"):
            paired("list (NEW/BASE)", run_a(new, ["list", "big"]), run_b(base, ["list", "big"]), o.runs)
            out = ["list", "big", "big/w1.txt", "big/w2.txt"]
            paired("list_out (NEW/BASE)", run_a(new, out), run_b(base, out), o.runs)

        def tree(side):
            def prep():
                top = os.path.join(work, side)
                shutil.rmtree(os.path.join(top, "gone"), ignore_errors=True)
                fill(os.path.join(top, "gone"))
                for i in range(400):
                    os.makedirs(os.path.join(top, "a%d" % i), exist_ok=True)
            return prep
        many = ["rmtree", "gone"] + ["a%d/b/o.txt" % i for i in range(400)]
        one = ["rmtree", "gone", "a0/b/o.txt"]
        if o.only in (None, "rmtree"):
            paired("rmtree 400/1 args NEW", run_a(new, many, tree("a")), run_b(new, one, tree("b")), o.runs)
            paired("rmtree 1 (NEW/BASE)", run_a(new, one, tree("a")), run_b(base, one, tree("b")), o.runs)

        def written(n, make):
            # The arguments' folders made anew by the script, or left from
            # the set-up; their files never there before the run.
            def prep():
                top = os.path.join(work, "w")
                shutil.rmtree(top, ignore_errors=True)
                os.makedirs(top)
                if not make:
                    for i in range(n):
                        os.makedirs(os.path.join(top, "g%d" % i, "b"))
            return ["write", "."] + ["w/g%d/b/o.txt" % i for i in range(n)], prep

        def run_w(d, n, make):
            args, prep = written(n, make)
            env = dict(os.environ, MAKE="1" if make else "0")
            return lambda: cpu(d, work, args, prep, env)
        if o.only in (None, "makedirs"):
            for n in (400, 800):
                paired(f"makedirs {n} (NEW/BASE)", run_w(new, n, True), run_w(base, n, True), o.runs)
            paired("makedirs 800/400 NEW", run_w(new, 800, True), run_w(new, 400, True), o.runs)
        if o.only in (None, "existing"):
            paired("existing 800/100 NEW", run_w(new, 800, False), run_w(new, 100, False), o.runs)

        if o.only in (None, "walk"):
            for side in ("a", "b"):
                top = os.path.join(work, side)
                os.makedirs(os.path.join(top, "w"), exist_ok=True)
                for i in range(50):
                    for j in range(100):
                        os.makedirs(os.path.join(top, "tree", "d%02d" % i, "e%03d" % j))
            many = ["walk", "tree"] + ["w/a%d.txt" % i for i in range(400)]
            paired("walk 400/1 args NEW", run_a(new, many), run_b(new, ["walk", "tree", "w/a0.txt"]), o.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
