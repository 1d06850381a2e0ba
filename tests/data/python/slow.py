# Runs for up to a minute after leaving a marker file "started" in the
# folder it is given: a run to stop with a signal while the interpreter is
# busy.
import os
import time


class Algo:
    def __init__(self, ctx, folder):
        self.marker = os.path.join(folder, "started")

    def open(self):
        pass

    def run(self):
        # Not one of its arguments: a file a script opens under one of them
        # to write is an output, staged until the run succeeds, and the
        # marker must show at once.
        with open(self.marker, "a") as f:
            f.write("running\n")
        end = time.time() + 60
        while time.time() < end:
            time.sleep(0.01)

    def close(self):
        pass
