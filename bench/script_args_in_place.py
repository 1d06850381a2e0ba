#!/usr/bin/env python3
"""What writing a script's arguments in place costs under the driver.

    bench/script_args_in_place.py [NEW_DRIVER] [BASE_DRIVER] [--only MODE]
        [--runs N] [--size BYTES] [--files N] [--passes N] [--args N]
        [--dir DIR] [--python PATH] [--drop-caches] [--verbose]

Runs whole processes in alternating pairs (A B A B ...), after one warm-up
each, taking user+sys CPU from wait4 and the wall time around it; the script
(bench/script_args_in_place_calls.py) also times its own work with
time.process_time and the wall clock, printed on standard error, so the
driver's start-up does not blur it. Modes:
  write2g   a script opening an argument "wb" over an existing file of
            --size bytes (default 2 GiB) and writing as much in 8 MiB
            chunks: NEW against the plain interpreter (--python, default
            /usr/bin/python3) running the same code on the same file.
            Target: at most 1.05, CPU and wall, of the work and of the whole
            process less its start-up (an empty script's, run by the same
            side just before each run)
  append2g  the same argument opened "a" and one line written: NEW against
            the plain interpreter, for the figure (keeping the earlier file
            aside for a put-back copies it whole where the file system
            shares no blocks); with BASE, NEW against BASE too. Target: at
            most 1.05, CPU, of the work and of the process less its start-up
  chmod2g   one os.chmod of the same argument (0644 and 0600 in turn): NEW
            against the plain interpreter. Targets: CPU of the work and of
            the process less its start-up at most the plain interpreter's
            + 0.05 s, and no room used: the file system's free space,
            sampled every millisecond during each run, drops by less than
            --size/16 below what it was just before, in the median run (a
            copy of the earlier file would take --size)
  scandir   os.scandir of a folder of --files files (default 100,000), read
            --passes times (default 5), holding none of the run's files (the
            script writes its one argument in another folder first): NEW
            against BASE, CPU of the listing. Target: at most 1.05
  many_new  one script writing --args small arguments (default 5,000),
            each given on the command line and opened "w" where no file
            stood (each folder emptied before the run): NEW against BASE,
            the whole process's wall time and CPU. Target: at most 1.05
  many_rewritten
            the same arguments, each rewritten over its earlier file (the
            run keeps each aside, and a good end removes it): NEW against
            BASE, the whole process's wall time and CPU. Target: at most
            1.05
Before every run the page cache is flushed (sync) and the data file's pages
are dropped (posix_fadvise DONTNEED), so each side starts from the disk alike;
--drop-caches also empties the whole page cache (root only). Each run's
result is checked: the file's size, no kept earlier file left beside it, and
the names the listing counted.
Prints the median of each side and the median of the ratios A/B taken pair
by pair (--verbose: each pair's too). Data lies under --dir (default: a new
folder in /tmp; the kept earlier file beside the new one needs a little over
twice --size free), removed at the end.
NEW defaults to this tree's build/driver. BASE: a driver built from an
earlier commit, e.g.
  git worktree add --detach /tmp/base COMMIT && (cd /tmp/base &&
    TARGETS=driver bash scripts/build.sh -DQV_BUILD_BENCH=OFF)
A quick run: --size 200000000 --files 20000 --runs 3.
The claim bench: --only chmod2g (2 GiB, 5 pairs).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CALLS = os.path.join(HERE, "script_args_in_place_calls.py")
MODES = ("write2g", "append2g", "chmod2g", "scandir", "many_new", "many_rewritten")
# The plain interpreter imports the script rather than running it, so that
# what it runs is the very code the driver's Algo runs.
PLAIN = ("import sys; sys.path.insert(0, %r); import script_args_in_place_calls as c; "
         "c.run(sys.argv[1], sys.argv[2:])" % HERE)


class Side:
    """One way to run the script's work: a driver or the plain interpreter."""

    def __init__(self, label, driver=None, python=None):
        self.label, self.driver, self.python = label, driver, python

    def argv(self, mode, args):
        if self.driver:
            return [self.driver, "--algo", "Python", CALLS, "Algo", mode] + args
        return [self.python, "-c", PLAIN, mode] + args


