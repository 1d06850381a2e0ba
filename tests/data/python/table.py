# A script whose folders change under its arguments, by its own calls and
# by the programs it starts: Algo(ctx, MODE, ARGS...); run() does what MODE
# says.
import os
import subprocess
import sys
import threading


def write(name, text):
    with open(name, "w") as f:
        f.write(text)


def child(how, command, started=None):
    """Runs `command` in a shell: waited for (run, system), or a Popen
    whose end is learnt from its pipe, never waited for, that starts the
    command once `started()` has run."""
    if how == "run":
        subprocess.run(["sh", "-c", command], check=True)
    elif how == "system":
        if os.system(command) != 0:
            raise RuntimeError(command)
    else:
        p = subprocess.Popen(["sh", "-c", "read go && " + command + " && echo done"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        if started:
            started()
        p.stdin.write(b"go\n")
        p.stdin.close()
        if p.stdout.read() != b"done\n":
            raise RuntimeError(command)
        p.stdout.close()


class Algo:
    def __init__(self, ctx, mode, *args):
        self.ctx, self.mode, self.args = ctx, mode, args

    def open(self):
        pass

    def run(self):
        mode, _, how = self.mode.partition(":")
        getattr(self, "run_" + mode.replace("-", "_"))(how)

    def close(self):
        pass

    # A folder a child removes frees its argument: written anew there, or
    # not at all.
    def run_gone_rewrite(self, how):
        arg = self.args[0]
        d = os.path.dirname(arg)
        write(arg, "FIRST\n")
        child(how, f"rm -rf {d}; mkdir -p {d}")
        write(arg, "SECOND\n")

    def run_gone(self, how):
        arg = self.args[0]
        d = os.path.dirname(arg)
        write(arg, "FIRST\n")
        child(how, f"rm -rf {d}")
        for seen in (os.path.exists(arg), os.access(arg, os.F_OK)):
            if seen:
                raise RuntimeError(f"{arg} still seen")

    def run_gone_remade(self, how):
        arg = self.args[0]
        d = os.path.dirname(arg)
        write(arg, "FIRST\n")
        child(how, f"rm -rf {d}; mkdir -p {d}")
        if os.listdir(d) or os.path.exists(arg):
            raise RuntimeError(f"{d} holds {os.listdir(d)}")

    # A link on the way removed: the name it led to is no argument.
    def run_link_removed(self, how):
        os.stat("out/a.txt")
        os.unlink("lo")
        write("out/a.txt", "NEW\n")

    # A child moves the folder of an argument not yet claimed: the old
    # folder's entry is no longer the argument.
    def run_child_move(self, how):
        os.path.isdir("out/none")
        child(how, "mv out out.old && mkdir out", lambda: os.path.isdir("out/none"))
        write("out.old/a.txt", "NEW\n")

    # A child moves the folder away and puts a file of its own at the
    # argument's name in a new one, and runs on while the script writes the
    # old folder's entry: that entry is no argument, and the new file is
    # not the script's to change.
    def run_child_swap(self, how):
        # Read by another spelling, before and while the child runs: the
        # run knows where the argument was then.
        def look():
            with open("out/../out/a.txt") as f:
                f.read()
        look()
        p = subprocess.Popen(["sh", "-c", "read go && mv out out.old && mkdir out && echo OTHER >out/a.txt && "
                              "echo done && read end"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        look()
        p.stdin.write(b"go\n")
        p.stdin.flush()
        if p.stdout.readline() != b"done\n":
            raise RuntimeError("the child did not move out")
        write("out.old/a.txt", "NEW\n")
        p.stdin.close()
        p.stdout.close()
        p.wait()

    # A thread looks up names while the script renames the folder.
    def run_rename_race(self, how):
        os.path.isdir("out/none")
        done = threading.Event()

        def look():
            while not done.is_set():
                os.path.exists("out/none")

        t = threading.Thread(target=look)
        t.start()
        try:
            os.rename("out", "out2")
        finally:
            done.set()
            t.join()
        write("out2/x.txt", "NEW\n")

    # A folder descriptor opened before the folder was renamed.
    def run_dirfd_renamed(self, how):
        fd = os.open("out", os.O_RDONLY)
        os.rename("out", "out2")
        if how == "stat":
            print(os.stat("x.txt", dir_fd=fd).st_size, file=sys.stderr)
        else:
            f = os.open("x.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
            os.write(f, b"NEW\n")
            os.close(f)
        os.close(fd)

