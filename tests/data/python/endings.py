# Writes its arguments, then does what each word says before the run ends,
# in open(): Algo(ctx, END, OP [ARG...]...), END "fail" (close() raises)
# or "well". The notes go to the folder named by $QV_SIDE, never to an
# argument, so they show at once and stay.
#   w ARG, a ARG       open(ARG, "w") / "a", a line written
#   ab ARG             open(ARG, "ab").close(): the claim a program's or a
#                      C library's later writes of ARG need
#   index ARG          a thread of the script's own builds an index of
#                      sqlite3 database ARG (one long call that lets the
#                      interpreter lock go); it notes "ready" (the pid)
#                      just before the call and "indexed" after it
#   stubborn           a child that ignores SIGTERM; its pid noted as
#                      "stubborn"
#   jobs N             N background jobs a shell leaves and that exit at
#                      once (sh -c 'true & exit 0' each)
#   sleepers N         N children of the script's own sleeping a minute
#                      (os.posix_spawn), their pids noted as "sleepers"
#   writer ARG         a shell's background job appending to ARG in a
#                      tight loop (its shell exits at once), started once
#                      its first line shows; its pid noted as "writer"
#   deaf               a thread of the script's own that blocks the signal
#                      a crash stops threads with (SIGRTMIN+4), then
#                      waits; its native id noted as "deaf"
#   faults N           N threads of the script's own fault in C at once
#                      (ctypes.memset(0, 0, 1), which lets go of the
#                      interpreter lock)
#   big ARG            a megabyte appended to ARG, a kilobyte a write
#   burn FILE          FILE's Python run here (a thread it starts, say)
#   segv               a fault in C (ctypes.string_at(0))
#   ready              the pid noted as "ready", then a minute's wait
#   wait NAME          waits (a minute at most) for the note NAME
import ctypes
import os
import signal
import sqlite3
import subprocess
import threading
import time

SIDE = os.environ.get("QV_SIDE", ".")


def note(name, text):
    path = os.path.join(SIDE, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def wait_for(name):
    end = time.time() + 60
    while not os.path.exists(os.path.join(SIDE, name)) and time.time() < end:
        time.sleep(0.01)


class Algo:
    def __init__(self, ctx, end, *words):
        self.end, self.words = end, list(words)
        self.kept = []

    def open(self):
        words = self.words
        while words:
            op = getattr(self, "do_" + words.pop(0))
            n = op.__code__.co_argcount - 1
            op(*words[:n])
            del words[:n]

    def run(self):
        pass

    def close(self):
        if self.end == "fail":
            raise RuntimeError("failing at the end, on purpose")

    def do_w(self, arg):
        with open(arg, "w") as f:
            f.write("written by the script\n")

    def do_a(self, arg):
        with open(arg, "a") as f:
            f.write("appended by the script\n")

    def do_ab(self, arg):
        open(arg, "ab").close()

    def do_index(self, arg):
        def build():
            con = sqlite3.connect(arg)
            # A small cache: the call writes pages of the file as it goes.
            con.execute("pragma cache_size = 1")
            note("ready", "%d\n" % os.getpid())
            con.execute("create index byv on t(upper(v) || lower(v) || substr(v, 5))")
            con.commit()
            note("indexed", "yes\n")

        threading.Thread(target=build, daemon=True).start()

    def do_stubborn(self):
        child = subprocess.Popen(["sh", "-c", "trap '' TERM; while :; do sleep 1; done"])
        note("stubborn", "%d\n" % child.pid)
        self.kept.append(child)

    def do_jobs(self, n):
        for _ in range(int(n)):
            subprocess.run(["sh", "-c", "true & exit 0"], check=True)

    def do_sleepers(self, n):
        pids = [os.posix_spawn("/bin/sleep", ["sleep", "60"], os.environ) for _ in range(int(n))]
        note("sleepers", " ".join(str(p) for p in pids) + "\n")

    def do_writer(self, arg):
        out = subprocess.run(["sh", "-c", '(while :; do echo w >>"$1"; done) >/dev/null 2>&1 & echo $!', "sh", arg],
                             check=True, capture_output=True, text=True)
        end = time.time() + 10
        while time.time() < end:
            with open(arg) as f:
                if "w\n" in f.read():
                    break
            time.sleep(0.001)
        note("writer", out.stdout)

    def do_deaf(self):
        started = threading.Event()

        def deaf():
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGRTMIN + 4])
            note("deaf", "%d\n" % threading.get_native_id())
            started.set()
            while True:
                time.sleep(1)

        threading.Thread(target=deaf, daemon=True).start()
        started.wait(10)

    def do_faults(self, n):
        barrier = threading.Barrier(int(n))

        def fault():
            barrier.wait()
            ctypes.memset(0, 0, 1)

        threads = [threading.Thread(target=fault) for _ in range(int(n))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def do_big(self, arg):
        with open(arg, "a") as f:
            for _ in range(1024):
                f.write("x" * 1023 + "\n")

    def do_burn(self, path):
        with open(path) as f:
            exec(f.read(), {})

    def do_segv(self):
        ctypes.string_at(0)

    def do_ready(self):
        note("ready", "%d\n" % os.getpid())
        time.sleep(60)

    def do_wait(self, name):
        wait_for(name)
