# The script of bench/held_names.sh: 20,000 os calls in run(), on the
# script's arguments and on a file beside each of them (the argument's name
# with ".beside" added: same folder, no argument). Each round gives every
# name, argument first, os.stat, os.path.exists, os.access, an open to read
# and an open to append (which writes a line to an argument, nothing to a
# file beside one); each argument is emptied first, so every run writes the
# same bytes.
import os

CALLS = 20000
PER_NAME = 5


class Algo:
    def __init__(self, ctx, *args):
        self.args = set(args)
        self.names = []
        for a in args:
            self.names += [a, a + ".beside"]

    def open(self):
        pass

    def run(self):
        for a in self.args:
            with open(a, "w"):
                pass
        rounds = CALLS // (PER_NAME * len(self.names))
        for r in range(rounds):
            for n in self.names:
                os.stat(n)
                os.path.exists(n)
                os.access(n, os.R_OK)
                with open(n) as f:
                    f.read(1)
                with open(n, "a") as f:
                    if n in self.args:
                        f.write(f"{r}\n")
        print("calls", rounds * PER_NAME * len(self.names))

    def close(self):
        pass
