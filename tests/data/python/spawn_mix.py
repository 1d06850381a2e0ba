# Starts programs and writes files from eight threads at once, each thread
# taking in turn os.posix_spawn with os.environ, subprocess.run with
# close_fds=False and without, os.system, and open() to write (a line
# appended to the script's argument, a file of its own rewritten).
# Words: FOLDER OUT THEN
#   FOLDER  where the thread's own files and the marker go
#   OUT     the argument each thread appends its lines to
#   THEN    return: 100 calls in each thread, then end well;
#           stop: calls until the run is stopped (a minute at most), the
#           driver's pid written to FOLDER/started once a thread has made
#           as many as in the other form
import concurrent.futures
import os
import subprocess
import threading
import time

THREADS = 8
CALLS = 100
KINDS = 5


class Algo:
    def __init__(self, ctx, folder, out, then):
        self.folder, self.out, self.then = folder, out, then
        self.begun = threading.Lock()
        self.marked = False

    def open(self):
        pass

    def call(self, thread, n):
        kind = (thread + n) % KINDS
        if kind == 0:
            pid = os.posix_spawn("/bin/true", ["true"], os.environ)
            _, status = os.waitpid(pid, 0)
            assert status == 0, "posix_spawn: status %d" % status
        elif kind == 1:
            subprocess.run(["true"], close_fds=False, check=True)
        elif kind == 2:
            subprocess.run(["true"], check=True)
        elif kind == 3:
            status = os.system("true")
            assert status == 0, "os.system: status %d" % status
        else:
            with open(self.out, "a") as f:
                f.write("%d %d\n" % (thread, n))
            with open(os.path.join(self.folder, "own%d.txt" % thread), "w") as f:
                f.write("%d\n" % n)

    def mark(self):
        with self.begun:
            if self.marked:
                return
            self.marked = True
        started = os.path.join(self.folder, "started")
        with open(started + ".tmp", "w") as f:
            f.write("%d\n" % os.getpid())
        os.rename(started + ".tmp", started)

    def work(self, thread):
        if self.then == "stop":
            end = time.time() + 60
            n = 0
            while time.time() < end:
                self.call(thread, n)
                n += 1
                if n == CALLS:
                    self.mark()
        else:
            for n in range(CALLS):
                self.call(thread, n)

    def run(self):
        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            for done in [pool.submit(self.work, t) for t in range(THREADS)]:
                done.result()

    def close(self):
        pass
