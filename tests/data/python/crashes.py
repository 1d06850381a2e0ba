# Writes its arguments, then ends by a crash signal, or waits for one from
# outside: Algo(ctx, OP [ARG...]...), each OP in turn in open() (on the main
# thread without a traversal, on a task of the thread pool in one), with its
# arguments as words of their own (so the run knows them as names). The
# notes go to the folder named by $QV_SIDE, never to an argument.
#   w ARG, a ARG      open(ARG, "w") / "a", a line written
#   thread            a daemon thread of the script's own, waiting; its
#                     native id noted as "thread" (before the next op)
#   children          a child (sleep 30) and a process a shell left in the
#                     background (sleep 30); both pids noted as "children"
#   kill NAME         os.kill(os.getpid(), NAME) (SIGSEGV, SIGABRT, ...)
#   abort             the C library's abort() through ctypes
#   cfork             a child forked through C (no Python fork hooks) that
#                     faults (ctypes.string_at(0)); waited for, its status
#                     as os.waitstatus_to_exitcode gives it noted as "cfork"
#   recurse LIB       LIB's recurse(0) through ctypes (a C function that
#                     calls itself without end)
#   deeprepr          repr of a list nested a million deep, the recursion
#                     limit raised past it (a recursion in C)
#   stack SIZE        threading.stack_size(SIZE) for the threads after it
#   inthread OP [ARG...]
#                     OP on a threading.Thread of the script's own, joined
#   inpool OP [ARG...]
#                     OP on a worker of a ThreadPoolExecutor, waited for
#   inraw OP [ARG...] OP on a thread _thread.start_new_thread started,
#                     waited for
#   pool              the ops after it run in the first window of a
#                     traversal a worker of the pool has (not the main
#                     thread), not in open()
#   mark NAME         NAME noted ("reached"): shows the script went on
#   ready             "PID TID" noted as "ready" (the process, and the
#                     thread running the op), then a minute's wait
import _thread
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

SIDE = os.environ.get("QV_SIDE", ".")


def note(name, text):
    path = os.path.join(SIDE, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def write(path, text, mode="w"):
    with open(path, mode) as f:
        f.write(text)


class Engine:
    def __init__(self, algo):
        self.algo = algo

    def start(self):
        pass

    def step(self, begin, end):
        # The ops held back run in the first window a worker of the pool
        # has; never on the main thread, which runs shards too while it
        # waits for them.
        if self.algo.held and threading.get_native_id() != os.getpid():
            words, self.algo.held = self.algo.held, []
            self.algo.steps(words)

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, *words):
        self.words = list(words)
        self.held = []

    def open(self):
        self.steps(self.words)

    def steps(self, words):
        while words:
            name = words.pop(0)
            if name == "pool":
                self.held = words[:]
                del words[:]
                return
            if name == "inthread":
                op, args = self.op(words.pop(0), words)
                t = threading.Thread(target=op, args=args)
                t.start()
                t.join()
                continue
            if name == "inpool":
                op, args = self.op(words.pop(0), words)
                with ThreadPoolExecutor(1) as pool:
                    pool.submit(op, *args).result()
                continue
            if name == "inraw":
                op, args = self.op(words.pop(0), words)
                done = threading.Event()

                def then_done(*args):
                    try:
                        op(*args)
                    finally:
                        done.set()

                _thread.start_new_thread(then_done, tuple(args))
                done.wait(60)
                continue
            op, args = self.op(name, words)
            op(*args)

    def op(self, name, words):
        # The op and its arguments, taken from the front of words.
        op = getattr(self, "do_" + name)
        n = op.__code__.co_argcount - 1
        args = words[:n]
        del words[:n]
        return op, args

    def run(self):
        pass

    def engine(self, ctx):
        return Engine(self)

    def accumulate(self, result):
        pass

    def close(self):
        pass

    def do_w(self, arg):
        write(arg, "written by the script\n")

    def do_a(self, arg):
        write(arg, "appended by the script\n", "a")

    def do_thread(self):
        started = threading.Event()

        def wait():
            note("thread", "%d\n" % threading.get_native_id())
            started.set()
            time.sleep(60)

        threading.Thread(target=wait, daemon=True).start()
        started.wait(10)

    def do_children(self):
        child = subprocess.Popen(["sleep", "30"])
        left = subprocess.run(["sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
        note("children", "%d %s\n" % (child.pid, left))

    def do_kill(self, name):
        os.kill(os.getpid(), getattr(signal, name))

    def do_abort(self):
        ctypes.CDLL(None).abort()

    def do_cfork(self):
        libc = ctypes.CDLL(None, use_errno=True)
        pid = libc.fork()
        if pid == 0:
            ctypes.string_at(0)
            libc._exit(0)
        note("cfork", "%d\n" % os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

    def do_recurse(self, lib):
        ctypes.CDLL(lib).recurse(0)

    def do_deeprepr(self):
        sys.setrecursionlimit(10**6 + 100)
        nested = []
        for _ in range(10**6):
            nested = [nested]
        repr(nested)

    def do_stack(self, size):
        threading.stack_size(int(size))

    def do_mark(self, name):
        note(name, "reached\n")

    def do_ready(self):
        note("ready", "%d %d\n" % (os.getpid(), threading.get_native_id()))
        time.sleep(60)
