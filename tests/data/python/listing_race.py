# A script that lists its output folder from a second thread while its main
# thread writes its arguments there, as a progress monitor might:
# Algo(ctx, MODE, ARGS...), MODE listdir or scandir. The lister reports each
# name of the form .qvtmp-* it ever saw (plain Python writing in place sees
# none) and whether it listed at all while the writes went on.
#
# MODE gated: each argument lies in a folder of its own holding many files
# and none of the run's; round K lists the K-th argument's folder with
# os.scandir, by name (odd K) or by descriptor (even K), and a second thread
# writes that argument once the listing has begun: before its first entry
# is read (K = 1, 2 modulo 4) or once half of them are (K = 3, 0 modulo 4).
# The iterator reads the folder as it goes, so the earlier file the run
# keeps beside the argument would be among the entries read after. Each
# round prints "round K FORM HALF seen NAMES" on standard error, NAMES the
# .qvkeep-* and .qvtmp-* names it read ("-" for none).
import os
import sys
import threading


class Algo:
    def __init__(self, ctx, mode, *args):
        self.mode, self.args = mode, args

    def open(self):
        pass

    def run(self):
        if self.mode == "gated":
            return self.gated()
        folder = os.path.dirname(self.args[0]) or "."
        started, done = threading.Event(), threading.Event()
        seen, during = set(), [0]

        def names():
            if self.mode == "listdir":
                return os.listdir(folder)
            with os.scandir(folder) as it:
                return [e.name for e in it]

        def lister():
            while True:
                last = done.is_set()
                seen.update(n for n in names() if n.startswith(".qvtmp-"))
                started.set()
                if last:
                    return
                during[0] += 1

        t = threading.Thread(target=lister)
        t.start()
        started.wait()
        for a in self.args:
            with open(a, "w") as f:
                f.write("written %s\n" % a)
        done.set()
        t.join()
        print("listed", "yes" if during[0] > 1 else "no", file=sys.stderr)
        print("seen", " ".join(sorted(seen)) or "-", file=sys.stderr)

    def gated(self):
        for k, arg in enumerate(self.args, 1):
            folder = os.path.dirname(arg)
            by_fd, half = k % 2 == 0, k % 4 in (3, 0)
            stop = len(os.listdir(folder)) // 2 if half else 0
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY) if by_fd else None
            it = os.scandir(folder if fd is None else fd)
            names = []
            try:
                while len(names) < stop:
                    names.append(next(it).name)
                writer = threading.Thread(target=write_one, args=(arg,))
                writer.start()
                writer.join()
                names.extend(e.name for e in it)
            finally:
                it.close()
                if fd is not None:
                    os.close(fd)
            seen = sorted(n for n in names if n.startswith((".qvkeep-", ".qvtmp-")))
            print("round", k, "fd" if by_fd else "name", "half" if half else "first", "seen",
                  " ".join(seen) or "-", file=sys.stderr)

    def close(self):
        pass


def write_one(arg):
    with open(arg, "w") as f:
        f.write("written %s\n" % arg)
