# The script of bench/script_args_in_place.py: Algo(ctx, MODE, ARGS...), and
# the same work for a plain interpreter through run(MODE, ARGS) (imported, not
# run as __main__: the driver runs a script as __main__ too).
#   write   FILE BYTES: opens FILE "wb" and writes BYTES in 8 MB chunks
#   append  FILE: opens FILE "a" and writes one line
#   chmod   FILE: one os.chmod of FILE, 0644 to 0600 or 0600 to 0644
#   scandir FOLDER FILE PASSES: writes FILE (so the run has a written
#           argument) before the timing starts, then lists FOLDER with
#           os.scandir PASSES times
#   many    FILE...: opens each FILE "w" in turn and writes one line (a
#           script writing many small arguments, new or over earlier files)
#   empty   nothing: what starting the process costs
# Each prints "work cpu SECONDS wall SECONDS" on standard error: the process
# CPU and the wall time of the work alone, start-up left out.
import os
import sys
import time

CHUNK = 8 << 20


def work(mode, args):
    if mode == "write":
        path, size = args[0], int(args[1])
        chunk = bytes(range(256)) * (CHUNK // 256)
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(left, CHUNK)
                f.write(chunk if n == CHUNK else chunk[:n])
                left -= n
    elif mode == "append":
        with open(args[0], "a") as f:
            f.write("one more line\n")
    elif mode == "chmod":
        os.chmod(args[0], 0o600 if os.stat(args[0]).st_mode & 0o777 == 0o644 else 0o644)
    elif mode == "scandir":
        folder, passes = args[0], int(args[2])
        n = 0
        for _ in range(passes):
            with os.scandir(folder) as it:
                for e in it:
                    n += len(e.name)
        print(n)
    elif mode == "many":
        for path in args:
            with open(path, "w") as f:
                f.write("one line\n")
    elif mode != "empty":
        raise ValueError("unknown mode " + mode)


def run(mode, args):
    if mode == "scandir":
        with open(args[1], "w") as f:
            f.write("written\n")
    c, w = time.process_time(), time.perf_counter()
    work(mode, args)
    print("work cpu %.6f wall %.6f" % (time.process_time() - c, time.perf_counter() - w),
          file=sys.stderr, flush=True)


class Algo:
    def __init__(self, ctx, mode, *args):
        self.mode, self.args = mode, args

    def open(self):
        pass

    def run(self):
        run(self.mode, self.args)

    def close(self):
        pass
