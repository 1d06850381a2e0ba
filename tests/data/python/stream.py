# Prints at each life point, and writes two lines to its output argument
# in run() or close(): with standard output one of the run's outputs, the
# prints go to standard error, whoever writes it.
import os
import sys

# Nothing is written beside the scripts.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(__file__))
from arg_files import Engine  # noqa: E402 (an engine that does nothing)

print("print at module level")


class Algo:
    def __init__(self, ctx, out):
        self.out = out
        print("print in __init__")

    def open(self):
        sys.stdout.write("sys.stdout in open\n")

    def engine(self, ctx):
        # One write: the engines are made in several threads at once, and
        # print() writes its text and its line end apart, so another
        # thread's line may come between them.
        sys.stdout.write("print in engine\n")
        return Engine()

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
