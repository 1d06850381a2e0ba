# Reaches standard output by a descriptor name other than its argument's:
# the first word is "ok" or "fail" (run() raises after the calls), the
# second the script's argument, never opened by its own name; then a call
# and a spelling of descriptor 1 in pairs. Each call's outcome goes to
# standard error as "CALL SPELLING RESULT" (or "... OSError MESSAGE").
#   dev-stdout   /dev/stdout          dev-slashes  /dev//stdout
#   dev-fd       /dev/fd/1            dev-dot-fd   /dev/./fd/1
#   proc-self    /proc/self/fd/1      thread-self  /proc/thread-self/fd/1
#   proc-pid     /proc/PID/fd/1       proc-task    /proc/PID/task/TID/fd/1
#   relative     /dev/stdout from the working folder, as "../../dev/stdout"
#   own          /proc/self/fd/N, N the descriptor of the script's own
#                open(argument, "a"), held open meanwhile
import os
import sys
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(__file__))
from stream_calls import CALLS  # noqa: E402

SPELLINGS = {
    "dev-stdout": lambda: "/dev/stdout",
    "dev-slashes": lambda: "/dev//stdout",
    "dev-fd": lambda: "/dev/fd/1",
    "dev-dot-fd": lambda: "/dev/./fd/1",
    "proc-self": lambda: "/proc/self/fd/1",
    "thread-self": lambda: "/proc/thread-self/fd/1",
    "proc-pid": lambda: "/proc/%d/fd/1" % os.getpid(),
    "proc-task": lambda: "/proc/%d/task/%d/fd/1" % (os.getpid(), threading.get_native_id()),
    "relative": lambda: os.path.relpath("/dev/stdout"),
}


def write_w(p, line):
    with open(p, "w") as f:
        f.write(line + "\n")


def os_open_trunc(p, line):
    fd = os.open(p, os.O_WRONLY | os.O_TRUNC | os.O_CREAT)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


OWN = {"w": write_w, "os-open": os_open_trunc}


class Algo:
    def __init__(self, ctx, end, arg, *words):
        self.end = end
        self.arg = arg
        self.calls = list(zip(words[::2], words[1::2]))

    def open(self):
        pass

    def call(self, call, spelling):
        if spelling == "own":
            with open(self.arg, "a") as f:
                return self.call_on(call, spelling, "/proc/self/fd/%d" % f.fileno())
        return self.call_on(call, spelling, SPELLINGS[spelling]())

    def call_on(self, call, spelling, p):
        return OWN[call](p, spelling) if call in OWN else CALLS[call](p)

    def run(self):
        for call, spelling in self.calls:
            try:
                print(call, spelling, self.call(call, spelling), file=sys.stderr)
            except OSError as e:
                print(call, spelling, "OSError", e, file=sys.stderr)
        if self.end == "fail":
            raise ValueError("after the calls")

    def close(self):
        pass
