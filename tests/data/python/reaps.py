# For each way a script waits for its child named by its words after the
# first, starts one and writes a line "WAY RUNNING REAPED" to its first
# word: how many pidfds the driver holds while the child runs and once the
# wait has returned (for os.waitid-WNOWAIT, once that wait has returned and
# once os.waitpid has reaped the child). The run enters each child it starts
# with a pidfd and lets it go when the script reaps it.
import asyncio
import os
import subprocess
import threading


def pidfds():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink("/proc/self/fd/" + fd) == "anon_inode:[pidfd]"
        except OSError:
            pass
    return n


def child():
    # Runs until its standard input closes.
    return subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)


class Algo:
    def __init__(self, ctx, out, *ways):
        self.out, self.ways = out, ways

    def open(self):
        pass

    def run(self):
        lines = []
        for way in self.ways:
            if way == "os.waitid-WNOWAIT":
                # WNOWAIT leaves the child to reap: still the run's until then.
                p = child()
                p.stdin.close()
                os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
                waited = pidfds()
                os.waitpid(p.pid, 0)
                lines.append("%s %d %d" % (way, waited, pidfds()))
                continue
            if way == "asyncio":
                async def spawned():
                    proc = await asyncio.create_subprocess_exec("cat", stdin=asyncio.subprocess.PIPE,
                                                                stdout=asyncio.subprocess.DEVNULL)
                    running = pidfds()
                    proc.stdin.close()
                    await proc.wait()
                    return running
                running = asyncio.run(spawned())
                # The child watcher's thread may still be on its way out: an
                # interpreter is ended only once its threads are.
                for t in threading.enumerate():
                    if t.name.startswith("waitpid-"):
                        t.join()
            elif way == "os.popen":
                f = os.popen("cat >/dev/null", "w")
                running = pidfds()
                f.close()
            elif way == "os.system":
                # The shell counts the driver's pidfds while os.system waits
                # for it, once the driver has entered it: the shell may get
                # there first, as the driver enters a child just after it
                # started (still before any end of the run can miss it).
                os.system("for i in $(seq 1000); do"
                          " n=$(ls -l /proc/$PPID/fd | grep -c 'anon_inode:\\[pidfd\\]');"
                          " [ \"$n\" -ge 1 ] && break; sleep 0.01; done; echo $n > system.count")
                with open("system.count") as f:
                    running = int(f.read())
            else:
                p = child()
                running = pidfds()
                p.stdin.close()
                if way == "wait":
                    p.wait()
                elif way == "poll":
                    while p.poll() is None:
                        pass
                elif way == "os.waitpid":
                    os.waitpid(p.pid, 0)
                elif way == "os.wait":
                    os.wait()
                elif way == "os.wait3":
                    os.wait3(0)
                elif way == "os.wait4":
                    os.wait4(p.pid, 0)
                elif way == "os.waitid":
                    os.waitid(os.P_PID, p.pid, os.WEXITED)
            lines.append("%s %d %d" % (way, running, pidfds()))
        with open(self.out, "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def close(self):
        pass
