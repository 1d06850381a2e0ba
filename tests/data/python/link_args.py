# A script's link arguments (an argument whose name is a symbolic link to a
# file elsewhere) removed, written and cleared as users do, and a folder
# removal that meets a file made meanwhile: Algo(ctx, MODE, ARGS...). Run by
# the driver, or by plain Python (the rows make the same calls), it prints
# what it saw as one JSON line; with FAIL in the environment it then fails.
import glob
import json
import os
import stat
import sys

import shutil


def write(name, text):
    with open(name, "w") as f:
        f.write(text)


def outcome(call, *args):
    try:
        call(*args)
        return "ok"
    except OSError as e:
        return type(e).__name__ + " " + str(e.errno)


def names(d):
    return sorted(os.listdir(d)) if os.path.isdir(d) else None


def scan(d):
    # What a size or checksum manifest reads of each entry.
    out = []
    with os.scandir(d) as it:
        for e in it:
            out.append([e.name, e.is_symlink(), e.is_file(), e.is_file(follow_symlinks=False),
                        e.stat().st_size, stat.S_ISLNK(e.stat(follow_symlinks=False).st_mode)])
    return sorted(out)


def tree(top="."):
    return sorted([os.path.relpath(os.path.join(d, n), top) for d, ds, fs in os.walk(top) for n in ds + fs])


class Algo:
    def __init__(self, ctx, mode, *args):
        self.mode, self.args = mode, args

    def open(self):
        pass

    def run(self):
        seen = getattr(self, "run_" + self.mode.replace("-", "_"))(*self.args)
        print(json.dumps(seen, sort_keys=True))
        sys.stdout.flush()
        if os.environ.get("FAIL"):
            raise RuntimeError("failing after the work, on purpose")

    def close(self):
        pass

    # The argument removed (the link goes, as `rm` would), then the folders
    # tidied that are empty.
    def run_tidy(self, arg):
        os.remove(arg)
        seen = {"out": names("out"), "real": names("real"), "target": os.path.exists("real/t.txt"),
                "link": os.path.lexists(arg)}
        seen["rmdir"] = [outcome(os.rmdir, d) for d in ("real", "out")]
        return seen

    # Every listing after the argument was removed, then the folder cleared.
    def run_listings(self, arg):
        os.remove(arg)
        seen = {"out": names("out"), "real": names("real"), "scan_real": scan("real"),
                "glob": sorted(glob.glob("*/*")), "walk": tree()}
        seen["rmtree"] = outcome(shutil.rmtree, "out")
        seen["after"] = tree()
        return seen

    # The clearing idiom over the link argument's folder.
    def run_clear(self, arg):
        shutil.rmtree(os.path.dirname(arg))
        os.makedirs(os.path.dirname(arg))
        write(arg, "new\n")
        return {"tree": tree()}

    # The argument written: each name that reaches the file gives what was
    # written.
    def run_written(self, arg):
        target = os.path.join(os.path.dirname(arg), os.readlink(arg))
        write(arg, "fifteen bytes!\n")
        folders = sorted({os.path.dirname(arg), os.path.dirname(target)})
        return {"scan": [scan(d) for d in folders],
                "glob": [[n, os.path.getsize(n)] for d in folders for n in sorted(glob.glob(d + "/*"))],
                "target": [os.path.getsize(target), os.stat(target).st_size, os.lstat(target).st_size],
                "arg": os.path.getsize(arg),
                # The link itself stays a link, by its own name too.
                "link": [os.path.islink(arg), stat.S_ISLNK(os.lstat(arg).st_mode),
                         stat.S_ISLNK(os.stat(arg, follow_symlinks=False).st_mode)]}

    # The argument removed, its folder removed (a file another process may
    # make there meanwhile).
    def run_rmdir(self, arg):
        os.remove(arg)
        return {"rmdir": outcome(os.rmdir, os.path.dirname(arg)), "here": names("."),
                "out": names(os.path.dirname(arg))}
