# Changes an argument's file through another name of it, then fails:
# Algo(ctx, END, OP NAME...), each OP on NAME in turn in run(), NAME "via"
# standing for the name in $QV_VIA (a hard link of an argument's file that
# is no argument itself: every word given is one), then END in close():
# "fail" (a raise) or "segv" (a fault in C).
#   arg             nothing: NAME is given only to be an argument
#   w, a, r+        open(NAME, mode), a line written
#   trunc           os.open(NAME, O_WRONLY | O_TRUNC), a line written
#   rdwr            os.open(NAME, O_RDWR), a line written over its start
#   atrdwr          the same, NAME's last part relative to a descriptor of
#                   its folder (dir_fd)
#   truncate        os.truncate(NAME, 3)
#   chmod           os.chmod(NAME, 0o600)
#   utime, lutime   os.utime(NAME) to times of 2001 (lutime: not following
#                   a link)
#   xattr, lxattr   os.setxattr(NAME, "user.note", b"changed") (lxattr: not
#                   following a link)
#   rmxattr         os.removexattr(NAME, "user.note")
#   chown, lchown   os.chown(NAME, 4321, 4321), os.lchown
#   rm, mv          os.remove(NAME), os.rename(NAME, NAME + ".moved")
import ctypes
import os

LINE = b"written through another name\n"
TIMES = (978307200000000000, 978307200000000000)


def osopen(name, flags, **kw):
    fd = os.open(name, flags, **kw)
    try:
        os.write(fd, LINE)
    finally:
        os.close(fd)


def at_folder(name):
    folder = os.open(os.path.dirname(name) or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        osopen(os.path.basename(name), os.O_RDWR, dir_fd=folder)
    finally:
        os.close(folder)


def write(name, mode):
    with open(name, mode + "b") as f:
        f.write(LINE)


OPS = {
    "arg": lambda n: None,
    "w": lambda n: write(n, "w"),
    "a": lambda n: write(n, "a"),
    "r+": lambda n: write(n, "r+"),
    "trunc": lambda n: osopen(n, os.O_WRONLY | os.O_TRUNC),
    "rdwr": lambda n: osopen(n, os.O_RDWR),
    "atrdwr": at_folder,
    "truncate": lambda n: os.truncate(n, 3),
    "chmod": lambda n: os.chmod(n, 0o600),
    "utime": lambda n: os.utime(n, ns=TIMES),
    "lutime": lambda n: os.utime(n, ns=TIMES, follow_symlinks=False),
    "xattr": lambda n: os.setxattr(n, "user.note", b"changed"),
    "lxattr": lambda n: os.setxattr(n, "user.note", b"changed", follow_symlinks=False),
    "rmxattr": lambda n: os.removexattr(n, "user.note"),
    "chown": lambda n: os.chown(n, 4321, 4321),
    "lchown": lambda n: os.lchown(n, 4321, 4321),
    "rm": os.remove,
    "mv": lambda n: os.rename(n, n + ".moved"),
}


class Algo:
    def __init__(self, ctx, end, *words):
        self.end, self.words = end, words

    def open(self):
        pass

    def run(self):
        words = list(self.words)
        while words:
            op, name = words.pop(0), words.pop(0)
            OPS[op](os.environ["QV_VIA"] if name == "via" else name)

    def close(self):
        if self.end == "segv":
            ctypes.string_at(0)
        raise ValueError("failing at the end, on purpose")
