#!/usr/bin/env python3
"""What a script's listings and folder removals cost under the driver.

    bench/script_folders.py NEW_DRIVER BASE_DRIVER [--runs N] [--files N]
        [--only MODE] [--base-runs N] [--python PATH] [--verbose]

Runs, each as whole driver processes in alternating pairs (A B A B ...),
after one warm-up each, timing user+sys CPU from wait4:
  list      a script listing a folder of 10,000 files (--files) that holds none of
            the run's files, 100 times (os.listdir and os.scandir): NEW
            against BASE (target: at most 1.10)
  list_out  the same folder holding two arguments the script wrote first
            (NEW against BASE)
  rmtree    shutil.rmtree of a folder of 10,000 files by a script with 400
            arguments against the same with 1, both on NEW (target: at most
            1.10); and each of them NEW against BASE
  makedirs  a script writing N arguments gK/b/o.txt, each folder made first
            with os.makedirs: 400 and 800 NEW against BASE (target: at most
            1), and 800 against 400 on NEW (target: at most 2.2, linear)
  existing  the same N arguments written into folders that exist: 800
            against 100 on NEW (target: at most 8.8), and 800 NEW against
            BASE
  child     a script writing N arguments gK/o.txt (one last name in N
            folders, each made first with os.makedirs), each named through
            os.path.abspath, while a child it started runs (never waited
            for until the end): the CPU of the writes alone, timed inside the
            script, against the same without the child, both on NEW, at 400
            and at 1,600 (target: at most 1.2 each); and 400 with the child
            NEW against BASE (--base-runs pairs)
  walk      the CPU of an os.walk of 5,000 folders that hold none of the
            run's files, timed inside the script, with 400 written arguments
            elsewhere against 1, both on NEW (target: at most 1.10), and the
            one with 400 NEW against BASE
  makedirs_rel, makedirs_dotdot, makedirs_abs, makedirs_link
            the makedirs script run from inside a folder w, its N arguments
            spelled gK/b/o.txt, ../w/gK/b/o.txt, /.../w/gK/b/o.txt, or
            /.../lnk/gK/b/o.txt through a link lnk -> w; the CPU of the
            writes alone, timed inside the script (start-up would blur it):
            1,600 against 400 on NEW (target: at most 4.4), and beside it the
            plain interpreter (--python) running the same code (the kernel's
            own growth, which the driver cannot beat; for the figure); each
            spelling at 1,600 against the relative one at 1,600 on NEW
            (target: at most 1.5); and 400 NEW against BASE (--base-runs
            pairs, default 3: a driver that re-walked every
            argument spelled through .. or a link at every change of folders
            takes seconds there, minutes at 1,600). Every file is checked
            after each run
Every NEW against BASE row without a target above has one of 1.10, also met
with NEW's median at most 0.05 s above BASE's (noise beside a start-up).
Prints the median CPU of each side and the median of the ratios taken pair
by pair, the target and the pairs. BASE: a driver built from an earlier
commit, e.g.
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
# The plain interpreter imports the script rather than running it, so that
# what it runs is the very code the driver's Algo runs.
PLAIN = ("import sys; sys.path.insert(0, %r); import script_folders_calls as c; "
         "c.run(*sys.argv[1:])" % HERE)
SPELLINGS = ("rel", "dotdot", "abs", "link")


def fill(folder, n=10000):
    os.makedirs(folder, exist_ok=True)
    for i in range(n):
        with open(os.path.join(folder, "f%05d.txt" % i), "w") as f:
            f.write("x\n")


def cpu(driver, cwd, args, prepare=None, env=None, inside=None, err=None, python=None):
    """One process's user+sys CPU, or with inside ("walk", "write") the CPU
    the script printed for that part of its work; driver None: the plain
    interpreter python."""
    if prepare:
        prepare()
    err = err or os.path.join(cwd, "run.err")
    argv = [driver, "--algo", "Python", SCRIPT, "Algo"] + args if driver else [python, "-c", PLAIN] + args
    with open(err, "wb") as e:
        p = subprocess.Popen(argv, cwd=cwd,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=e, env=env)
        _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{driver or python} {' '.join(args[:4])} ... failed:\n" + open(err).read()[-2000:])
    inside = inside or ("walk" if args[0] == "walk" else None)
    if inside:
        lines = [line for line in open(err) if line.startswith(inside + " cpu ")]
        if not lines:
            sys.exit(f"{driver or python}: no '{inside} cpu' line:\n" + open(err).read()[-2000:])
        return float(lines[0].split()[2])
    return ru.ru_utime + ru.ru_stime


VERBOSE = False


# A NEW/BASE row also passes when NEW's median is at most this many seconds
# above BASE's: a few hundredths are noise beside a run's start-up.
SLACK = 0.05


def paired(label, a, b, runs, target=None, slack=None):
    """a, b: callables giving one run's CPU seconds; slack: the row also
    passes with NEW's median at most that many seconds above BASE's."""
    a(), b()
    pairs = []
    for _ in range(runs):
        pairs.append((a(), b()))
        if VERBOSE:
            x, y = pairs[-1]
            print(f"  pair: {x:.3f} {y:.3f} {x / y:.3f}", file=sys.stderr, flush=True)
    med = statistics.median
    ratio = med(x / y for x, y in pairs)
    close = slack is not None and med(x for x, _ in pairs) - med(y for _, y in pairs) <= slack
    verdict = "" if target is None else ("ok" if ratio <= target or close else "MISS")
    print(f"{label:<30} {med(x for x, _ in pairs):9.3f} {med(y for _, y in pairs):9.3f} "
          f"{ratio:9.3f} {'-' if target is None else '%.2f' % target:>7} {runs:>5}  {verdict}", flush=True)
    return ratio


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("new")
    ap.add_argument("base")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--only", help="one bench of those above (list and list_out are one; "
                    "makedirs_all: the four spellings)")
    ap.add_argument("--base-runs", type=int, default=3, help="pairs of the spellings against BASE")
    ap.add_argument("--python", default="/usr/bin/python3", help="the plain interpreter")
    ap.add_argument("--verbose", action="store_true", help="each pair's figures on standard error")
    o = ap.parse_args()
    global VERBOSE
    VERBOSE = o.verbose
    new, base = os.path.realpath(o.new), os.path.realpath(o.base)
    # Real, so that the absolute spelling goes through no link of its own.
    work = os.path.realpath(tempfile.mkdtemp(prefix="qvfolders."))
    try:
        print(f"NEW:  {new}\nBASE: {base}\nmedians of alternating pairs after a warm-up each "
              f"(CPU seconds; ratio A/B, pair by pair)")
        print(f"{'bench':<30} {'cpu_a':>9} {'cpu_b':>9} {'ratio':>9} {'target':>7} {'pairs':>5}")
        for side in ("a", "b"):
            os.makedirs(os.path.join(work, side))
            if o.only in (None, "list", "list_out"):
                fill(os.path.join(work, side, "big"), o.files)
        run_a = lambda d, args, prep=None: (lambda: cpu(d, os.path.join(work, "a"), args, prep))
        run_b = lambda d, args, prep=None: (lambda: cpu(d, os.path.join(work, "b"), args, prep))
        if o.only in (None, "list", "list_out"):
            paired("list (NEW/BASE)", run_a(new, ["list", "big"]), run_b(base, ["list", "big"]), o.runs, 1.10)
            out = ["list", "big", "big/w1.txt", "big/w2.txt"]
            paired("list_out (NEW/BASE)", run_a(new, out), run_b(base, out), o.runs, 1.10, SLACK)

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
            paired("rmtree 400/1 args NEW", run_a(new, many, tree("a")), run_b(new, one, tree("b")), o.runs, 1.10)
            paired("rmtree 1 (NEW/BASE)", run_a(new, one, tree("a")), run_b(base, one, tree("b")), o.runs, 1.10, SLACK)
            paired("rmtree 400 (NEW/BASE)", run_a(new, many, tree("a")), run_b(base, many, tree("b")), o.runs, 1.10,
                   SLACK)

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
                paired(f"makedirs {n} (NEW/BASE)", run_w(new, n, True), run_w(base, n, True), o.runs, 1.0)
            paired("makedirs 800/400 NEW", run_w(new, 800, True), run_w(new, 400, True), o.runs, 2.2)
        if o.only in (None, "existing"):
            paired("existing 800/100 NEW", run_w(new, 800, False), run_w(new, 100, False), o.runs, 8.8)
            paired("existing 800 (NEW/BASE)", run_w(new, 800, False), run_w(base, 800, False), o.runs, 1.10, SLACK)

        def run_c(d, n, child):
            def prep():
                top = os.path.join(work, "c")
                shutil.rmtree(top, ignore_errors=True)
                os.makedirs(top)
            args = ["write", "."] + ["g%d/o.txt" % i for i in range(n)]
            env = dict(os.environ, MAKE="1", ABS="1", CHILD="1" if child else "0")
            return lambda: cpu(d, os.path.join(work, "c"), args, prep, env, "write", os.path.join(work, "run.err"))
        if o.only in (None, "child"):
            os.makedirs(os.path.join(work, "c"), exist_ok=True)
            for n in (400, 1600):
                paired(f"child {n} with/without NEW", run_c(new, n, True), run_c(new, n, False), o.runs, 1.2)
            paired("child 400 (NEW/BASE)", run_c(new, 400, True), run_c(base, 400, True), o.base_runs, 1.10, SLACK)

        if o.only in (None, "walk"):
            for side in ("a", "b"):
                top = os.path.join(work, side)
                os.makedirs(os.path.join(top, "w"), exist_ok=True)
                for i in range(50):
                    for j in range(100):
                        os.makedirs(os.path.join(top, "tree", "d%02d" % i, "e%03d" % j))
            many = ["walk", "tree"] + ["w/a%d.txt" % i for i in range(400)]
            paired("walk 400/1 args NEW", run_a(new, many), run_b(new, ["walk", "tree", "w/a0.txt"]), o.runs, 1.10)
            paired("walk 400 args (NEW/BASE)", run_a(new, many), run_b(base, many), o.runs, 1.10, SLACK)

        wdir, lnk = os.path.join(work, "w"), os.path.join(work, "lnk")

        def spelled(spelling, n):
            lead = {"rel": "", "dotdot": "../w/", "abs": wdir + "/", "link": lnk + "/"}[spelling]
            return ["write", "."] + [lead + "g%d/b/o.txt" % i for i in range(n)]

        def fresh():
            shutil.rmtree(wdir, ignore_errors=True)
            os.makedirs(wdir)
            if not os.path.islink(lnk):
                os.symlink(wdir, lnk)

        def every_file(n):
            # A run whose files went elsewhere (or nowhere) would time
            # something else.
            for i in range(n):
                with open(os.path.join(wdir, "g%d" % i, "b", "o.txt")) as f:
                    if f.read() != "written\n":
                        sys.exit(f"{wdir}/g{i}/b/o.txt does not hold what the script wrote")
            if len(os.listdir(wdir)) != n:
                sys.exit(f"{wdir} holds {len(os.listdir(wdir))} entries, not {n}")

        def run_s(d, spelling, n):
            args = spelled(spelling, n)
            env = dict(os.environ, MAKE="1")

            def one():
                t = cpu(d, wdir, args, fresh, env, "write", os.path.join(work, "run.err"), o.python)
                every_file(n)
                return t
            return one
        only = SPELLINGS if o.only == "makedirs_all" else [
            s for s in SPELLINGS if o.only in (None, "makedirs_" + s)]
        for s in only:
            paired(f"makedirs_{s} 1600/400 NEW", run_s(new, s, 1600), run_s(new, s, 400), o.runs, 4.4)
            paired(f"makedirs_{s} 1600/400 plain", run_s(None, s, 1600), run_s(None, s, 400), o.runs)
            if s != "rel":
                paired(f"makedirs_{s}/rel 1600 NEW", run_s(new, s, 1600), run_s(new, "rel", 1600), o.runs, 1.5)
            paired(f"makedirs_{s} 400 NEW/BASE", run_s(new, s, 400), run_s(base, s, 400), o.base_runs, 1.10, SLACK)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
