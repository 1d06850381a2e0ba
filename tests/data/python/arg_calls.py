# Makes each call its words name on the argument after it, in run(), then
# fails there when the first word is "fail". Each call's outcome goes to
# standard error as "CALL PATH RESULT" (or "CALL PATH OSError MESSAGE").
import _io
import io
import os
import pathlib
import posix
import pty
import sys

# A child's own view of its signals: exits 0 when it started as a program
# a shell starts does, else 1 (SIGPIPE ignored), 2 (a signal that stops a
# run, HUP, INT, QUIT or TERM, or SIGCHLD, which the driver's threads block
# for its reaping, blocked) or 3 (both).
CHILD_SIGNALS = (
    'i=0x$(sed -n "s/^SigIgn:[[:space:]]*//p" /proc/$$/status); '
    'b=0x$(sed -n "s/^SigBlk:[[:space:]]*//p" /proc/$$/status); '
    "exit $(( (i >> 12 & 1) | ((b & 0x14007) != 0) << 1 ))"
)


def remove(p):
    if os.path.exists(p):
        os.remove(p)
    return os.path.exists(p)


def remove_write(p):
    pathlib.Path(p).unlink()
    gone = os.path.exists(p)
    with open(p, "w") as f:
        f.write("new\n")
    return gone, os.path.exists(p)


def remove_touch(p):
    os.unlink(p)
    pathlib.Path(p).touch()
    return os.path.getsize(p)


def truncate(p):
    os.truncate(p, 0)
    return os.path.getsize(p)


def replace(p):
    part = os.path.basename(p) + ".part"
    with open(part, "w") as f:
        f.write("part\n")
    os.chmod(part, 0o644)
    os.replace(part, p)
    with open(p) as f:
        return f.read().strip()


def os_remove(p):
    os.remove(p)


def write_line(p):
    with open(p, "a") as f:
        f.write("written\n")


def ftruncate(p):
    with open(p, "a") as f:
        os.ftruncate(f.fileno(), 0)


def fchmod_stream(p):
    with open(p, "a") as f:
        os.fchmod(f.fileno(), 0o600)


def mode_of(p):
    return oct(os.stat(p).st_mode & 0o777)


def chmod(p):
    os.chmod(p, 0o600)
    return mode_of(p)


def chmod_write(p):
    with open(p, "w") as f:
        f.write("chmod\n")
    os.chmod(p, 0o600)
    return mode_of(p)


def posix_chmod(p):
    posix.chmod(p, 0o600)
    return mode_of(p)


def fchmod(p):
    with open(p, "w") as f:
        f.write("fchmod\n")
        os.fchmod(f.fileno(), 0o600)
    return mode_of(p)


def read(p):
    with open(p) as f:
        return f.read().strip()


def rename_away(p):
    os.rename(p, p + ".moved")


def os_open(p):
    fd = os.open(p, os.O_WRONLY | os.O_TRUNC)
    os.write(fd, b"osopen\n")
    os.close(fd)
    with open(p) as f:
        return f.read().strip()


def dir_fd(p):
    with open(p, "a") as f:
        f.write("more\n")
    fd = os.open(os.path.dirname(os.path.abspath(p)), os.O_RDONLY)
    try:
        os.chmod(os.path.basename(p), 0o600, dir_fd=fd)
    finally:
        os.close(fd)


def append(p):
    with open(p, "a") as f:
        f.write("more\n")
    return os.getxattr(p, "user.qv")


def append_removexattr(p):
    append(p)
    os.removexattr(p, "user.qv")
    return os.listxattr(p)


def fileio(p):
    with io.FileIO(p, "w") as f:
        f.write(b"fileio\n")
    with open(p, "rb", buffering=0) as f:
        return isinstance(f, io.FileIO), f.read().decode().strip()


def io_open(p):
    with _io.open(p, "w") as f:
        f.write("ioopen\n")
    with open(p) as f:
        return f.read().strip()


def posix_unlink(p):
    posix.unlink(p)
    return os.path.exists(p)


