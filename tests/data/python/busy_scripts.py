# Scripts busy the ways real ones are when a run ends: each writes its
# arguments first, then computes or sits in C for BUSY seconds, so that an
# ending that waits for the script's code to let go of the interpreter lock
# shows as a run that ends only with the busy work. The C parts are
# tests/e2e/busy_lib.c, built by the row, named by $QV_BUSY_LIB; the notes
# go to the folder named by $QV_SIDE, never to an argument ("ready" once the
# script is busy).
#
# Algo(ctx, SHAPE, END, NAME...): each NAME written first: a ".sqlite"
# database (its table t) claimed as a failed run's line advises, then 100
# rows committed and an update of every row left open, its pages out in the
# log or the hot journal; in the shapes whose C code writes, the others
# opened to append, which the C code does; else rewritten with a line. Then
# the SHAPE, in run():
#   main     a pure-Python loop on the main thread
#   daemon   the same loop on a daemon threading.Thread, the main thread
#            doing END
#   held     a C call that keeps the lock on the main thread
#            (ctypes.PyDLL(None).sleep)
#   returns  a daemon threading.Thread in a C call that let the lock go,
#            appending a byte every 10 ms to the first NAME; the main
#            thread computes for 8 s, and run() returns with it alive
#   cwriter  a thread the C library starts (pthread_create) appending to
#            the first NAME as fast as it can, the main thread doing END
#   ctypes   a daemon threading.Thread in a C call that let the lock go,
#            appending to the first NAME as fast as it can, the main thread
#            doing END
#   cblock   a thread the C library starts ("qvblock") that blocks every
#            signal (pthread_sigmask), its kernel id noted as "tid", the
#            main thread doing END
#   rawblock the same, blocking them by the system call: the C library's
#            own two signals too
#   pyblock  a threading.Thread named "blocker" that blocks every signal in
#            a C call, its kernel id noted as "tid", the main thread doing
#            END
#   stubborn a child that takes SIGTERM without ending (it notes the time
#            it got it as "termed") and two daemon threading.Threads
#            burning processor time in C, the main thread doing END
# END, what ends the run:
#   signal   the row's signal: the main thread, unless the shape keeps it
#            busy, sleeps
#   xcpu     the processor-time limit: as signal, and in the "held" shape
#            a daemon thread burns processor time in C meanwhile
#   raise, exit, _exit
#            the main thread raises RuntimeError, raises SystemExit(3),
#            calls os._exit(3)
#   fault    a fault in C (ctypes.string_at(0)) on the main thread; in the
#            "main" shape on a thread that waits a second first, in the
#            "held" shape on a thread in C a second on
#
# Handler(ctx, SIG, HOW, OUT): a handler of the C library's own for SIG
# (USR1, ALRM, RTMIN+1: the C library's SIGRTMIN + 1), set after start with
# sigaction, then SIG raised by the library (raise), sent by it to its
# process (kill) or by a POSIX timer (timer); OUT says how many the handler
# counted ("handled N"). HOW "sigwait": a thread of the library's that
# blocks SIG takes it by sigwait(), sent to it alone; OUT says "waited 1"
# once it has it ("waited 0": not within 3 s).
import ctypes
import os
import sqlite3
import subprocess
import threading
import time

SIDE = os.environ.get("QV_SIDE", ".")
BUSY = 30


