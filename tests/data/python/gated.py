# Writes "result" to its argument once the row lets it: in run() it says
# "ready" on standard error, waits until the file named by its second word
# exists (the row makes it once it has done what it tests), then opens the
# argument for writing. With a third word "catch" it catches the OSError the
# open may raise, says so, and returns as if all were well.
import os
import sys
import time


class Algo:
    def __init__(self, ctx, out, gate, how="plain"):
        self.out, self.gate, self.how = out, gate, how

    def open(self):
        pass

    def run(self):
        print("ready", file=sys.stderr, flush=True)
        while not os.path.exists(self.gate):
            time.sleep(0.01)
        try:
            with open(self.out, "w") as f:
                f.write("result\n")
        except OSError as e:
            if self.how != "catch":
                raise
            print("caught", e, file=sys.stderr)

    def close(self):
        pass