def posix_truncate(p):
    posix.truncate(p, 0)
    return os.path.getsize(p)


def posix_open(p):
    fd = posix.open(p, os.O_WRONLY | os.O_TRUNC)
    os.write(fd, b"posixopen\n")
    os.close(fd)
    with open(p) as f:
        return f.read().strip()


def link(p):
    src = p + ".src"
    with open(src, "w") as f:
        f.write("src\n")
    try:
        pathlib.Path(p).hardlink_to(src)
    finally:
        os.remove(src)


def symlink(p):
    os.symlink("elsewhere", p)


def mkdir(p):
    pathlib.Path(p).mkdir()


def mkfifo(p):
    posix.mkfifo(p)


def mknod(p):
    os.mknod(p)


def rename_self(p):
    os.replace(p, p)
    os.rename(p, p)
    with open(p) as f:
        return f.read().strip()


def fork(p):
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    return os.waitpid(pid, 0)[1]


def posix_fork(p):
    return posix.fork()


def forkpty(p):
    return os.forkpty()


def pty_fork(p):
    return pty.fork()


def spawnv(p):
    return os.spawnv(os.P_WAIT, "/bin/true", ["true"])


def spawnlp(p):
    return os.spawnlp(os.P_WAIT, "true", "true")


def mp_fork(p):
    import multiprocessing

    proc = multiprocessing.get_context("fork").Process(target=print)
    proc.start()
    proc.join()


def system(p):
    return os.waitstatus_to_exitcode(os.system(CHILD_SIGNALS))


def posix_spawn(p):
    pid = os.posix_spawn("/bin/sh", ["sh", "-c", CHILD_SIGNALS], os.environ)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def subprocess_run(p):
    import subprocess

    return subprocess.run(["sh", "-c", CHILD_SIGNALS]).returncode


def subprocess_spawn(p):
    # An absolute program, descriptors kept: subprocess's posix_spawn path.
    import subprocess

    return subprocess.run(["/bin/sh", "-c", CHILD_SIGNALS], close_fds=False).returncode


def popen(p):
    return os.waitstatus_to_exitcode(os.popen(CHILD_SIGNALS).close() or 0)


CALLS = {
    "remove": remove,
    "remove-write": remove_write,
    "remove-touch": remove_touch,
    "truncate": truncate,
    "replace": replace,
    "rename-away": rename_away,
    "os-open": os_open,
    "dir-fd": dir_fd,
    "append": append,
    "append-removexattr": append_removexattr,
    "fileio": fileio,
    "io-open": io_open,
    "posix-unlink": posix_unlink,
    "posix-truncate": posix_truncate,
    "posix-open": posix_open,
    "link": link,
    "symlink": symlink,
    "mkdir": mkdir,
    "mkfifo": mkfifo,
    "mknod": mknod,
    "rename-self": rename_self,
    "fork": fork,
    "posix-fork": posix_fork,
    "forkpty": forkpty,
    "pty-fork": pty_fork,
    "spawnv": spawnv,
    "spawnlp": spawnlp,
    "mp-fork": mp_fork,
    "system": system,
    "posix-spawn": posix_spawn,
    "subprocess": subprocess_run,
    "subprocess-spawn": subprocess_spawn,
    "popen": popen,
    "os-remove": os_remove,
    "write-line": write_line,
    "ftruncate": ftruncate,
    "fchmod-stream": fchmod_stream,
    "chmod": chmod,
    "chmod-write": chmod_write,
    "posix-chmod": posix_chmod,
    "fchmod": fchmod,
    "read": read,
}


class Algo:
    def __init__(self, ctx, end, *words):
        self.end = end
        self.calls = list(zip(words[::2], words[1::2]))

    def open(self):
        pass

    def run(self):
        for call, path in self.calls:
            try:
                print(call, path, CALLS[call](path), file=sys.stderr)
            except OSError as e:
                print(call, path, type(e).__name__, e, file=sys.stderr)
        if self.end == "fail":
            raise ValueError("after the calls")

    def close(self):
        pass
