# faulthandler in a run: Algo(ctx, OP [ARG...]...), each OP in turn in
# open() (in the first window of a traversal with "engine"), its arguments
# words of their own. The notes go to the folder named by $QV_SIDE, never
# to an argument. Run by python3 itself (`python3 faults.py OP...`), the
# same ops run as a plain Python program, for the rows to compare.
#   w ARG             open(ARG, "w"), a line written
#   thread            a daemon thread waiting in waiting()
#   enable [FILE]     faulthandler.enable(), on FILE if given
#   disable           faulthandler.disable(), is_enabled() noted as "disabled"
#   enabled           faulthandler.is_enabled() noted as "enabled"
#   register SIG [FILE] [chain]
#                     faulthandler.register(SIG), on FILE unless it is "-"
#   unregister SIG    faulthandler.unregister(SIG), noted as "unregister"
#   later SECONDS [exit]
#                     faulthandler.dump_traceback_later(SECONDS)
#   refuse SIG...     faulthandler.register(SIG) for each, what it raised
#                     noted as "refuse", one line each
#   segv              ctypes.string_at(0), in fault()
#   kill SIG          os.kill(os.getpid(), SIG), in fault()
#   abort             the C library's abort() through ctypes, in fault()
#   sleep SECONDS     time.sleep, in sleeping()
#   ready             "PID" noted as "ready", then waits in blocked() until
#                     the FIFO "go" in the notes' folder is opened to write
# A FILE is made in the notes' folder (an argument of the script's, which
# the run would put back, names none of them); "-" is sys.stderr.
#   engine            the ops after it run in the first window of a
#                     traversal, not in open()
#   mark NAME         NAME noted ("reached")
# The thread running the ops notes its threading.get_ident() as "ident"
# first.
import ctypes
import faulthandler
import os
import signal
import sys
import threading
import time

SIDE = os.environ.get("QV_SIDE", ".")
# Files given to faulthandler stay open with the script.
FILES = []


def note(name, text):
    path = os.path.join(SIDE, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def signum(name):
    return getattr(signal, name) if not name.startswith("SIGRTMIN+") else signal.SIGRTMIN + int(name[9:])


def waiting(event):
    event.wait()


def sleeping(seconds):
    time.sleep(seconds)


def blocked():
    # One call that blocks until the row opens the FIFO to write: a dump
    # finds the same frames whenever it comes, and the interpreter lock let
    # go of.
    os.close(os.open(os.path.join(SIDE, "go"), os.O_RDONLY))


def fault(how, name=None):
    if how == "segv":
        ctypes.string_at(0)
    elif how == "kill":
        os.kill(os.getpid(), signum(name))
    else:
        ctypes.CDLL(None).abort()


def is_op(word):
    return word == "engine" or hasattr(Algo, "do_" + word)


def file_of(name):
    if name is None or name == "-":
        return sys.stderr
    f = open(os.path.join(SIDE, name), "w")
    FILES.append(f)
    return f


class Engine:
    def __init__(self, algo):
        self.algo = algo

    def start(self):
        pass

    def step(self, begin, end):
        if self.algo.held:
            words, self.algo.held = self.algo.held, []
            self.algo.steps(words)

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, *words):
        self.words = list(words)
        self.held = []

    def open(self):
        self.steps(self.words)

    def steps(self, words):
        note("ident", "%d\n" % threading.get_ident())
        while words:
            name = words.pop(0)
            if name == "engine":
                self.held = words[:]
                del words[:]
                return
            getattr(self, "do_" + name)(words)

    def run(self):
        pass

    def engine(self, ctx):
        return Engine(self)

    def accumulate(self, result):
        pass

    def close(self):
        pass

    # Each op takes its own words from the front of `words`.
    def do_w(self, words):
        with open(words.pop(0), "w") as f:
            f.write("written by the script\n")

    def do_thread(self, words):
        threading.Thread(target=waiting, args=(threading.Event(),), daemon=True).start()

    def do_enable(self, words):
        if words and not is_op(words[0]):
            faulthandler.enable(file_of(words.pop(0)))
        else:
            faulthandler.enable()

    def do_disable(self, words):
        faulthandler.disable()
        note("disabled", "%s\n" % faulthandler.is_enabled())

    def do_enabled(self, words):
        note("enabled", "%s\n" % faulthandler.is_enabled())

    def do_register(self, words):
        sig = signum(words.pop(0))
        file = file_of(words.pop(0)) if words and not is_op(words[0]) else sys.stderr
        chain = bool(words) and words[0] == "chain"
        if chain:
            words.pop(0)
        faulthandler.register(sig, file, chain=chain)

    def do_unregister(self, words):
        note("unregister", "%s\n" % faulthandler.unregister(signum(words.pop(0))))

    def do_later(self, words):
        seconds = float(words.pop(0))
        exit = bool(words) and words[0] == "exit"
        if exit:
            words.pop(0)
        faulthandler.dump_traceback_later(seconds, exit=exit)

    def do_refuse(self, words):
        said = []
        while words and words[0].startswith("SIG"):
            try:
                faulthandler.register(signum(words.pop(0)))
                said.append("registered")
            except Exception as e:
                said.append("%s: %s" % (type(e).__name__, e))
        note("refuse", "".join(line + "\n" for line in said))

    def do_segv(self, words):
        fault("segv")

    def do_kill(self, words):
        fault("kill", words.pop(0))

    def do_abort(self, words):
        fault("abort")

    def do_sleep(self, words):
        sleeping(float(words.pop(0)))

    def do_ready(self, words):
        note("ready", "%d\n" % os.getpid())
        blocked()

    def do_mark(self, words):
        note(words.pop(0), "reached\n")


if __name__ == "__main__":
    Algo(None, *sys.argv[1:]).open()
