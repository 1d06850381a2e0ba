# Writes its output argument in run(), then fails there on demand ("raise").
class Algo:
    def __init__(self, ctx, out, how):
        self.how = how
        self.out = open(out, "w")

    def open(self):
        pass

    def run(self):
        self.out.write("new\n")
        self.out.flush()
        if self.how == "raise":
            raise ValueError("after writing")

    def close(self):
        self.out.close()
