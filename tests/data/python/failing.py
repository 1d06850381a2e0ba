# Hooks that fail on demand: "raise" raises, "exit" raises SystemExit, and
# "toplevel" ends the script at load time.
import sys


class Algo:
    def __init__(self, ctx, how):
        self.how = how
        if how == "init":
            raise ValueError("cannot start")

    def open(self):
        if self.how == "raise":
            raise ValueError("open failed")
        if self.how == "exit":
            sys.exit(5)

    def run(self):
        pass

    def close(self):
        pass
