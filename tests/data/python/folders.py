# A script that clears, lists and reaches its output folders as users write
# them: Algo(ctx, MODE, ARGS...); run() does what MODE says. With FRESH in
# the environment, shutil is imported anew (after the hooks are in place);
# with BYNAME, shutil.rmtree takes its version that works by names, not
# folder descriptors.
import glob
import json
import os
import pathlib
import sys

import shutil

if os.environ.get("FRESH"):
    del sys.modules["shutil"]
    import shutil  # noqa: F811
if os.environ.get("BYNAME"):
    shutil._use_fd_functions = False


def say(*words):
    print(*words, file=sys.stderr)


def write(name, text):
    with open(name, "w") as f:
        f.write(text)


def fresh_folder(d):
    if os.path.isdir(d):
        shutil.rmtree(d)
    os.makedirs(d)


class Algo:
    def __init__(self, ctx, mode, *args):
        self.ctx, self.mode, self.args = ctx, mode, args

    def open(self):
        # The first algorithm of a run writes in open(), before any run().
        if self.mode == "early":
            write(self.args[0], "EARLY\n")

    def run(self):
        getattr(self, "run_" + self.mode.replace("-", "_"))()

    def close(self):
        pass

    # ---- Clearing an output folder.
    def run_early(self):
        pass

    def run_clear(self):
        arg = self.args[0]
        fresh_folder(os.path.dirname(arg))
        write(arg, "NEW\n")

    def run_above(self):
        arg = self.args[0]
        top = arg.split("/")[0]
        if os.path.isdir(top):
            shutil.rmtree(top)
        os.makedirs(os.path.dirname(arg))
        write(arg, "NEW\n")

    def run_remove(self):
        arg = self.args[0]
        if os.path.exists(arg):
            os.remove(arg)
        fresh_folder(os.path.dirname(arg))
        write(arg, "NEW\n")

    def run_twice(self):
        arg = self.args[0]
        os.makedirs(os.path.dirname(arg), exist_ok=True)
        write(arg, "FIRST\n")
        fresh_folder(os.path.dirname(arg))
        write(arg, "SECOND\n")

    def run_fail_rmtree(self):
        arg = self.args[0]
        write(arg, "FIRST\n")
        fresh_folder(os.path.dirname(arg))
        raise RuntimeError("failed after clearing")

    def run_fail_remove(self):
        os.remove(self.args[0])
        raise RuntimeError("failed after removing")

    def run_not_empty(self):
        # The folder holds another algorithm's output of this run: a
        # temporary until the run ends, or another script's argument, written
        # in place.
        try:
            shutil.rmtree(os.path.dirname(self.args[0]))
            say("removed")
        except OSError as e:
            say("raised", type(e).__name__, e.errno)

    # ---- Listing it: out/a.txt new, out/b.txt over an earlier file,
    # out/r.txt removed; print what every listing shows.
    def run_list(self):
        a, b, r = self.args[:3]
        write(a, "fifteen bytes!\n")
        write(b, "fifteen bytes!\n")
        os.remove(r)
        self.ctx.tempfile("scratch.txt")
        d = os.path.dirname(a)
        seen = {}
        seen["glob"] = sorted((p, os.path.getsize(p)) for p in glob.glob(d + "/*.txt"))
        seen["listdir"] = sorted(os.listdir(d))
        seen["listdir_bytes"] = sorted(n.decode() for n in os.listdir(d.encode()))
        fd = os.open(d, os.O_RDONLY)
        try:
            seen["listdir_fd"] = sorted(os.listdir(fd))
            with os.scandir(fd) as it:
                seen["scandir_fd"] = sorted((e.name, e.stat().st_size) for e in it)
            seen["fd_stat"] = os.stat(os.path.basename(a), dir_fd=fd).st_size
        finally:
            os.close(fd)
        seen["scandir"] = sorted((e.name, e.stat().st_size, e.is_file()) for e in os.scandir(d))
        seen["scandir_bytes"] = sorted(e.name.decode() for e in os.scandir(d.encode()))
        seen["paths"] = sorted(os.fspath(e) for e in os.scandir(d))
        seen["iterdir"] = sorted(p.name for p in pathlib.Path(d).iterdir())
        seen["pathglob"] = sorted(p.name for p in pathlib.Path(d).glob("*.txt"))
        seen["walk"] = [sorted(files) for _, _, files in os.walk(d)]
        sizes = 0
        for root, dirs, files, rootfd in os.fwalk(d):
            sizes += sum(os.stat(n, dir_fd=rootfd).st_size for n in files)
        seen["fwalk_sizes"] = sizes
        seen["cwd"] = sorted(os.listdir())
        seen["cwd_scandir"] = sorted(e.name for e in os.scandir())
        shutil.copytree(d, "copy")
        json.dump(seen, sys.stdout, sort_keys=True)

    # ---- Through a folder descriptor: ARGS are out/x.txt (earlier file),
    # out/n.txt (new).
    def run_dirfd(self, fail=False):
        x, n = self.args[:2]
        fd = os.open(os.path.dirname(x), os.O_RDONLY)
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
        for name in (x, n):
            w = os.open(os.path.basename(name), flags, 0o644, dir_fd=fd)
            os.write(w, b"fifteen bytes!\n")
            os.close(w)
        r = os.open(os.path.basename(x), os.O_RDONLY, dir_fd=fd)
        got = os.read(r, 100)
        os.close(r)
        say("read", got.decode().strip(), os.stat(os.path.basename(n), dir_fd=fd).st_size)
        os.close(fd)
        if fail:
            raise RuntimeError("failed after writing")

    def run_dirfd_fail(self):
        self.run_dirfd(fail=True)


class Traversing(Algo):
    # The same modes in a run over reads, beside an algorithm writing an
    # output of its own: each mode's work is done in close(), while that
    # output is still the run's temporary.
    def run(self):
        pass

    def engine(self, ctx):
        return Idle()

    def accumulate(self, result):
        pass

    def close(self):
        Algo.run(self)


class Idle:
    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        return None
