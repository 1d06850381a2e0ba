# Writes its arguments in place the ways users' scripts do, then fails in
# close() or ends well: Algo(ctx, END, CASE, ARGS...), END "fail" or "well".
# The row's notes (ready, what a call raised) go to the folder named by
# $QV_SIDE, never to an argument, so they show at once and stay.
#   header-append ARG        a header, then a shell appends a row (>>)
#   remove-sort ARG SRC      os.remove, then `sort -o ARG SRC`
#   copy-index ARG SRC TOOL  shutil.copyfile(SRC, ARG), then TOOL indexes it
#                            (bam: samtools index; vcf: tabix)
#   write ARG                open(ARG, "w") (a link, a hard-linked file, a
#                            name with no file yet)
#   remove-write ARG         os.remove, then open(ARG, "w")
#   replace-part ARG         a part file beside it, then os.replace onto it
#   append ARG               open(ARG, "a")
#   truncate ARG             os.truncate(ARG, 3)
#   remove ARG               os.remove
#   write-rmtree ARG         writes the link ARG, then shutil.rmtree of the
#                            folder of the file it names ("rmtree" noted)
#   child-appends ARG        a header, then a child appending rows every
#                            50 ms; "ready" once it has, then waits a minute
#   held-write ARG           writes without closing, "ready", waits a minute
#   remove-gated ARG         os.remove, "ready", then waits for "go"
#   nofile FIRST ARGS...     the k-th argument opened to write with room for
#                            FIRST + k more descriptors, what it raised
#                            caught and noted ("nofile": a line an argument)
#   caught ARG               open(ARG, "w"), what it raised caught and noted
#   steps OP [ARG...]...     each OP in turn, with its arguments as words
#                            of their own (so the run knows them as names):
#     w ARG, a ARG           open(ARG, "w") / "a", a line written
#     r ARG                  ARG read whole (nothing written)
#     rm ARG, truncate ARG   os.remove / os.truncate(ARG, 0)
#     part ARG               ARG.part written, then os.replace onto ARG
#     cp SRC ARG             shutil.copyfile
#     index ARG              samtools index
#     rename ARG DST         os.rename, its errno (or "ok") noted as "rename"
#     chmod ARG, utime ARG, xattr ARG
#                            mode 600, times of 2001, user.note "changed"
#     badopen ARG            open(ARG, "wb", encoding="utf-8"), the
#                            ValueError caught and noted as "badopen"
#     loop ARG               a child appending to ARG in a tight loop,
#                            started once its first line shows
#     thread ARG             a thread of the script appending lines to ARG
#                            (opened once, to append, unbuffered) in a
#                            tight loop, started once its first line shows
#     sh COMMAND             sh -c COMMAND, which must succeed
#     until ARG TEXT         waits (ten seconds at most) until ARG holds
#                            the line TEXT; "seen" or "not seen" noted as
#                            "until"
#     signal NAME            signal.signal(NAME, a handler) (NAME: SIGSEGV,
#                            SIGRTMIN+4, ...), what it raised (or "ok")
#                            noted, a line a call, as "signal"
#     signal_uncaught NAME   the same, not caught
#     reap                   a child sleeping 30 s, then a shell's
#                            background sleep of 0.2 s left behind; once
#                            that has exited (five seconds at most), a
#                            non-blocking os.waitpid(-1) asked every 10 ms
#                            for 0.3 s: the pids it gave (comma-separated,
#                            each once), the background sleep's and the
#                            child's noted as "reap"
#     fds                    descriptors opened until none is left, held
#     fill                   fill.dat (a name no word gives, so no
#                            argument) written until ENOSPC
#     closerange DIR         os.closerange(3, 65536), then DIR opened 256
#                            times (held): its descriptors take the numbers
#                            the run's own had
#     closeall               os.closerange(3, 4096), nothing opened after
#     rmtrees                200 trees of two folders made and removed
#                            by shutil.rmtree: how many more descriptors
#                            are open after than before, noted
#     ready                  "ready" noted, then a minute's wait
#     wait NAME              waits (a minute at most) for the note NAME
#     hold                   "ready" noted, then waits for the note "go"
#     ab ARG                 open(ARG, "ab").close(): the claim a program's
#                            or a C library's later writes of ARG need
#     sidefile ARG           a child appends a line to ARG (made where it
#                            had no file), as a library writes a side file
#                            from C, with no claim
#     index ARG              a thread of the script's builds an index of
#                            sqlite3 database ARG (one long call that lets
#                            go of the interpreter lock); "ready" noted
#                            just before the call, "indexed" after it
#     stubborn               a child that ignores SIGTERM, its pid noted
#                            as "stubborn"
#     jobs N                 N background jobs their shells leave, each
#                            exiting at once
#     sleepers N             N children sleeping a minute (posix_spawn),
#                            their pids noted as "sleepers"
#     writer ARG             a shell's background job appending to ARG in
#                            a tight loop (its shell exits at once),
#                            started once its first line shows; its pid
#                            noted as "writer"
#     deaf                   a thread that blocks SIGRTMIN+4 (the signal a
#                            crash stops threads with) and waits; its
#                            native id noted as "deaf"
#     faults N               N threads fault in C at once (each
#                            ctypes.memset(0, 0, 1), which lets go of the
#                            interpreter lock)
#     big ARG                a megabyte appended to ARG, a kilobyte a write
#     burn                   a thread burning processor time in Python
#     segv, abort            a fault in C (ctypes.string_at(0)), abort()
#     sqlite ARG             the database at ARG (its table t) claimed as a
#                            failed run's line advises (open(ARG, "ab")
#                            .close()), then, by sqlite3, 100 rows
#                            committed and an update of every row left
#                            open through a cache of a few pages, so its
#                            changed pages are out before the end (in ARG,
#                            the earlier ones in a hot journal; or in the
#                            log)
#     closedb                every database a sqlite step opened closed:
#                            its open update rolled back, and in WAL mode
#                            the log checkpointed into it, then removed
#                            with its index
#     segv_free              a fault in C that runs without the lock of
#                            the interpreter (ctypes.memset(0, 0, 1)), so
#                            the script's other threads go on meanwhile
import ctypes
import errno
import os
import resource
import shutil
import signal
import sqlite3
import subprocess
import threading
import time

