# Hooks that fail on demand: "raise" raises, "exit" raises SystemExit, and
# "toplevel" ends the script at load time; "steps" makes the first step of
# four engines raise together, so their tracebacks are printed at once.
import sys
import threading

_together = threading.Barrier(4, timeout=20)


def _four(text):
    raise ValueError(text)


def _three(text):
    _four(text)


def _two(text):
    _three(text)


def _one(text):
    _two(text)


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        pass

    def step(self, begin, end):
        try:
            _together.wait()
        except threading.BrokenBarrierError:
            pass
        _one("step failed on %s at %d, a message long enough to be written in pieces" %
              (self.ctx.contig[0], begin))

    def stop(self):
        return None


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

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, rows):
        pass

    def close(self):
        pass