def drop(paths, everything):
    """Leaves no dirty page to write back and none of the data cached."""
    os.sync()
    for p in paths:
        if os.path.exists(p):
            fd = os.open(p, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
    if everything:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("1\n")


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class RoomWatch:
    """The most the file system's free space under a folder fell below what
    it was at the start, sampled every millisecond on a thread of its own."""

    def __init__(self, path):
        self.path, self.start = path, free_bytes(path)
        self.low, self.stop = self.start, threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stop.is_set():
            self.low = min(self.low, free_bytes(self.path))
            time.sleep(0.001)

    def used(self):
        self.stop.set()
        self.thread.join()
        return max(0, self.start - min(self.low, free_bytes(self.path)))


def once(side, mode, args, cwd, prepare=None, check=None, room=None):
    """One process: (work cpu, work wall, process cpu, process wall); with a
    list for room, the bytes of room the run took at most appended to it."""
    if prepare:
        prepare()
    err, out = os.path.join(cwd, "run.err"), os.path.join(cwd, "run.out")
    with open(err, "wb") as e, open(out, "wb") as so:
        watch = RoomWatch(cwd) if room is not None else None
        t = time.perf_counter()
        p = subprocess.Popen(side.argv(mode, args), cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=so, stderr=e)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t
        if watch:
            room.append(watch.used())
    text = open(err, errors="replace").read()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(side.argv(mode, args))} failed:\n" + text[-2000:])
    line = next((l for l in text.splitlines() if l.startswith("work cpu ")), None)
    if line is None:
        sys.exit(f"{side.label}: no work line in its standard error:\n" + text[-2000:])
    f = line.split()
    if check:
        check(open(out, errors="replace").read())
    return float(f[2]), float(f[4]), ru.ru_utime + ru.ru_stime, wall


def less_startup(side, mode, args, cwd, prepare, check, room=None):
    """once() with the process figures less those of an empty script run by
    the same side just before: the driver starts up dearer than the plain
    interpreter, which is not what is measured; taken run by run, so that
    other load on the machine meets both alike."""
    _, _, cpu0, wall0 = once(side, "empty", [], cwd, prepare)
    w = once(side, mode, args, cwd, prepare, check, room)
    return w + (w[2] - cpu0, w[3] - wall0, cpu0, wall0)


FIELDS = ("work cpu", "work wall", "process cpu", "process wall", "process cpu less start-up",
          "process wall less start-up", "start-up cpu (empty script)", "start-up wall (empty script)")


VERBOSE = False


def paired(a, b, runs):
    """Warm-up each, then runs alternating pairs; [(a figures, b figures)]."""
    a(), b()
    pairs = []
    for _ in range(runs):
        pairs.append((a(), b()))
        if VERBOSE:
            print("  pair: " + "  ".join("%.3f/%.3f" % (x, y) for x, y in zip(*pairs[-1])), file=sys.stderr)
    return pairs


def row(case, x, y, ratio, target, pairs):
    # A ratio too small to judge (a tiny --size) has no verdict.
    verdict = "" if target is None or ratio is None else ("ok" if ratio <= target else "MISS")
    t = "-" if target is None else "%.2f" % target
    r = "%8.3f" % ratio if ratio is not None else "%8s" % "-"
    print(f"{case:<40} {x:10.3f} {y:10.3f} {r} {t:>7} {pairs:>5}  {verdict}", flush=True)


def report(mode, pairs, targets):
    """Medians of each side and of the pairs' ratios; targets: the figures
    held to 1.05. A ratio whose denominator is near nothing (plain Python's
    one-line append less its start-up) is left out."""
    med = statistics.median
    for i, name in enumerate(FIELDS[:len(pairs[0][0])]):
        xa = med(p[0][i] for p in pairs)
        xb = med(p[1][i] for p in pairs)
        r = med(p[0][i] / p[1][i] for p in pairs) if min(p[1][i] for p in pairs) > 0.005 else None
        row(f"{mode} {name}", xa, xb, r, 1.05 if name in targets else None, len(pairs))


