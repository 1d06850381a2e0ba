# The script of bench/script_folders.py: Algo(ctx, MODE, FOLDER, ARGS...).
#   list    lists FOLDER 100 times (os.listdir and os.scandir with stat of
#           each entry's inode number), after writing every argument
#   rmtree  shutil.rmtree(FOLDER), its arguments left unwritten
#   walk    os.walk of FOLDER after writing every argument; prints the CPU
#           of the walk alone ("walk cpu SECONDS") on standard error
#   write   writes every argument, each folder made first (os.makedirs)
#           with MAKE=1 in the environment, each named through
#           os.path.abspath with ABS=1, while a child (a sleep started with
#           subprocess.Popen, ended after) runs with CHILD=1; FOLDER unused;
#           prints the CPU of the writes alone ("write cpu SECONDS") on
#           standard error
# A plain interpreter runs the same code through run(MODE, FOLDER, ARGS...).
import os
import shutil
import subprocess
import sys
import time


class Algo:
    def __init__(self, ctx, mode, folder, *args):
        self.mode, self.folder, self.args = mode, folder, args

    def open(self):
        pass

    def run(self):
        if self.mode == "list":
            for a in self.args:
                with open(a, "w") as f:
                    f.write("written\n")
            n = 0
            for _ in range(100):
                n += len(os.listdir(self.folder))
                with os.scandir(self.folder) as it:
                    n += sum(1 for e in it if e.inode())
            print(n)
        elif self.mode == "walk":
            for a in self.args:
                with open(a, "w") as f:
                    f.write("written\n")
            t = time.process_time()
            n = sum(len(dirs) + len(files) for _, dirs, files in os.walk(self.folder))
            print("walk cpu %.6f" % (time.process_time() - t), file=sys.stderr)
            print(n)
        elif self.mode == "write":
            make = os.environ.get("MAKE") == "1"
            spell = os.path.abspath if os.environ.get("ABS") == "1" else str
            child = subprocess.Popen(["sleep", "600"]) if os.environ.get("CHILD") == "1" else None
            t = time.process_time()
            for a in self.args:
                if make:
                    os.makedirs(os.path.dirname(a), exist_ok=True)
                with open(spell(a), "w") as f:
                    f.write("written\n")
            print("write cpu %.6f" % (time.process_time() - t), file=sys.stderr)
            if child:
                child.kill()
                child.wait()
        elif self.mode == "rmtree":
            shutil.rmtree(self.folder)

    def close(self):
        pass


def run(mode, folder, *args):
    a = Algo(None, mode, folder, *args)
    a.open()
    a.run()
    a.close()
