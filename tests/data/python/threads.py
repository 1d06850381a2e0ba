# Leaves a thread running when its segment ends, then writes "done" to its
# argument in close(). The second word says which thread, each one alive for
# certain when close() returns:
#   sleep     a daemon thread sleeping 300 s
#   loop      a daemon thread looping on time.sleep(0.001)
#   pool      a multiprocessing ThreadPool kept referenced and not closed,
#             one of its workers waiting on an event nobody sets
#   asyncio   asyncio.run() returning while its subprocess still runs: the
#             subprocess waits for the file named by the third word, so
#             asyncio's thread waiting for it lives until the row makes it
#   late      a daemon thread calling the hooks until they refuse it (once
#             the segment has ended): it opens its working folder with
#             os.open until refused, then tries to append to the argument,
#             and says on standard error what each call raised
#   join      a non-daemon thread that ends only once a "late" thread of
#             another segment has said what it got, read back from standard
#             error: the segment's end joins it, as Python's exit does
#   init      a daemon thread as "loop", started in __init__, which then
#             raises: the script fails to load
import asyncio
import os
import sys
import threading
import time
from multiprocessing.pool import ThreadPool

# The subprocess asyncio started, kept so that its transport is never
# collected (which would kill the process, and end asyncio's thread).
PROCESS = None


class Engine:
    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        return None


def loop():
    while True:
        time.sleep(0.001)


def wait_forever(taken):
    taken.set()
    threading.Event().wait()


def late(out):
    while True:
        # os.open goes through the hooks; os.stat does not, and is never refused.
        try:
            os.close(os.open(".", os.O_RDONLY))
        except OSError as e:
            print("late os.open OSError", e, file=sys.stderr, flush=True)
            break
        time.sleep(0.001)
    try:
        with open(out, "a") as f:
            f.write("late\n")
        print("late open wrote", file=sys.stderr, flush=True)
    except OSError as e:
        print("late open OSError", e, file=sys.stderr, flush=True)


def join():
    while True:
        with open("/proc/self/fd/2") as f:
            if "late open " in f.read():
                break
        time.sleep(0.01)


async def start(gate):
    global PROCESS
    PROCESS = await asyncio.create_subprocess_exec("sh", "-c", 'until [ -e "$1" ]; do sleep 0.01; done', "sh", gate)


class Algo:
    def __init__(self, ctx, out, how, *rest):
        self.out, self.how, self.rest = out, how, rest
        if how == "init":
            threading.Thread(target=loop, daemon=True).start()
            raise ValueError("after starting a thread")

    def open(self):
        pass

    def engine(self, ctx):
        return Engine()

    def accumulate(self, result):
        pass

    def run(self):
        pass

    def close(self):
        how = self.how
        if how == "sleep":
            threading.Thread(target=time.sleep, args=(300,), daemon=True).start()
        elif how == "loop":
            threading.Thread(target=loop, daemon=True).start()
        elif how == "pool":
            self.pool = ThreadPool(4)
            assert self.pool.map(len, ["a", "bb"]) == [1, 2]
            # Taken by a worker before close() returns: the pool's own end
            # at exit would drop a task still queued.
            taken = threading.Event()
            self.pool.apply_async(wait_forever, (taken,))
            taken.wait()
        elif how == "asyncio":
            asyncio.run(start(self.rest[0]))
        elif how == "late":
            threading.Thread(target=late, args=(self.out,), daemon=True).start()
        elif how == "join":
            threading.Thread(target=join).start()
        with open(self.out, "w") as f:
            f.write("done\n")