def report_plus(mode, pairs, targets, plus):
    """Medians of each side and of the pairs' differences A - B; targets:
    the figures held to a difference of at most plus."""
    med = statistics.median
    for i, name in enumerate(FIELDS[:len(pairs[0][0])]):
        xa = med(p[0][i] for p in pairs)
        xb = med(p[1][i] for p in pairs)
        d = med(p[0][i] - p[1][i] for p in pairs)
        verdict = "" if name not in targets else ("ok" if d <= plus else "MISS")
        t = "+%.2f" % plus if name in targets else "-"
        print(f"{mode + ' ' + name:<40} {xa:10.3f} {xb:10.3f} {d:+8.3f} {t:>7} {len(pairs):>5}  {verdict}",
              flush=True)


def fill_file(path, size):
    chunk = bytes(range(256)) * (1 << 15)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(chunk[:min(left, len(chunk))])
            left -= len(chunk)


def no_keep(folder):
    left = [n for n in os.listdir(folder) if n.startswith(".qv")]
    if left:
        sys.exit(f"files the run left in {folder}: {left}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("new", nargs="?", default=os.path.join(HERE, "..", "build", "driver"))
    ap.add_argument("base", nargs="?", help="needed by scandir")
    ap.add_argument("--only", choices=MODES)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--size", type=int, default=2 << 30)
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--passes", type=int, default=5)
    ap.add_argument("--args", type=int, default=5000)
    ap.add_argument("--dir")
    ap.add_argument("--python", default="/usr/bin/python3")
    ap.add_argument("--drop-caches", action="store_true")
    ap.add_argument("--verbose", action="store_true", help="each pair's figures, A/B, on standard error")
    o = ap.parse_args()
    global VERBOSE
    VERBOSE = o.verbose
    modes = [o.only] if o.only else list(MODES)
    for m in ("scandir", "many_new", "many_rewritten"):
        if m in modes and not o.base:
            ap.error(m + " needs BASE_DRIVER (or --only write2g / append2g / chmod2g)")
    new = Side("NEW", driver=os.path.realpath(o.new))
    plain = Side("plain", python=o.python)
    base = Side("BASE", driver=os.path.realpath(o.base)) if o.base else None
    for s in (new, base):
        if s and not os.access(s.driver, os.X_OK):
            sys.exit(f"no driver at {s.driver}")
    if o.dir:
        os.makedirs(o.dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="qvinplace.", dir=o.dir)
    try:
        print(f"NEW:   {new.driver}")
        if base:
            print(f"BASE:  {base.driver}")
        print(f"plain: {plain.python}\nwork:  {work}   size {o.size} bytes   files {o.files} x {o.passes} passes")
        print(f"{'case':<40} {'A':>10} {'B':>10} {'A/B':>8} {'target':>7} {'pairs':>5}")
        data = os.path.join(work, "data")
        os.makedirs(data)
        big = os.path.join(data, "big.bin")
        if "write2g" in modes or "append2g" in modes or "chmod2g" in modes:
            def prep():
                drop([big], o.drop_caches)
            run = lambda side, mode, args, check: (lambda: less_startup(side, mode, args, work, prep, check))

        # Each mode starts from the file as the fixture makes it: the one
        # before may have grown it (append2g) or changed its mode.
        def fresh_big():
            fill_file(big, o.size)
            os.chmod(big, 0o644)

        if "write2g" in modes:
            fresh_big()

            def written(_):
                no_keep(data)
                if os.path.getsize(big) != o.size:
                    sys.exit(f"write2g: {big} holds {os.path.getsize(big)} bytes, not {o.size}")
            print("-- write2g: NEW (A) against plain python (B), seconds")
            pairs = paired(run(new, "write", [big, str(o.size)], written),
                           run(plain, "write", [big, str(o.size)], written), o.runs)
            report("write2g", pairs, ("work cpu", "work wall", "process cpu less start-up",
                                      "process wall less start-up"))

        if "append2g" in modes:
            fresh_big()
            sizes = [os.path.getsize(big)]

            def appended(_):
                no_keep(data)
                n = os.path.getsize(big)
                if n != sizes[-1] + len("one more line\n"):
                    sys.exit(f"append2g: {big} went from {sizes[-1]} to {n} bytes")
                sizes.append(n)
            print("-- append2g: NEW (A) against plain python (B), seconds")
            pairs = paired(run(new, "append", [big], appended), run(plain, "append", [big], appended), o.runs)
            report("append2g", pairs, ())
            if base:
                # The copy the keep makes is the cost: held to BASE's.
                print("-- append2g: NEW (A) against BASE (B), seconds")
                pairs = paired(run(new, "append", [big], appended), run(base, "append", [big], appended), o.runs)
                report("append2g", pairs, ("work cpu", "process cpu less start-up"))

        if "chmod2g" in modes:
            fresh_big()
            modes_seen = []

            def prep_mode():
                prep()
                modes_seen.append(os.stat(big).st_mode & 0o777)

            def chmodded(_):
                no_keep(data)
                if os.path.getsize(big) != o.size:
                    sys.exit(f"chmod2g: {big} holds {os.path.getsize(big)} bytes, not {o.size}")
                m = os.stat(big).st_mode & 0o777
                if m != (0o600 if modes_seen[-1] == 0o644 else 0o644):
                    sys.exit(f"chmod2g: {big} went from mode {modes_seen[-1]:o} to {m:o}")
            rooms = ([], [])

            def run_room(side, room):
                return lambda: less_startup(side, "chmod", [big], work, prep_mode, chmodded, room)
            print("-- chmod2g: NEW (A) against plain python (B), seconds; A - B")
            pairs = paired(run_room(new, rooms[0]), run_room(plain, rooms[1]), o.runs)
            report_plus("chmod2g", pairs, ("work cpu", "process cpu less start-up"), 0.05)
            # Other writers on the same file system show in single samples:
            # the verdict is on the median (warm-ups included), the most
            # shown beside it.
            limit = o.size / 16 / (1 << 20)
            for name, f in (("median", statistics.median), ("most", max)):
                a, b = (f(r) / (1 << 20) for r in rooms)
                verdict = "" if name == "most" else ("ok" if a < limit else "MISS")
                t = "<%.0f" % limit if name == "median" else "-"
                print(f"{'chmod2g room used, ' + name + ' (MiB)':<40} {a:10.1f} {b:10.1f} {'-':>8} {t:>7} "
                      f"{len(rooms[0]):>5}  {verdict}", flush=True)

        if "scandir" in modes:
            many = os.path.join(work, "many")
            os.makedirs(many)
            os.makedirs(os.path.join(work, "out"))
            for i in range(o.files):
                os.close(os.open(os.path.join(many, "f%06d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
            args = [many, os.path.join(work, "out", "w.txt"), str(o.passes)]

            # Every name, each pass: a listing that hid or repeated entries
            # would be cheaper or dearer for the wrong reason.
            names = o.passes * sum(len("f%06d.txt" % i) for i in range(o.files))

            def listed(out):
                if out.split() != [str(names)]:
                    sys.exit(f"scandir: the script counted {out.strip()!r}, not {names}")
            print("-- scandir: NEW (A) against BASE (B), seconds")
            pairs = paired(lambda: once(new, "scandir", args, work, None, listed),
                           lambda: once(base, "scandir", args, work, None, listed), o.runs)
            report("scandir", pairs, ("work cpu",))

        for mode in ("many_new", "many_rewritten"):
            if mode not in modes:
                continue
            # Ten folders of --args / 10 names each, as a script's outputs
            # spread over a few folders.
            top = os.path.join(work, mode)
            names = [os.path.join(top, "d%d" % (i % 10), "f%05d.txt" % i) for i in range(o.args)]
            for d in {os.path.dirname(n) for n in names}:
                os.makedirs(d)

            def prep_many(mode=mode, names=names):
                for n in names:
                    if mode == "many_new":
                        if os.path.exists(n):
                            os.remove(n)
                    else:
                        with open(n, "w") as f:
                            f.write("earlier line\n")
                os.sync()

            def wrote(_, names=names, top=top):
                for d in {os.path.dirname(n) for n in names}:
                    no_keep(d)
                for n in (names[0], names[-1]):
                    if open(n).read() != "one line\n":
                        sys.exit(f"{n} holds {open(n).read()!r}")

            print(f"-- {mode}: {o.args} arguments, NEW (A) against BASE (B), seconds")
            pairs = paired(lambda: once(new, "many", names, work, prep_many, wrote),
                           lambda: once(base, "many", names, work, prep_many, wrote), o.runs)
            report(mode, pairs, ("process cpu", "process wall"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
