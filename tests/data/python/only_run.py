class Algo:
    def __init__(self, ctx):
        pass

    def open(self):
        pass

    def close(self):
        pass

    def run(self):
        pass
