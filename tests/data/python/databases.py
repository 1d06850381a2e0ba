# A sqlite3 database argument claimed as a failed run's line advises
# (open(DB, "ab").close()), then written by sqlite itself: Algo(ctx, END,
# DB), END "raise" (a failure in close()), "wait" ("ready" noted in the
# folder named by $QV_SIDE, then a minute in time.sleep, for a signal) or
# "segv" (a fault in C, ctypes.string_at(0)). A committed transaction of
# 100 new rows, then one left open that updates every row of t through a
# cache of a few pages, so sqlite has written changed pages out before the
# end: into the database, its earlier pages in a hot journal beside it, or
# into the write-ahead log.
import ctypes
import os
import sqlite3
import time

SIDE = os.environ.get("QV_SIDE", ".")


class Algo:
    def __init__(self, ctx, end, db):
        self.end, self.db = end, db

    def open(self):
        pass

    def run(self):
        open(self.db, "ab").close()
        self.conn = c = sqlite3.connect(self.db, isolation_level=None)
        c.execute("pragma cache_size=4")
        c.execute("begin")
        c.executemany("insert into t(v) values (?)", [("added by the run %d" % i,) for i in range(100)])
        c.execute("commit")
        c.execute("begin")
        c.execute("update t set v = v || ', changed by the run'")
        if self.end == "wait":
            with open(os.path.join(SIDE, "ready.tmp"), "w") as f:
                f.write("%d\n" % os.getpid())
            os.rename(os.path.join(SIDE, "ready.tmp"), os.path.join(SIDE, "ready"))
            time.sleep(60)
        elif self.end == "segv":
            ctypes.string_at(0)

    def close(self):
        if self.end == "raise":
            raise RuntimeError("failing at the end, on purpose")
