# What a user's script does once it follows the run's advice: Algo(ctx, END,
# TIP, CASE, ARG), END "fail" (raise in close()) or "well", TIP a line of
# Python run first, as the run's `Changed, not kept` line printed it ("-":
# none), then CASE on ARG:
#   sqlite ARG    a row added by sqlite3 (the database updated in place)
#   append ARG    a line appended by a program (sh -c 'echo ... >> ARG')
#   new ARG       ARG written by a program (sh -c 'echo ... > ARG')
import sqlite3
import subprocess


class Algo:
    def __init__(self, ctx, end, tip, case, arg):
        self.end, self.tip, self.case, self.arg = end, tip, case, arg

    def open(self):
        pass

    def run(self):
        if self.tip != "-":
            exec(self.tip, {})
        getattr(self, "run_" + self.case)(self.arg)

    def close(self):
        if self.end == "fail":
            raise RuntimeError("failing at the end, on purpose")

    def run_sqlite(self, arg):
        db = sqlite3.connect(arg)
        with db:
            db.execute("INSERT INTO calls VALUES (?, ?)", ("chr1:400", "added by the script"))
        db.close()

    def run_append(self, arg):
        subprocess.run(["sh", "-c", 'echo "a line the program added" >>"$1"', "sh", arg], check=True)

    def run_new(self, arg):
        subprocess.run(["sh", "-c", 'echo "the program made it" >"$1"', "sh", arg], check=True)