SIDE = os.environ.get("QV_SIDE", ".")


def note(name, text):
    path = os.path.join(SIDE, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def wait_for(name):
    end = time.time() + 60
    while not os.path.exists(os.path.join(SIDE, name)) and time.time() < end:
        time.sleep(0.01)


def write(path, text, mode="w"):
    with open(path, mode) as f:
        f.write(text)


def lowest_free_descriptor():
    fd = os.dup(0)
    os.close(fd)
    return fd


class Algo:
    def __init__(self, ctx, end, case, *args):
        self.end, self.case, self.args = end, case, args

    def open(self):
        pass

    def run(self):
        getattr(self, "run_" + self.case.replace("-", "_"))(*self.args)

    def close(self):
        if self.end == "fail":
            raise RuntimeError("failing at the end, on purpose")

    def run_header_append(self, arg):
        write(arg, "#header\n")
        subprocess.run(["sh", "-c", 'echo row >>"$1"', "sh", arg], check=True)

    def run_remove_sort(self, arg, src):
        os.remove(arg)
        subprocess.run(["sort", "-o", arg, src], check=True)

    def run_copy_index(self, arg, src, tool):
        shutil.copyfile(src, arg)
        cmd = ["samtools", "index", arg] if tool == "bam" else ["tabix", "-f", "-p", "vcf", arg]
        subprocess.run(cmd, check=True)

    def run_write(self, arg):
        write(arg, "written by the script\n")

    def run_remove_write(self, arg):
        os.remove(arg)
        write(arg, "a file of the script's own\n")

    def run_replace_part(self, arg):
        part = arg + ".part"
        write(part, "the finished part\n")
        os.replace(part, arg)

    def run_append(self, arg):
        write(arg, "appended\n", "a")

    def run_truncate(self, arg):
        os.truncate(arg, 3)

    def run_remove(self, arg):
        os.remove(arg)

    def run_write_rmtree(self, arg):
        write(arg, "written through the link\n")
        target = os.path.join(os.path.dirname(arg), os.readlink(arg))
        shutil.rmtree(os.path.dirname(target))
        note("rmtree", "ok" if not os.path.exists(os.path.dirname(target)) else "still there")

    def run_child_appends(self, arg):
        write(arg, "#header\n")
        subprocess.Popen(["sh", "-c", 'while :; do echo row >>"$1"; sleep 0.05; done', "sh", arg])
        # Ready once the child's rows show (ten seconds at most), then a
        # minute's wait for the signal.
        end = time.time() + 10
        while time.time() < end:
            with open(arg) as f:
                if f.read().count("row") >= 2:
                    break
            time.sleep(0.01)
        note("ready", "%d\n" % os.getpid())
        time.sleep(60)

    def run_held_write(self, arg):
        f = open(arg, "w")
        f.write("half written by the script\n")
        f.flush()
        self.held = f
        note("ready", "%d\n" % os.getpid())
        time.sleep(60)

    def run_remove_gated(self, arg):
        os.remove(arg)
        note("ready", "%d\n" % os.getpid())
        wait_for("go")

    def run_nofile(self, first, *args):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        said = []
        for room, arg in enumerate(args):
            resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free_descriptor() + int(first) + room, hard))
            try:
                f = open(arg, "w")
            except OSError as e:
                said.append("%s %s" % (arg, errno.errorcode.get(e.errno, e.errno)))
                continue
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            with f:
                f.write("NEW\n")
            said.append("%s opened" % arg)
        note("nofile", "".join(line + "\n" for line in said))

    def run_caught(self, arg):
        try:
            write(arg, "NEW\n")
            note("caught", "opened\n")
        except OSError as e:
            note("caught", "%s\n" % errno.errorcode.get(e.errno, e.errno))

    def run_steps(self, *words):
        self.held = []
        words = list(words)
        while words:
            op = getattr(self, "do_" + words.pop(0))
            n = op.__code__.co_argcount - 1
            op(*words[:n])
            del words[:n]

    def do_w(self, arg):
        write(arg, "written by the script\n")

    def do_a(self, arg):
        write(arg, "appended by the script\n", "a")

    def do_r(self, arg):
        with open(arg, "rb") as f:
            f.read()

    def do_rm(self, arg):
        os.remove(arg)

    def do_truncate(self, arg):
        os.truncate(arg, 0)

    def do_part(self, arg):
        self.run_replace_part(arg)

    def do_cp(self, src, arg):
        shutil.copyfile(src, arg)

    def do_index(self, arg):
        subprocess.run(["samtools", "index", arg], check=True)

    def do_rename(self, arg, dst):
        try:
            os.rename(arg, dst)
            note("rename", "ok\n")
        except OSError as e:
            note("rename", "%s\n" % errno.errorcode.get(e.errno, e.errno))

    def do_chmod(self, arg):
        os.chmod(arg, 0o600)

    def do_utime(self, arg):
        os.utime(arg, (1e9, 1e9))

    def do_xattr(self, arg):
        os.setxattr(arg, "user.note", b"changed")

    def do_badopen(self, arg):
        try:
            open(arg, "wb", encoding="utf-8")
            note("badopen", "opened\n")
        except ValueError:
            note("badopen", "ValueError\n")

    def do_loop(self, arg):
        subprocess.Popen(["sh", "-c", 'while :; do echo x >>"$1"; done', "sh", arg])
        end = time.time() + 10
        while time.time() < end:
            with open(arg) as f:
                if "x\n" in f.read():
                    break
            time.sleep(0.001)

    def do_thread(self, arg):
        # One write a line, each a call of its own: a thread that goes on
        # while the run puts the file back writes into the file put back.
        out = open(arg, "ab", buffering=0)

        def append():
            while True:
                out.write(b"t\n")

        threading.Thread(target=append, daemon=True).start()
        end = time.time() + 10
        while time.time() < end:
            with open(arg) as f:
                if "t\n" in f.read():
                    break
            time.sleep(0.001)

    def do_sh(self, command):
        subprocess.run(["sh", "-c", command], check=True)

    def do_until(self, arg, text):
        end = time.time() + 10
        while time.time() < end:
            with open(arg) as f:
                if text + "\n" in f.read():
                    note("until", "seen\n")
                    return
            time.sleep(0.01)
        note("until", "not seen\n")

    @staticmethod
    def signal_of(name):
        base, _, more = name.partition("+")
        return getattr(signal, base) + int(more or 0)

    def do_signal(self, name):
        self.signals = getattr(self, "signals", [])
        try:
            signal.signal(self.signal_of(name), lambda *_: None)
            self.signals.append("ok")
        except Exception as e:
            self.signals.append("%s: %s" % (type(e).__name__, e))
        note("signal", "".join(line + "\n" for line in self.signals))

    def do_signal_uncaught(self, name):
        signal.signal(self.signal_of(name), lambda *_: None)

    def do_reap(self):
        child = subprocess.Popen(["sleep", "30"])
        orphan = os.path.join(SIDE, "orphan")
        subprocess.run(["sh", "-c", 'sleep 0.2 & echo $! >"$1"', "sh", orphan], check=True)
        with open(orphan) as f:
            pid = int(f.read())
        end = time.time() + 5
        while time.time() < end:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
            except OSError:
                break
            time.sleep(0.005)
        given, end = set(), time.time() + 0.3
        while time.time() < end:
            given.add(os.waitpid(-1, os.WNOHANG)[0])
            time.sleep(0.01)
        note("reap", "%s %d %d\n" % (",".join(map(str, sorted(given))), pid, child.pid))

    def do_fds(self):
        try:
            while True:
                self.held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError as e:
            # The note takes a descriptor for a moment, given back after.
            os.close(self.held.pop())
            note("fds", "%d %s\n" % (len(self.held), errno.errorcode.get(e.errno, e.errno)))
            self.held.append(os.open("/dev/null", os.O_RDONLY))

    def do_fill(self):
        block = b"f" * 4096
        fd = os.open("fill.dat", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, block)
        except OSError as e:
            note("fill", "%s\n" % errno.errorcode.get(e.errno, e.errno))
        os.close(fd)

    def do_closerange(self, folder):
        os.closerange(3, 65536)
        for _ in range(256):
            self.held.append(os.open(folder, os.O_RDONLY | os.O_DIRECTORY))

    def do_closeall(self):
        os.closerange(3, 4096)

    def do_rmtrees(self):
        before = len(os.listdir("/proc/self/fd"))
        for i in range(200):
            os.makedirs("tree%d/sub" % i)
            shutil.rmtree("tree%d" % i)
        note("rmtrees", "%d\n" % (len(os.listdir("/proc/self/fd")) - before))

    def do_ready(self):
        note("ready", "%d\n" % os.getpid())
        time.sleep(60)

    def do_wait(self, name):
        wait_for(name)

    def do_hold(self):
        note("ready", "%d\n" % os.getpid())
        wait_for("go")

    def do_ab(self, arg):
        open(arg, "ab").close()

    def do_closedb(self):
        for c in self.held:
            if isinstance(c, sqlite3.Connection):
                c.close()

    def do_sidefile(self, arg):
        subprocess.run(["sh", "-c", 'echo "written by a library" >>"$1"', "sh", arg], check=True)

    def do_index(self, arg):
        def build():
            con = sqlite3.connect(arg)
            # A small cache: the call writes pages of the file as it goes.
            con.execute("pragma cache_size = 1")
            note("ready", "%d\n" % os.getpid())
            con.execute("create index byv on t(upper(v) || lower(v) || substr(v, 5))")
            con.commit()
            note("indexed", "yes\n")

        threading.Thread(target=build, daemon=True).start()

    def do_stubborn(self):
        child = subprocess.Popen(["sh", "-c", "trap '' TERM; while :; do sleep 1; done"])
        note("stubborn", "%d\n" % child.pid)
        self.held.append(child)

    def do_jobs(self, n):
        for _ in range(int(n)):
            subprocess.run(["sh", "-c", "true & exit 0"], check=True)

    def do_sleepers(self, n):
        pids = [os.posix_spawn("/bin/sleep", ["sleep", "60"], os.environ) for _ in range(int(n))]
        note("sleepers", " ".join(str(p) for p in pids) + "\n")

    def do_writer(self, arg):
        out = subprocess.run(["sh", "-c", '(while :; do echo w >>"$1"; done) >/dev/null 2>&1 & echo $!', "sh", arg],
                             check=True, capture_output=True, text=True)
        self.do_until(arg, "w")
        note("writer", out.stdout)

    def do_deaf(self):
        started = threading.Event()

        def deaf():
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGRTMIN + 4])
            note("deaf", "%d\n" % threading.get_native_id())
            started.set()
            while True:
                time.sleep(1)

        threading.Thread(target=deaf, daemon=True).start()
        started.wait(10)

    def do_faults(self, n):
        barrier = threading.Barrier(int(n))

        def fault():
            barrier.wait()
            ctypes.memset(0, 0, 1)

        threads = [threading.Thread(target=fault) for _ in range(int(n))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def do_big(self, arg):
        write(arg, "".join("x" * 1023 + "\n" for _ in range(1024)), "a")

    def do_burn(self):
        def burn():
            while True:
                pass

        threading.Thread(target=burn, daemon=True).start()

    def do_segv(self):
        ctypes.string_at(0)

    def do_segv_free(self):
        ctypes.memset(0, 0, 1)

    def do_abort(self):
        ctypes.CDLL(None).abort()

    def do_sqlite(self, arg):
        open(arg, "ab").close()
        c = sqlite3.connect(arg, isolation_level=None)
        # Held open, each database's: its update stays open to the end.
        self.held.append(c)
        c.execute("pragma cache_size=4")
        c.execute("begin")
        c.executemany("insert into t(v) values (?)", [("added by the run %d" % i,) for i in range(100)])
        c.execute("commit")
        c.execute("begin")
        c.execute("update t set v = v || ', changed by the run'")
