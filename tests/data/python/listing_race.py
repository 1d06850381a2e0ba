# A script that lists its output folder from a second thread while its main
# thread writes its arguments there, as a progress monitor might:
# Algo(ctx, MODE, ARGS...), MODE listdir or scandir. The lister reports each
# name of the form .qvtmp-* it ever saw (plain Python writing in place sees
# none) and whether it listed at all while the writes went on.
import os
import sys
import threading


class Algo:
    def __init__(self, ctx, mode, *args):
        self.mode, self.args = mode, args

    def open(self):
        pass

    def run(self):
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

    def close(self):
        pass
