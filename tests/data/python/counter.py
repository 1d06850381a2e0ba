# A module-level counter: each "Python" segment has its own interpreter, so
# every segment sees it at 1.
count = 0


class Algo:
    def __init__(self, ctx, tag):
        global count
        count += 1
        self.tag = tag

    def open(self):
        pass

    def run(self):
        print("%s count %d" % (self.tag, count))

    def close(self):
        pass
