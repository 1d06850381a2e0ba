# Does one thing to its output argument in the method its third word names
# ("init", "run" or "close"): "write" writes a line (the fourth word, if
# any), "copy"/"copy2" copy the file named by the fourth word into it with
# shutil (and then fail when the fifth word is "fail"), "exit" writes then calls
# os._exit(0), "exit-caught" the same but catches what it gets, "abort"
# calls os.abort(), "fork" writes the status of a forked child that calls
# os._exit(7), "sysexit" calls sys.exit(N), "execv", "execvp" and
# "posix-execve" write then replace the process with true.
import ctypes
import os
import posix
import shutil
import sys


class Engine:
    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, out, how, when, *rest):
        self.out, self.how, self.when, self.rest = out, how, when, rest
        if when == "init":
            self.act()

    def write(self, text):
        with open(self.out, "w") as f:
            f.write(text + "\n")

    def act(self):
        how = self.how
        if how == "write":
            self.write(self.rest[0] if self.rest else "python")
        elif how in ("copy", "copy2"):
            getattr(shutil, how)(self.rest[0], self.out)
            if self.rest[1:] == ("fail",):
                raise ValueError("after the copy")
        elif how == "exit":
            self.write("python")
            os._exit(0)
        elif how == "exit-caught":
            self.write("python")
            try:
                os._exit(0)
            except BaseException:
                pass
        elif how == "abort":
            os.abort()
        elif how == "fork":
            # The interpreter's os.fork (and so multiprocessing's fork start
            # method) cannot make a child of a sub-interpreter; the C
            # library's fork makes one that still runs the script.
            pid = ctypes.PyDLL(None).fork()
            if pid == 0:
                os._exit(7)
            self.write("child %d" % os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        elif how == "execv":
            self.write("python")
            os.execv("/bin/true", ["true"])
        elif how == "execvp":
            self.write("python")
            os.execvp("true", ["true"])
        elif how == "posix-execve":
            self.write("python")
            posix.execve("/bin/true", ["true"], {})
        elif how == "sysexit":
            sys.exit(int(self.rest[0]) if self.rest else 0)

    def open(self):
        pass

    def engine(self, ctx):
        return Engine()

    def accumulate(self, result):
        pass

    def run(self):
        if self.when == "run":
            self.act()

    def close(self):
        if self.when == "close":
            self.act()
