# Prints at each life point, and writes two lines to its output argument
# in run() or close(): with standard output one of the run's outputs, the
# prints go to standard error, whoever writes it.
import sys

print("print at module level")


class Algo:
    def __init__(self, ctx, out):
        self.out = out
        print("print in __init__")

    def open(self):
        sys.stdout.write("sys.stdout in open\n")

    # The script is its own engine, which does nothing.
    def engine(self, ctx):
        print("print in engine")
        return self

    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        return None

    def accumulate(self, result):
        pass

    def write(self):
        with open(self.out, "w") as f:
            f.write("line 1\nline 2\n")

    def run(self):
        print("print in run")
        self.write()
        self.wrote = True

    def close(self):
        if not hasattr(self, "wrote"):
            self.write()
        print("print in close", flush=True)
