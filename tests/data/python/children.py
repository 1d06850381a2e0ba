# Starts a program that writes "late.txt" in the folder it is given three
# seconds later, records its pid there (child.pid, whole once it shows),
# then fails, waits to be stopped, or returns: a run whose children must end
# with it, or outlive it. Words: HOW THEN FOLDER.
#   HOW   popen: subprocess.Popen; session: the same with
#         start_new_session=True, a grandchild in its group (grand.pid);
#         spawn: os.posix_spawn; system: os.system (its shell writes
#         child.pid itself, and the call waits for it)
#   THEN  fail: raise; wait: run for up to a minute (a run to stop);
#         return: end well
import os
import subprocess
import sys
import time

LATE = "sleep 3; echo late > late.txt"


def note(path, pid):
    with open(path + ".tmp", "w") as f:
        f.write("%d\n" % pid)
    os.rename(path + ".tmp", path)


def wait_for(path):
    end = time.time() + 60
    while not os.path.exists(path) and time.time() < end:
        time.sleep(0.01)


class Algo:
    def __init__(self, ctx, how, then, folder):
        self.how, self.then, self.folder = how, then, folder

    def open(self):
        pass

    def run(self):
        pid_file = os.path.join(self.folder, "child.pid")
        if self.how == "popen":
            child = subprocess.Popen(["sh", "-c", LATE], cwd=self.folder)
            note(pid_file, child.pid)
        elif self.how == "session":
            grand = "sleep 60 & echo $! > grand.pid.tmp && mv grand.pid.tmp grand.pid; "
            child = subprocess.Popen(["sh", "-c", grand + LATE + "; wait"], cwd=self.folder,
                                     start_new_session=True)
            note(pid_file, child.pid)
            wait_for(os.path.join(self.folder, "grand.pid"))
        elif self.how == "spawn":
            pid = os.posix_spawn("/bin/sh", ["sh", "-c", "cd \"$0\" && " + LATE, self.folder], os.environ)
            note(pid_file, pid)
        elif self.how == "system":
            os.system("cd '%s' && echo $$ > child.pid.tmp && mv child.pid.tmp child.pid; %s" % (self.folder, LATE))
        if self.then == "fail":
            raise ValueError("the script fails with its child running")
        if self.then == "wait":
            end = time.time() + 60
            while time.time() < end:
                time.sleep(0.01)

    def close(self):
        pass
