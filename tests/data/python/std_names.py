# Writes the driver's standard error or output by names that are none of its
# arguments, in close(), beside the other algorithms of the run: the words
# come in pairs, a call and a spelling. Each call writes one line, "CALL
# SPELLING name=NAME", through the file it opened (NAME the name that file
# reports), closes it, and then reports on standard error "CALL SPELLING
# closed" (descriptor 2 still open) or "CALL SPELLING OSError MESSAGE"; a
# run started without a standard error (/dev/null there) gets the reports on
# standard output.
#   calls:     open-w open-a open-r+   open()
#              io-w io-a io-r+         io.open()
#              fileio-w fileio-r+      io.FileIO()
#              os-trunc                os.open(O_WRONLY | O_CREAT | O_TRUNC)
#   spellings: dev-stderr  /dev/stderr        dev-fd      /dev/fd/2
#              proc-self   /proc/self/fd/2    thread-self /proc/thread-self/fd/2
#              proc-pid    /proc/PID/fd/2     dev-stdout  /dev/stdout
#              fd-1        /dev/fd/1
import io
import os
import sys

SPELLINGS = {
    "dev-stderr": lambda: "/dev/stderr",
    "dev-fd": lambda: "/dev/fd/2",
    "proc-self": lambda: "/proc/self/fd/2",
    "thread-self": lambda: "/proc/thread-self/fd/2",
    "proc-pid": lambda: "/proc/%d/fd/2" % os.getpid(),
    "dev-stdout": lambda: "/dev/stdout",
    "fd-1": lambda: "/dev/fd/1",
}


def text_open(fn, mode):
    def write(p, line):
        with fn(p, mode) as f:
            f.write("%s name=%s\n" % (line, f.name))
    return write


def fileio(mode):
    def write(p, line):
        with io.FileIO(p, mode) as f:
            f.write(("%s name=%s\n" % (line, f.name)).encode())
    return write


def os_trunc(p, line):
    fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        os.write(fd, ("%s name=%s\n" % (line, p)).encode())
    finally:
        os.close(fd)


CALLS = {"os-trunc": os_trunc}
for m in ("w", "a", "r+"):
    CALLS["open-" + m] = text_open(open, m)
    CALLS["io-" + m] = text_open(io.open, m)
for m in ("w", "r+"):
    CALLS["fileio-" + m] = fileio(m)


def report(*words):
    # Started with descriptor 2 closed, the driver's sys.stderr writes to
    # /dev/null, put at that number for the run.
    try:
        closed = os.path.samestat(os.fstat(sys.stderr.fileno()), os.stat(os.devnull))
    except (AttributeError, OSError, ValueError):
        closed = False
    print(*words, file=sys.stdout if closed else sys.stderr, flush=True)


class Engine:
    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, *words):
        self.calls = list(zip(words[::2], words[1::2]))

    def open(self):
        pass

    def engine(self, ctx):
        return Engine()

    def accumulate(self, result):
        pass

    def close(self):
        for call, spelling in self.calls:
            line = "%s %s" % (call, spelling)
            try:
                CALLS[call](SPELLINGS[spelling](), line)
                os.fstat(2)
                report(line, "closed")
            except OSError as e:
                report(line, "OSError", e)
