# Makes files with Context.tempfile and does with them what its words say.
# Always a tempfile "part.txt", written and left where it is, and one
# "keep.txt", written and moved onto the argument OUT; then, by each word
# of HOW (joined by "+"):
#   plain     nothing more
#   own       files of the script's own in the tempfiles' folder (own.txt,
#             sub/deep.txt) and links from there to the folder OUTSIDE and
#             to OUTSIDE/f.txt
#   mine      part.txt moved to mine.txt in the working folder
#   replaced  as mine, then a file of the script's own put at part.txt's name
#   fail      the script fails, after all the others
# In a run with traversal every engine also makes one when it starts, and
# the above is done in close().
import os


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        with open(self.ctx.tempfile("engine.txt", 4), "w") as f:
            f.write("engine\n")

    def step(self, begin, end):
        pass

    def stop(self):
        return None


def write(path, text):
    with open(path, "w") as f:
        f.write(text + "\n")


class Algo:
    def __init__(self, ctx, out, how, outside=None):
        self.ctx = ctx
        self.out = out
        self.how = how.split("+")
        self.outside = outside
        self.traversal = False

    def open(self):
        pass

    def engine(self, ctx):
        self.traversal = True
        return Engine(ctx)

    def accumulate(self, result):
        pass

    def run(self):
        self.act()

    def close(self):
        if self.traversal:
            self.act()

    def act(self):
        part = self.ctx.tempfile("part.txt", 4)
        write(part, "part")
        keep = self.ctx.tempfile("keep.txt", 4)
        write(keep, "moved")
        os.replace(keep, self.out)
        if "own" in self.how:
            folder = os.path.dirname(part)
            write(os.path.join(folder, "own.txt"), "own")
            os.mkdir(os.path.join(folder, "sub"))
            write(os.path.join(folder, "sub", "deep.txt"), "deep")
            os.symlink(self.outside, os.path.join(folder, "sub", "to_folder"))
            os.symlink(os.path.join(self.outside, "f.txt"), os.path.join(folder, "to_file"))
        if "mine" in self.how or "replaced" in self.how:
            os.replace(part, "mine.txt")
        if "replaced" in self.how:
            write("theirs.txt", "theirs")
            os.replace("theirs.txt", part)
        if "fail" in self.how:
            raise ValueError("the script fails after making its tempfiles")
