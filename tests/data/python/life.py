# Life points of a traversal: the read margin around the shard, ctx.advance
# keeping reads for the next window, and None handed from stop() to
# accumulate(). Writes one line per check to the output file.
import sys


class Engine:
    def __init__(self, ctx, mode):
        self.ctx = ctx
        self.mode = mode

    def start(self):
        self.first = True
        self.prev = None
        self.notes = []

    def step(self, begin, end):
        ctx = self.ctx
        if self.first:
            self.first = False
            before = ctx.fetch_reads(ctx.fragment[1] - 100, ctx.fragment[1])
            self.notes.append("first-window-before %d" % len([r for r in before if r.end <= ctx.fragment[1]]))
        elif self.prev is not None:
            pb, pe = self.prev
            older = [r for r in ctx.fetch_reads(pb, pe) if r.end <= begin]
            self.notes.append("older %d" % len(older))
        if self.mode == "advance":
            ctx.advance(begin)
        self.prev = (begin, end)

    def stop(self):
        if self.mode == "none":
            return None
        return self.notes


class Algo:
    def __init__(self, ctx, out, mode):
        self.out = open(out, "w")
        self.mode = mode
        if mode == "extend":
            ctx.extension = (100, 100)

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx, self.mode)

    def accumulate(self, notes):
        if notes is None:
            self.out.write("none\n")
        else:
            for n in notes:
                self.out.write(n + "\n")

    def close(self):
        self.out.close()
