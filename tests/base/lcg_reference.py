import math, sys  # reference generator: argv seed count; per draw: double, boolean, long, gaussian
M = (1 << 48) - 1
class Lcg:
    def __init__(s, seed): s.x, s.g = (seed ^ 0x5DEECE66D) & M, None
    def next(s, b):
        s.x = (s.x * 0x5DEECE66D + 11) & M; v = s.x >> (48 - b)
        return v - (1 << 32) if b == 32 and v >= 1 << 31 else v
    def double(s): return ((s.next(26) << 27) + s.next(27)) * 2.0 ** -53
    def gauss(s):
        if s.g is not None: g, s.g = s.g, None; return g
        p, q = 2 * s.double() - 1, 2 * s.double() - 1
        while not 0 < p * p + q * q < 1: p, q = 2 * s.double() - 1, 2 * s.double() - 1
        r = p * p + q * q; m = math.sqrt(-2 * math.log(r) / r); s.g = q * m; return p * m
r = Lcg(int(sys.argv[1]))
for _ in range(int(sys.argv[2])): print(r.double().hex(), int(r.next(1) != 0), (r.next(32) << 32) + r.next(32), r.gauss().hex())
