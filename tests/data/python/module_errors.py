# Exercises the module's refusals in a run without traversal; prints one
# "ok <case>" line per case that behaved.
import os


class Algo:
    def __init__(self, ctx, contig):
        self.ctx = ctx
        self.contig = contig

    def open(self):
        pass

    def expect(self, case, exc, text, fn):
        try:
            fn()
        except exc as e:
            if text is None or str(e) == text:
                print("ok", case)
                return
            print("bad", case, repr(e))
            return
        print("bad", case, "no error")

    def run(self):
        ctx, c = self.ctx, self.contig
        reads = ctx.fetch_reads(c, 100000, 101000)
        assert reads, "no reads in the test region"
        kept = reads[0]
        print("ok name", kept.name is not None)
        ctx.fetch_reads(c, 200000, 200100)
        self.expect("purged", RuntimeError, "The read has been purged", lambda: kept.name)
        self.expect("purged-aux", RuntimeError, "The read has been purged", lambda: kept.aux())
        if ctx.fetch_reads(c, 10, 10) == []:
            print("ok empty-fetch")
        if ctx.coverage(5, 5, []) == ():
            print("ok empty-coverage")
        fresh = ctx.fetch_reads(c, 100000, 101000)
        self.expect("not-a-read", TypeError, "Element 2 is not a Read object",
                    lambda: ctx.coverage(100000, 100010, [fresh[0], fresh[1], 7]))
        self.expect("not-a-sequence", TypeError, "The third argument is not a sequence",
                    lambda: ctx.coverage(100000, 100010, 7))
        self.expect("purged-coverage", RuntimeError, "The read has been purged",
                    lambda: ctx.coverage(100000, 100010, [kept]))

        def assign(v):
            ctx.extension = v

        def delete():
            del ctx.extension
        self.expect("ext-size", TypeError, "The extension attribute value must be a tuple of size 2",
                    lambda: assign((1, 2, 3)))
        self.expect("ext-float", TypeError, "The extension attribute values must be integers",
                    lambda: assign((1.5, 2)))
        self.expect("ext-bool", TypeError, "The extension attribute values must be integers",
                    lambda: assign((True, 2)))
        self.expect("ext-delete", TypeError, "Cannot delete the extension attribute", delete)
        self.expect("ext-negative", ValueError, None, lambda: assign((-1, 2)))
        self.expect("ext-huge", ValueError, None, lambda: assign((1, 1 << 32)))
        assign((7, 4294967295))
        if ctx.extension == (7, 4294967295):
            print("ok ext-set")
        self.expect("ref-backwards", ValueError, None, lambda: ctx.fetch_ref(c, 200, 100))
        self.expect("ref-unknown", ValueError, None, lambda: ctx.fetch_ref("nochr", 0, 10))
        self.expect("cov-backwards", ValueError, None, lambda: ctx.coverage(200, 100, []))
        self.expect("tmp-suffix", ValueError, None, lambda: ctx.tempfile("x.txt", 5))
        if ctx.fetch_ref(c, 10, 10) == "" and len(ctx.fetch_ref(c, 0, 1 << 31)) > 0:
            print("ok ref-clipped")
        t = ctx.tempfile("x.txt", 4)
        if os.path.isfile(t) and os.path.getsize(t) == 0 and t.endswith(".txt") and "/.qvtmp-x_" in t:
            print("ok tempfile")

    def close(self):
        pass
