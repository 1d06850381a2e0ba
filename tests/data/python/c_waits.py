# Children a C library starts and waits for itself, through ctypes: the
# driver (the subreaper of every process under it) must leave each to that
# library's wait however late it comes. Algo(ctx, SIDE, CASE...) notes each
# case's answers, a line each, into SIDE/waits; the plain interpreter runs
# the same by waits(SIDE, CASE...) for the comparison (the driver runs a
# script as __main__):
#   late    a C fork() whose child _exit(3)s, a C posix_spawn() of a shell
#           that exits 3 and a popen("exit 3"), all three started at once,
#           then 20 background jobs of a shell that exit meanwhile (orphans
#           the driver reaps, as it reaps none of the first three); a
#           second on, waitpid() of the first two and pclose() of the
#           third, each as C calls them (again with the pids, then)
#   system  system("exit 3") five times
import ctypes
import os
import subprocess
import time

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.popen.restype = ctypes.c_void_p
LIBC.popen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
LIBC.pclose.argtypes = [ctypes.c_void_p]


def note(side, name, text):
    path = os.path.join(side, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def errno_name():
    e = ctypes.get_errno()
    return os.strerror(e) if e else "no errno"


def status_text(rc, status):
    # What a C caller makes of a wait's answer.
    if rc < 0:
        return "-1 (%s)" % errno_name()
    return "exit %d" % os.waitstatus_to_exitcode(status)


def c_fork():
    # Kept on the interpreter lock (PyDLL): the child only calls _exit.
    pid = ctypes.PyDLL(None).fork()
    if pid == 0:
        LIBC._exit(3)
    return pid


def c_spawn():
    pid = ctypes.c_int(0)
    words = [b"sh", b"-c", b"exit 3"]
    argv = (ctypes.c_char_p * (len(words) + 1))(*words, None)
    env = (ctypes.c_char_p * 1)(None)
    rc = LIBC.posix_spawn(ctypes.byref(pid), b"/bin/sh", None, None, argv, env)
    if rc != 0:
        raise OSError(rc, "posix_spawn")
    return pid.value


def c_waitpid(pid):
    status = ctypes.c_int(0)
    ctypes.set_errno(0)
    rc = LIBC.waitpid(pid, ctypes.byref(status), 0)
    return rc, status.value


def case(name):
    if name == "late":
        forked, spawned = c_fork(), c_spawn()
        stream = LIBC.popen(b"exit 3", b"r")
        if not stream:
            raise OSError(ctypes.get_errno(), "popen")
        subprocess.run(["sh", "-c", "i=0; while [ $i -lt 20 ]; do sleep 0.05 & i=$((i + 1)); done; exit 0"],
                       check=True)
        time.sleep(1)
        lines = []
        for label, pid in (("fork", forked), ("posix_spawn", spawned)):
            rc, status = c_waitpid(pid)
            again = c_waitpid(pid)[0]
            lines.append("%s then waitpid a second on: %s, pid %s; again: %s" % (
                label, status_text(rc, status), rc == pid, "-1 (%s)" % errno_name() if again < 0 else again))
        ctypes.set_errno(0)
        rc = LIBC.pclose(stream)
        lines.append("popen then pclose a second on: %s" % status_text(rc, rc))
        return lines
    if name == "system":
        lines = []
        for i in range(5):
            ctypes.set_errno(0)
            rc = LIBC.system(b"exit 3")
            lines.append("system %d: %s" % (i, status_text(rc, rc)))
        return lines
    raise ValueError("no case " + name)


def waits(side, *names):
    lines = []
    for name in names:
        lines += case(name)
    note(side, "waits", "".join(line + "\n" for line in lines))


class Algo:
    def __init__(self, ctx, side, *names):
        self.side, self.names = side, names

    def open(self):
        pass

    def run(self):
        waits(self.side, *self.names)

    def close(self):
        pass
