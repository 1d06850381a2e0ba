# What a script sees of the processes its shells leave behind, which the
# driver (their subreaper) reaps as init would. Algo(ctx, SIDE, MODE, ...),
# its notes into folder SIDE:
#   jobs N PACE   N background jobs of its shells, `sh -c "sleep 0.05 &
#                 exit 0"`, each started PACE ms after the one before, then
#                 half a second's wait: "jobs" noted with how many ran, and
#                 "end" with how many of the process's children are zombies
#                 then
import os
import subprocess
import time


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
    for i in range(int(n)):
        subprocess.run(["sh", "-c", "sleep 0.05 & exit 0"], check=True)
        time.sleep(int(pace) / 1000)
    note(side, "jobs", "%s\n" % n)
    time.sleep(0.5)
    note(side, "end", "%d\n" % zombies())


class Algo:
    def __init__(self, ctx, side, mode, *words):
        self.side, self.mode, self.words = side, mode, words

    def open(self):
        pass

    def run(self):
        jobs(self.side, *self.words)

    def close(self):
        pass

