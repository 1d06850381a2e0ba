# Makes a thread in one of the script's methods, which the driver calls on
# threads of its own. Words: the argument the thread writes, the method
# (close, step: the first step of any engine, accumulate: the first one),
# and what the thread is:
#   marker  made without daemon=: waits for the file named by the argument
#           and ".closed", which close() writes last, then writes "done" to
#           the argument
#   sleep   made without daemon=: sleeps 1 s, then writes "done" to the
#           argument
#   forever made without daemon=: waits for good; close() writes the
#           driver's pid to that file, last
#   daemon  made with daemon=True: says on standard error whether the thread
#           it makes without daemon= is a daemon, then both wait for good;
#           close() writes "done" to the argument once that line is out
import os
import sys
import threading
import time

MADE = threading.Lock()
SAID = threading.Event()


def write(out):
    with open(out, "w") as f:
        f.write("done\n")


def marker(out):
    while not os.path.exists(out + ".closed"):
        time.sleep(0.01)
    write(out)


def sleep(out):
    time.sleep(1)
    write(out)


def forever(out):
    threading.Event().wait()


def daemon(out):
    child = threading.Thread(target=threading.Event().wait)
    child.start()
    print("child daemon", child.daemon, file=sys.stderr, flush=True)
    SAID.set()
    threading.Event().wait()


class Engine:
    def __init__(self, algo):
        self.algo = algo

    def start(self):
        pass

    def step(self, begin, end):
        self.algo.make("step")

    def stop(self):
        return 1


class Algo:
    def __init__(self, ctx, out, where, what):
        self.out, self.where, self.what = out, where, what
        self.made = False

    def make(self, where):
        if where != self.where:
            return
        with MADE:
            if self.made:
                return
            self.made = True
        print(where, "runs on a daemon:", threading.current_thread().daemon, file=sys.stderr, flush=True)
        if self.what == "daemon":
            threading.Thread(target=daemon, args=(self.out,), daemon=True).start()
        else:
            threading.Thread(target=globals()[self.what], args=(self.out,)).start()

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(self)

    def accumulate(self, result):
        self.make("accumulate")

    def close(self):
        self.make("close")
        if self.what == "daemon":
            SAID.wait()
            write(self.out)
        else:
            with open(self.out + ".closed", "w") as f:
                f.write("%d\n" % os.getpid())
