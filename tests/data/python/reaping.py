# What a script sees of the processes its shells leave behind, which the
# driver (their subreaper) reaps as init would. Algo(ctx, SIDE, MODE, ...),
# its notes into folder SIDE:
#   jobs N PACE   N background jobs of its shells, `sh -c "sleep 0.05 &
#                 exit 0"`, each started PACE ms after the one before, then
#                 half a second's wait: "jobs" noted with how many ran,
#                 "seconds" with how long they took to start, and "end" with
#                 how many of the process's children are zombies then
#   waits CASE... each CASE's answers, a line each, into SIDE/waits; the
#                 plain interpreter runs the same by waits(SIDE, CASE...)
#                 for the comparison (the driver runs a script as
#                 __main__):
#     run         subprocess.run of a shell that exits 3, and of one that
#                 SIGTERM ends
#     spawn       os.posix_spawn of a shell that exits 4, os.waitpid of it
#     system      os.system of a shell that exits 5
#     none        with none of its own children, once a shell's background
#                 job has exited: every wait for any child, blocking or not
#     own         the same with a child of its own running: those that do
#                 not block, then os.wait() (its child), then os.wait()
#                 with none left
#     group       os.waitpid(0) and os.waitid(P_PGID) of its own process
#                 group, a child of its own in it
#     waitid      os.waitid(P_ALL) of a child of its own that exits 6
#     fork        a fork through C (ctypes) whose child exits 9 at once (or
#                 kills itself with SIGKILL), waited for by its pid (os.waitpid,
#                 os.wait4, os.waitid) once 40 orphans have exited after it,
#                 then again
import ctypes
import os
import signal
import subprocess
import time

UID = os.getuid()


def note(side, name, text):
    path = os.path.join(side, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def zombies():
    n = 0
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % task) as f:
            for pid in f.read().split():
                try:
                    with open("/proc/%s/stat" % pid) as g:
                        n += g.read().rsplit(")", 1)[1].split()[0] == "Z"
                except OSError:
                    pass
    return n


def jobs(side, n, pace):
    start = time.monotonic()
    for i in range(int(n)):
        subprocess.run(["sh", "-c", "sleep 0.05 & exit 0"], check=True)
        time.sleep(int(pace) / 1000)
    note(side, "seconds", "%.3f\n" % (time.monotonic() - start))
    note(side, "jobs", "%s\n" % n)
    time.sleep(0.5)
    note(side, "end", "%d\n" % zombies())


def answer(call, *args):
    try:
        return repr(call(*args))
    except OSError as e:
        return "%s %s" % (type(e).__name__, e.errno)


def orphan_exited():
    # Plain Python's orphan is another process's child; the driver's is
    # its own, a zombie it leaves standing.
    subprocess.run(["sh", "-c", "sleep 0.02 & exit 0"], check=True)
    time.sleep(0.06)


def orphans_behind(child):
    # Once child `child` has exited (a zombie, none having reaped it), 40
    # orphans exit: more than the driver leaves standing stand behind that
    # child, so the driver reaps it, as it reaps the oldest orphans.
    while True:
        with open("/proc/%d/stat" % child) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                break
        time.sleep(0.01)
    # A look of the driver's at the children sees it first.
    time.sleep(0.1)
    subprocess.run(["sh", "-c", "i=0; while [ $i -lt 40 ]; do sleep 0.02 & i=$((i + 1)); done; exit 0"],
                   check=True)
    time.sleep(0.3)


ANY_NOHANG = [
    ("waitpid(-1, WNOHANG)", os.waitpid, -1, os.WNOHANG),
    ("wait3(WNOHANG)", os.wait3, os.WNOHANG),
    ("wait4(-1, WNOHANG)", os.wait4, -1, os.WNOHANG),
    ("waitid(P_ALL, WNOHANG)", os.waitid, os.P_ALL, 0, os.WEXITED | os.WNOHANG),
    ("waitpid(0, WNOHANG)", os.waitpid, 0, os.WNOHANG),
]
ANY_BLOCKING = [
    ("wait()", os.wait),
    ("waitpid(-1, 0)", os.waitpid, -1, 0),
    ("wait3(0)", os.wait3, 0),
    ("wait4(-1, 0)", os.wait4, -1, 0),
    ("waitid(P_ALL)", os.waitid, os.P_ALL, 0, os.WEXITED),
]


