# Writes a file the run made for it (Context.tempfile), opened by its name,
# then runs for up to a minute: a run to stop with a signal, whose removal
# of that file must last.
import time


class Algo:
    def __init__(self, ctx):
        self.ctx = ctx

    def open(self):
        pass

    def run(self):
        part = self.ctx.tempfile("part.txt", 4)
        with open(part, "w") as f:
            f.write("part\n")
        end = time.time() + 60
        while time.time() < end:
            time.sleep(0.01)

    def close(self):
        pass
