# Runs for up to a minute after leaving a marker file: a run to stop with a
# signal while the interpreter is busy.
import time


class Algo:
    def __init__(self, ctx, marker):
        self.marker = marker

    def open(self):
        pass

    def run(self):
        # Appended, not written: a file a script writes under one of its
        # arguments is an output, staged until the run succeeds, and the
        # marker must show at once.
        with open(self.marker, "a") as f:
            f.write("running\n")
        end = time.time() + 60
        while time.time() < end:
            time.sleep(0.01)

    def close(self):
        pass
