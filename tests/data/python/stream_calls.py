# arg_calls.py's script (its words, its lines on standard error, its end)
# with the calls on a stream argument's file objects and descriptors, and
# shutil's copies onto it (the source of each is CALL.src in the working
# folder; the line says whether it is still there).
import _io
import fcntl
import io
import os
import shutil
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(__file__))
from arg_calls import CALLS, Algo  # noqa: E402,F401


def truncated(f, layer=lambda f: f):
    with f:
        return layer(f).truncate(0)


def fallocate(p):
    fd = os.open(p, os.O_WRONLY | os.O_APPEND)
    try:
        os.posix_fallocate(fd, 0, 65536)
    finally:
        os.close(fd)


def fcntl_append(p):
    with open(p, "a") as f:
        flags = fcntl.fcntl(f, fcntl.F_GETFL)
        fcntl.fcntl(f.fileno(), fcntl.F_SETFL, flags & ~os.O_APPEND)


def copy_with(how):
    def call(p):
        src = how + ".src"
        getattr(shutil, how)(src, p)
        return os.path.exists(src)

    return call


CALLS.update(
    {
        "text-truncate": lambda p: truncated(open(p, "a")),
        "bytes-truncate": lambda p: truncated(open(p, "ab")),
        "raw-truncate": lambda p: truncated(open(p, "a"), lambda f: f.buffer.raw),
        "fileio-truncate": lambda p: truncated(io.FileIO(p, "w")),
        "_io-fileio-truncate": lambda p: truncated(_io.FileIO(p, "a")),
        "fdopen-truncate": lambda p: truncated(os.fdopen(os.open(p, os.O_WRONLY | os.O_APPEND), "a")),
        "fallocate": fallocate,
        "fcntl-append": fcntl_append,
        "copy": copy_with("copy"),
        "copy2": copy_with("copy2"),
        "move": copy_with("move"),
        "copymode": copy_with("copymode"),
        "copystat": copy_with("copystat"),
    }
)
