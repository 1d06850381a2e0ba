# Starts a program that writes "late.txt" in the folder it is given three
# seconds later, records its pid there (child.pid, whole once it shows),
# then fails, waits to be stopped, or returns: a run whose children must end
# with it, or outlive it. Words: HOW THEN FOLDER.
#   HOW   popen: subprocess.Popen; session: the same with
#         start_new_session=True, a grandchild in its group (grand.pid);
#         spawn: os.posix_spawn; system: os.system (its shell writes
#         child.pid itself, and the call waits for it)
#   or a shell the script starts, which starts a program of its own
#   (late_program.py, which writes prog.pid and late.txt itself):
#         shell: subprocess.Popen(..., shell=True); ospopen: os.popen;
#         system_thread: os.system in a thread; pipeline: the program
#         first in `PROG | cat`, through shell=True.
#   Those record the driver's pid (driver.pid) and then, once the program
#   runs (and cat too), every process under the driver (tree.pids).
#   THEN  fail: raise; wait: run for up to a minute (a run to stop);
#         return: end well
import os
import shlex
import subprocess
import sys
import threading
import time

LATE = "sleep 3; echo late > late.txt"
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "late_program.py")
# What the script started through os.popen: its object waits for the shell
# when it is closed or collected.
KEEP = []


def note(path, pid):
    with open(path + ".tmp", "w") as f:
        f.write("%d\n" % pid)
    os.rename(path + ".tmp", path)


def wait_for(path):
    end = time.time() + 60
    while not os.path.exists(path) and time.time() < end:
        time.sleep(0.01)


def children_by_parent():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


# The processes under the driver once the program runs, and cat beside it
# in a pipeline (a look every 10 ms, for up to a minute).
def tree(program, members):
    end = time.time() + 60
    while True:
        kids = children_by_parent()
        found, todo = [], [os.getpid()]
        while todo:
            for kid in kids.get(todo.pop(), []):
                found.append(kid)
                todo.append(kid)
        shells = [p for p, k in kids.items() if program in k]
        if (len(found) >= members and shells and len(kids[shells[0]]) >= members - 1) or time.time() > end:
            return found
        time.sleep(0.01)


def shell_program(how, folder):
    prog = "/usr/bin/python3 %s %s" % (shlex.quote(PROGRAM), shlex.quote(folder))
    if how == "shell":
        subprocess.Popen(prog, shell=True)
    elif how == "ospopen":
        KEEP.append(os.popen(prog))
    elif how == "system_thread":
        # A daemon: the run never waits for it, whatever its end.
        threading.Thread(target=os.system, args=(prog,), daemon=True).start()
    elif how == "pipeline":
        subprocess.Popen(prog + " | cat", shell=True, stdout=subprocess.DEVNULL)
    prog_file = os.path.join(folder, "prog.pid")
    wait_for(prog_file)
    with open(prog_file) as f:
        program = int(f.read())
    found = tree(program, 3 if how == "pipeline" else 2)
    with open(os.path.join(folder, "tree.pids.tmp"), "w") as f:
        f.write("".join("%d\n" % p for p in found))
    os.rename(os.path.join(folder, "tree.pids.tmp"), os.path.join(folder, "tree.pids"))


class Algo:
    def __init__(self, ctx, how, then, folder):
        self.how, self.then, self.folder = how, then, folder

    def open(self):
        pass

    def run(self):
        pid_file = os.path.join(self.folder, "child.pid")
        note(os.path.join(self.folder, "driver.pid"), os.getpid())
        if self.how in ("shell", "ospopen", "system_thread", "pipeline"):
            shell_program(self.how, self.folder)
        elif self.how == "popen":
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
