# A script that links, asks about and makes things at its output files as
# users write them: Algo(ctx, MODE, ARGS...); run() does what MODE says and
# says what it saw on standard error. Run as a program (python3 links.py
# MODE ARGS...) it does the same in plain Python, to compare.
import os
import shutil
import sys


def say(*words):
    print(*words, file=sys.stderr)


def write(name, text):
    with open(name, "w") as f:
        f.write(text)


def read(name):
    with open(name) as f:
        return f.read()


def raised(fn):
    try:
        fn()
        return "done"
    except OSError as e:
        return "%s %s" % (type(e).__name__, e.errno)


class Algo:
    def __init__(self, ctx, mode, *args):
        self.mode, self.args = mode, args

    def open(self):
        pass

    def run(self):
        getattr(self, "run_" + self.mode)()

    def close(self):
        pass

    # ARGS: out/x.txt (earlier file), out/w.txt (none): x removed, w written
    # then removed; each asked by name and through a folder descriptor, then
    # x written because it is missing, as a script checks before it writes.
    def run_access(self):
        x, w = self.args[:2]
        os.remove(x)
        write(w, "W\n")
        os.remove(w)
        fd = os.open(os.path.dirname(x), os.O_RDONLY)
        for name in (x, w):
            for mode in ("F_OK", "R_OK", "W_OK", "X_OK"):
                m = getattr(os, mode)
                say("access", name, mode, os.access(name, m), os.access(os.path.basename(name), m, dir_fd=fd))
        os.close(fd)
        if not os.access(x, os.F_OK):
            write(x, "NEW\n")
        say("exists", os.path.exists(x), os.access(x, os.R_OK | os.W_OK))

    # ARGS: out/x.txt, out/r.txt (earlier files): x written, then linked
    # (as h1.txt, h2.txt, h3.txt beside it, none of them an argument) by
    # name, through folder descriptors and without following links; written
    # again through its own name; r removed, then linked as hr.txt.
    def run_link(self):
        x, r = self.args[:2]
        h1, h2, h3, hr = (os.path.join(os.path.dirname(x), n) for n in ("h1.txt", "h2.txt", "h3.txt", "hr.txt"))
        write(x, "NEW\n")
        os.link(x, h1)
        fd = os.open(os.path.dirname(x), os.O_RDONLY)
        os.link(os.path.basename(x), os.path.basename(h2), src_dir_fd=fd, dst_dir_fd=fd)
        os.close(fd)
        os.link(x, h3, follow_symlinks=False)
        say("linked", [read(h) for h in (h1, h2, h3)], os.stat(x).st_nlink,
            os.stat(x).st_ino == os.stat(h1).st_ino)
        write(x, "AGAIN\n")
        say("again", [read(h) for h in (h1, h2, h3)])
        os.remove(r)
        try:
            os.link(r, hr)
        except OSError as e:
            say("removed", type(e).__name__, e.errno, e.filename, e.filename2)

    # ARGS: out/e.txt (earlier file), out/w.txt (none): making a folder,
    # FIFO, file node or link where the script sees a file, e untouched and
    # w written; then e moved away by shutil.move, which copies and removes.
    def run_exists(self):
        e, w = self.args[:2]
        write(w, "W\n")
        for name in (e, w):
            say("mkdir", name, raised(lambda: os.mkdir(name)))
            say("mkfifo", name, raised(lambda: os.mkfifo(name)))
            say("mknod", name, raised(lambda: os.mknod(name)))
            say("symlink", name, raised(lambda: os.symlink("elsewhere", name)))
            say("link", name, raised(lambda: os.link(w if name == e else e, name)))
            try:
                os.mkdir(name)
            except FileExistsError:
                say("caught", name)
        shutil.move(e, e + ".moved")
        say("moved", os.path.exists(e), read(e + ".moved"))

    # ARGS: out/g.txt (none), out/d.txt, out/m.txt (earlier files): the
    # driver's own refusals, where plain Python would make or move the file
    # (g never there, d removed first): a refusal's class, errno, whether it
    # prints as OSError(errno, strerror) does, and its strerror.
    def run_refused(self):
        gone, d, m = self.args[:3]
        os.remove(d)
        for what, fn in (("mkdir", lambda: os.mkdir(gone)), ("symlink", lambda: os.symlink("x", gone)),
                         ("mkfifo", lambda: os.mkfifo(d)), ("rename", lambda: os.rename(m, m + ".moved"))):
            try:
                fn()
                say(what, "done")
            except OSError as e:
                said = str(e) == "[Errno %s] %s" % (e.errno, e.strerror) and e.args == (e.errno, e.strerror)
                say(what, type(e).__name__, e.errno, e.filename, said, e.strerror)


if __name__ == "__main__" and sys.argv[1:]:
    algo = Algo(None, sys.argv[1], *sys.argv[2:])
    algo.open()
    algo.run()
    algo.close()
