# Changes an argument's file by a spelling of its own, or through a
# descriptor, or after closing descriptors by number, then fails in close()
# or ends well: Algo(ctx, END, CASE, ARGS...), END "fail" or "well". Notes
# (what a call raised, what the script read back) go to the folder named by
# $QV_SIDE, never to an argument.
#   spell HOW OP ARG     ARG a link; its target reached by HOW:
#                          real     os.path.realpath(ARG)
#                          abs      the target's absolute name, by hand
#                          up       ARG's folder, "..", the target's folder
#                          dirlink  through the link "rl" to the target's
#                                   folder
#                          endlink  the link "m.txt" to the target
#                        and OP: w, a (open "w" / "a", a line written),
#                        truncate (os.truncate to 3 bytes), rm (os.remove),
#                        onto (a part file os.replace'd onto it), away
#                        (os.rename to "moved.txt", its errno noted as
#                        "away1"; then written and renamed again, "away2")
#   fd CALL ARG          ARG opened to read, and CALL on its descriptor:
#                        fchmod, chmod (0600), fchown, chown (uid and gid
#                        4321), setxattr (user.note "changed"), removexattr
#                        (user.note), utime (times of 2001)
#   fdby NAME CALL ARG   the same on a descriptor of NAME (another name of
#                        ARG's file) opened to read
#   closeall ARGS...     os.close of every number from 3 to 4095, errors
#                        ignored ("refused": each open one that answered,
#                        by errno), then each ARG written (w) and read back
#                        ("wrote")
#   dup2                 os.dup2 of /dev/null onto the descriptor of the
#                        working folder, when one is open ("dup2": errno)
#   cclose ARGS...       libc's close() of every descriptor of the working
#                        folder, ARGS[0] written, then libc's close() of
#                        every descriptor of ARGS[1]'s folder, the other
#                        ARGS written ("wrote")
import ctypes
import errno
import hashlib
import os


def note(name, text):
    with open(os.path.join(os.environ["QV_SIDE"], name), "w") as f:
        f.write(text + "\n")


def err(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def write(name, mode="w"):
    with open(name, mode) as f:
        f.write("written by the script\n")


def readback(names):
    out = []
    for name in names:
        with open(name, "rb") as f:
            out.append("%s %s" % (name, hashlib.sha1(f.read()).hexdigest()))
    note("wrote", "\n".join(out))


def spelled(how, arg):
    target = os.readlink(arg)
    if how == "real":
        return os.path.realpath(arg)
    if how == "abs":
        return os.path.normpath(os.path.join(os.getcwd(), os.path.dirname(arg), target))
    if how == "up":
        return os.path.join(os.path.dirname(arg), target)
    if how == "dirlink":
        return os.path.join("rl", os.path.basename(target))
    return "m.txt"


def meta(call, fd):
    if call == "fchmod":
        os.fchmod(fd, 0o600)
    elif call == "chmod":
        os.chmod(fd, 0o600)
    elif call == "fchown":
        os.fchown(fd, 4321, 4321)
    elif call == "chown":
        os.chown(fd, 4321, 4321)
    elif call == "setxattr":
        os.setxattr(fd, "user.note", b"changed")
    elif call == "removexattr":
        os.removexattr(fd, "user.note")
    elif call == "utime":
        os.utime(fd, ns=(978307200000000000, 978307200000000000))


def working_folder_fds(folder):
    out = []
    for n in os.listdir("/proc/self/fd"):
        try:
            if int(n) > 2 and os.readlink("/proc/self/fd/" + n) == folder:
                out.append(int(n))
        except OSError:
            pass
    return out


class Algo:
    def __init__(self, ctx, end, case, *args):
        self.end, self.case, self.args = end, case, args

    def open(self):
        pass

    def run(self):
        a = self.args
        if self.case == "spell":
            how, op, arg = a
            p = spelled(how, arg)
            if op in ("w", "a"):
                write(p, op)
            elif op == "truncate":
                os.truncate(p, 3)
            elif op == "rm":
                os.remove(p)
            elif op == "onto":
                write("part.tmp")
                os.replace("part.tmp", p)
            elif op == "away":
                try:
                    os.rename(p, "moved.txt")
                    note("away1", "ok")
                except OSError as e:
                    note("away1", err(e))
                write(p)
                os.rename(p, "moved.txt")
                note("away2", "ok")
        elif self.case in ("fd", "fdby"):
            name = a[0] if self.case == "fdby" else a[-1]
            with open(name, "rb") as f:
                meta(a[-2], f.fileno())
        elif self.case == "closeall":
            refused = []
            for fd in range(3, 4096):
                try:
                    os.fstat(fd)
                except OSError:
                    continue
                try:
                    os.close(fd)
                except OSError as e:
                    refused.append(err(e))
            note("refused", " ".join(sorted(set(refused))) or "none")
            for arg in a:
                write(arg)
            readback(a)
        elif self.case == "dup2":
            fds = working_folder_fds(os.getcwd())
            if fds:
                null = os.open("/dev/null", os.O_RDONLY)
                try:
                    os.dup2(null, fds[0])
                    note("dup2", "ok")
                except OSError as e:
                    note("dup2", err(e))
                os.close(null)
        elif self.case == "cclose":
            libc = ctypes.CDLL(None)
            for fd in working_folder_fds(os.getcwd()):
                libc.close(fd)
            write(a[0])
            for fd in working_folder_fds(os.path.abspath(os.path.dirname(a[1]))):
                libc.close(fd)
            for arg in a[1:]:
                write(arg)
            readback(a)

    def close(self):
        if self.end == "fail":
            raise RuntimeError("failing at the end, on purpose")