def fork_exiting(how):
    pid = ctypes.PyDLL(None).fork()
    if pid == 0:
        if how == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        os._exit(9)
    return pid


def case(name):
    if name == "run":
        a = subprocess.run(["sh", "-c", "exit 3"]).returncode
        b = subprocess.run(["sh", "-c", "kill -TERM $$"]).returncode
        return ["run %d %d" % (a, b)]
    if name == "spawn":
        pid = os.posix_spawn("/bin/sh", ["sh", "-c", "exit 4"], os.environ)
        got = os.waitpid(pid, 0)
        return ["spawn %s %d" % (got[0] == pid, got[1])]
    if name == "system":
        return ["system %d" % os.system("exit 5")]
    if name == "none":
        orphan_exited()
        return ["none %s: %s" % (c[0], answer(*c[1:])) for c in ANY_NOHANG + ANY_BLOCKING]
    if name == "own":
        child = subprocess.Popen(["sleep", "0.3"])
        orphan_exited()
        lines = ["own %s: %s" % (c[0], answer(*c[1:])) for c in ANY_NOHANG]
        got = os.wait()
        lines.append("own wait(): %s %d" % (got[0] == child.pid, got[1]))
        lines.append("own wait() again: %s" % answer(os.wait))
        child.returncode = 0
        return lines
    if name == "group":
        lines = []
        for label, call in (("waitpid(0, 0)", lambda: os.waitpid(0, 0)),
                            ("waitid(P_PGID, 0)", lambda: os.waitid(os.P_PGID, 0, os.WEXITED))):
            child = subprocess.Popen(["sh", "-c", "exit 2"])
            orphan_exited()
            got = call()
            pid = got[0] if isinstance(got, tuple) and not hasattr(got, "si_pid") else got.si_pid
            lines.append("group %s: %s" % (label, pid == child.pid))
            child.returncode = 0
        return lines
    if name == "waitid":
        child = subprocess.Popen(["sh", "-c", "exit 6"])
        got = os.waitid(os.P_ALL, 0, os.WEXITED)
        child.returncode = 6
        return ["waitid %s %d %d %d %s" % (got.si_pid == child.pid, got.si_signo, got.si_status, got.si_code,
                                           got.si_uid == UID)]
    if name == "fork":
        lines = []
        for how, call in (("exit", "waitpid"), ("kill", "waitpid"), ("exit", "wait4"), ("exit", "waitid")):
            pid = fork_exiting(how)
            orphans_behind(pid)
            if call == "waitpid":
                got = os.waitpid(pid, 0)
                text = "%s %d" % (got[0] == pid, got[1])
            elif call == "wait4":
                got = os.wait4(pid, 0)
                text = "%s %d %s" % (got[0] == pid, got[1], type(got[2]).__name__)
            else:
                got = os.waitid(os.P_PID, pid, os.WEXITED)
                text = "%s %d %d %d %s" % (got.si_pid == pid, got.si_signo, got.si_status, got.si_code,
                                           got.si_uid == UID)
            lines.append("fork %s %s: %s, again: %s" % (how, call, text, answer(os.waitpid, pid, 0)))
        return lines
    raise ValueError("no case " + name)


def waits(side, *names):
    lines = []
    for name in names:
        lines += case(name)
    note(side, "waits", "".join(line + "\n" for line in lines))


class Algo:
    def __init__(self, ctx, side, mode, *words):
        self.side, self.mode, self.words = side, mode, words

    def open(self):
        pass

    def run(self):
        (jobs if self.mode == "jobs" else waits)(self.side, *self.words)

    def close(self):
        pass

