# Per-position depth of every window, written in genomic order as
# "contig<TAB>1-based position<TAB>depth" (the layout of samtools depth).
import sys


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx
        sys.stderr.write("engine mode %s\n" % ctx.mode)

    def start(self):
        self.rows = []

    def step(self, begin, end):
        reads = self.ctx.fetch_reads(begin, end)
        self.rows.append((self.ctx.contig[0], begin, self.ctx.coverage(begin, end, reads)))

    def stop(self):
        return self.rows


class Algo:
    def __init__(self, ctx, out):
        self.out = open(out, "w")

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, rows):
        for name, begin, cov in rows:
            self.out.write("".join("%s\t%d\t%d\n" % (name, begin + i + 1, d) for i, d in enumerate(cov)))

    def close(self):
        self.out.close()