def note(name, text):
    path = os.path.join(SIDE, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def lib():
    return ctypes.CDLL(os.environ["QV_BUSY_LIB"])


def spin(seconds=BUSY):
    end = time.monotonic() + seconds
    x = 0
    for i in range(10**9):
        x += i * i
        if not i & 0xFFFFF and time.monotonic() > end:
            break
    return x


def in_c(c, name, *args):
    # A daemon thread inside the C call: back only once it is there, so the
    # main thread's own call that keeps the lock cannot keep it out.
    before = c.entered()
    threading.Thread(target=getattr(c, name), args=args, daemon=True).start()
    while c.entered() == before:
        time.sleep(0.001)


def wait_file(path, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return
        time.sleep(0.005)


class Algo:
    def __init__(self, ctx, shape, end, *names):
        self.shape, self.end, self.names = shape, end, names

    def open(self):
        pass

    def run(self):
        self.fds = []
        appends = self.shape in ("returns", "cwriter", "ctypes")
        for name in self.names:
            if name.endswith(".sqlite"):
                self.write_db(name)
            elif appends:
                self.fds.append(os.open(name, os.O_WRONLY | os.O_APPEND))
            else:
                with open(name, "w") as f:
                    f.write("written by the run\n")
        getattr(self, "shape_" + self.shape)()

    def close(self):
        pass

    def write_db(self, path):
        open(path, "ab").close()
        self.db = c = sqlite3.connect(path, isolation_level=None)
        c.execute("pragma cache_size=4")
        c.execute("begin")
        c.executemany("insert into t(v) values (?)", [("added by the run %d" % i,) for i in range(100)])
        c.execute("commit")
        c.execute("begin")
        c.execute("update t set v = v || ', changed by the run'")

    def ready(self):
        note("ready", "%d\n" % os.getpid())

    def finish(self):
        if self.end == "raise":
            raise RuntimeError("failing while a thread is busy, on purpose")
        if self.end == "exit":
            raise SystemExit(3)
        if self.end == "_exit":
            os._exit(3)
        if self.end == "fault":
            ctypes.string_at(0)
        time.sleep(BUSY)

    def shape_main(self):
        if self.end == "fault":
            def fault():
                time.sleep(1)
                ctypes.string_at(0)

            threading.Thread(target=fault, daemon=True).start()
        self.ready()
        spin()

    def shape_daemon(self):
        busy = threading.Event()

        def loop():
            busy.set()
            spin()

        threading.Thread(target=loop, daemon=True).start()
        busy.wait()
        # The loop under way, the main thread let go of the lock meanwhile.
        time.sleep(0.3)
        self.ready()
        self.finish()

    def shape_held(self):
        c = lib()
        if self.end == "xcpu":
            in_c(c, "burn", BUSY)
        if self.end == "fault":
            in_c(c, "fault_after", 1000)
        self.ready()
        ctypes.PyDLL(None).sleep(BUSY)

    def shape_returns(self):
        in_c(lib(), "append_every", self.fds[0], 10000, BUSY)
        self.ready()
        spin(8)

    def shape_cwriter(self):
        lib().start_writer(self.fds[0], 0)
        self.grown(self.names[0])
        self.ready()
        self.finish()

    def shape_ctypes(self):
        in_c(lib(), "append_every", self.fds[0], 0, BUSY)
        self.grown(self.names[0])
        self.ready()
        self.finish()

    def grown(self, name):
        # The writer's bytes in the file.
        size = os.path.getsize(name)
        end = time.monotonic() + 10
        while os.path.getsize(name) == size and time.monotonic() < end:
            time.sleep(0.005)

    def shape_cblock(self, raw=0):
        path = os.path.join(SIDE, "tid")
        lib().start_blocker(path.encode(), raw)
        wait_file(path)
        self.ready()
        self.finish()

    def shape_rawblock(self):
        self.shape_cblock(1)

    def shape_pyblock(self):
        path = os.path.join(SIDE, "tid")
        threading.Thread(target=lib().block_here, args=(path.encode(),), name="blocker", daemon=True).start()
        wait_file(path)
        self.ready()
        self.finish()

    def shape_stubborn(self):
        termed = os.path.join(SIDE, "termed")
        self.child = subprocess.Popen(
            ["sh", "-c", "trap 'date +%s.%N >\"$1\"' TERM; while :; do sleep 0.05; done", "sh", termed])
        note("stubborn", "%d\n" % self.child.pid)
        in_c(lib(), "burn", BUSY)
        in_c(lib(), "burn", BUSY)
        self.ready()
        self.finish()


SIGNALS = {"USR1": 10, "ALRM": 14}
HOWS = {"raise": 0, "kill": 1, "timer": 2}


class Handler:
    def __init__(self, ctx, sig, how, out):
        self.sig, self.how, self.out = sig, how, out

    def open(self):
        pass

    def run(self):
        c = lib()
        n = SIGNALS.get(self.sig) or c.rt_min() + int(self.sig.partition("+")[2])
        end = time.monotonic() + 3
        if self.how == "sigwait":
            c.waiter_start(n)
            c.waiter_send()
            while not c.waited() and time.monotonic() < end:
                time.sleep(0.005)
            said = "waited %d\n" % (c.waited() == n)
        else:
            c.handler_install(n)
            c.fire(n, HOWS[self.how])
            while not c.handled() and time.monotonic() < end:
                time.sleep(0.005)
            # A second signal would show as a count of 2.
            time.sleep(0.1)
            said = "handled %d\n" % c.handled()
        with open(self.out, "w") as f:
            f.write(said)

    def close(self):
        pass
