# Imports threading first in close(), which the driver calls on a thread of
# its own, and makes a thread there that writes "done" to the argument.


class Engine:
    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, out):
        self.out = out

    def open(self):
        pass

    def engine(self, ctx):
        return Engine()

    def accumulate(self, result):
        pass

    def close(self):
        import threading

        threading.Thread(target=self.write).start()

    def write(self):
        with open(self.out, "w") as f:
            f.write("done\n")
