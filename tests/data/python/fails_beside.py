# Fails in close() once the file named by its word exists: another
# algorithm's command, running at the same time, makes it, so the run fails
# while that command runs. A minute at most, then it fails anyway.
import os
import time


class Engine:
    def __init__(self, ctx):
        pass

    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, gate):
        self.gate = gate

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, result):
        pass

    def close(self):
        end = time.time() + 60
        while not os.path.exists(self.gate) and time.time() < end:
            time.sleep(0.01)
        raise ValueError("the script fails while another algorithm's command runs")
