# Prints each life point of a run without traversal, in order.
import sys


class Algo:
    def __init__(self, ctx, *args):
        print("init", ctx.mode, ctx.fragment, ctx.contig, ctx.read_groups, list(args))

    def open(self):
        print("open")

    def run(self):
        print("run")

    def close(self):
        print("close")
