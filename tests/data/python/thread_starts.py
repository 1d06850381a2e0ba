# Starts threads every way a script does and says how each ended, so a run
# under the driver can be held to plain Python's: Algo(ctx), its run() doing
# every case below in turn, what each left on sys.stderr (taken while it
# runs) and what it found written to the file named by $QV_REPORT, never
# an argument:
#   threading.Thread raising ValueError (threading's own excepthook), and
#   SystemExit; a threading.excepthook of the script's own; a
#   ThreadPoolExecutor worker raising (the future's exception);
#   _thread.start_new_thread and start_new raising ValueError (reported
#   through sys.unraisablehook, by the default hook and by one of the
#   script's own) and SystemExit (silent); args and kwargs handed on; the
#   thread id returned; threading.stack_size() of 256 KiB, the stack a
#   new thread then has; every wrong call of start_new_thread (counts,
#   types, keywords), the error it raises.
import _thread
import io
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

LINES = []


def say(*words):
    LINES.append(" ".join(str(w) for w in words))


def raiser(began=None):
    if began:
        began.set()
    raise ValueError("raised in a thread")


def exiter(began=None):
    if began:
        began.set()
    raise SystemExit(3)


def own_stack_size():
    # The calling thread's stack, as the C library made it.
    import ctypes
    libc = ctypes.CDLL(None)
    libc.pthread_self.restype = ctypes.c_ulong
    libc.pthread_getattr_np.argtypes = (ctypes.c_ulong, ctypes.c_void_p)
    attr, size = ctypes.create_string_buffer(128), ctypes.c_size_t()
    if libc.pthread_getattr_np(libc.pthread_self(), attr) != 0:
        return None
    libc.pthread_attr_getstacksize(attr, ctypes.byref(size))
    libc.pthread_attr_destroy(attr)
    return size.value


def raw(start, target):
    # A _thread thread has ended, its report written, once the count of
    # the interpreter's threads is back where it was after its function
    # began (the count takes it in before that).
    before, began = _thread._count(), threading.Event()
    start(target, (began,))
    began.wait(10)
    for _ in range(2000):
        if _thread._count() == before:
            return
        time.sleep(0.005)
    say("a thread never ended")


def kept(fn):
    # What fn writes on sys.stderr, word for word, as one line.
    saved, sys.stderr = sys.stderr, io.StringIO()
    try:
        fn()
    finally:
        text, sys.stderr = sys.stderr.getvalue(), saved
    return text


def cases():
    for target in (raiser, exiter):
        t = threading.Thread(target=target, name="thread-" + target.__name__)
        say("stderr of a Thread:", repr(kept(lambda: (t.start(), t.join()))))

    def hook(args):
        say("excepthook", args.exc_type.__name__, args.exc_value, args.thread.name)

    threading.excepthook = hook
    t = threading.Thread(target=raiser, name="hooked")
    t.start()
    t.join()
    threading.excepthook = threading.__excepthook__
    with ThreadPoolExecutor(2) as ex:
        f = ex.submit(raiser)
        say("pool worker:", type(f.exception(10)).__name__, f.exception(10))

    for start in (_thread.start_new_thread, _thread.start_new):
        for target in (raiser, exiter):
            say("stderr of", start.__name__, target.__name__, repr(kept(lambda: raw(start, target))))

    def unraisable(u):
        say("unraisablehook", u.exc_type.__name__, u.exc_value, u.err_msg, u.object is raiser)

    sys.unraisablehook = unraisable
    raw(_thread.start_new_thread, raiser)
    sys.unraisablehook = sys.__unraisablehook__

    got = []
    done = threading.Event()

    def takes(a, b=None):
        got.append((a, b, _thread.get_ident()))
        done.set()

    ident = _thread.start_new_thread(takes, (1,), {"b": 2})
    done.wait(10)
    say("args and kwargs:", got[0][:2], "id returned:", got[0][2] == ident)
    say("threading's binding is _thread's:", threading._start_new_thread is _thread.start_new_thread)

    threading.stack_size(256 * 1024)
    with ThreadPoolExecutor(1) as ex:
        say("stack size:", ex.submit(own_stack_size).result())
    threading.stack_size(0)

    f = raiser
    wrong = [
        (), (f,), (1, ()), (f, []), (f, (), []), (f, (), None), (f, (), {}, 1),
    ]
    for args in wrong:
        try:
            _thread.start_new_thread(*args)
            say("call", len(args), "started")
        except Exception as e:
            say("call", len(args), type(e).__name__, e)
    for kwargs in ({"kwargs": {}}, {"function": f, "args": ()}):
        try:
            _thread.start_new_thread(*((f, ()) if "kwargs" in kwargs else ()), **kwargs)
            say("keywords started")
        except Exception as e:
            say("keywords", type(e).__name__, e)


class Algo:
    def __init__(self, ctx, *words):
        pass

    def open(self):
        pass

    def run(self):
        try:
            cases()
        finally:
            with open(os.environ["QV_REPORT"], "w") as f:
                f.write("\n".join(LINES) + "\n")

    def close(self):
        pass
