#!/usr/bin/python3
"""Detection power worked out independently (lgamma binomials, plain loops),
printed as "NAME DEPTH VALUE" lines for the power unit tests. Settings: the
pileup caller's four calculators (tumor, strand with d = 1, normal at the
two thresholds) and the haplotype caller's strand table (d = 0), at allele
fractions 0.3 and 0.1 for the strand ones."""
import math
import struct


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def binom(n, k, p):
    if k < 0 or k > n:
        return 0.0
    lg = math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)
    return math.exp(lg + k * math.log(p) + (n - k) * math.log(1 - p))


def min_alt(n, e, fc, T):
    def L(i, f):
        pr = f * e + (1 - f) * (1 - e)
        pa = f * (1 - e) + (1 - f) * e
        return (n - i) * math.log10(pr) + i * math.log10(pa)
    prev = 0.0
    for i in range(n + 1):
        f = i / n
        lod = L(i, f) - L(i, fc) if f > fc else 0.0
        if lod >= T:
            return i, 1 - (T - prev) / (lod - prev)
        prev = lod
    return -1, 0.0


def alt_power(n, k, e, x, frac, d):
    p = (1 - e) * x + (1 - x) * e * d
    s = sum(binom(n, j, p) for j in range(max(k, 0), n + 1))
    if k > 0:
        s += frac * binom(n, k - 1, p)
    return s


def normal(n, e, T):
    h = math.log10(0.5 * e + 0.5 * (1 - e))
    prev = 0.0
    for i in range(n + 1):
        lod = i * math.log10(1 - e) + (n - i) * math.log10(e) - (i * h + (n - i) * h)
        if lod >= T:
            s = sum(binom(n, n - j, e) for j in range(i, n + 1))
            if i > 0:
                s += binom(n, n - i + 1, e) * (1 - (T - prev) / (lod - prev))
            return s
        prev = lod
    return 0.0


E = f32(0.001)
for n in (1, 30, 80, 500, 1023, 1024, 3000):
    k, fr = min_alt(n, E, f32(0.02), f32(6.3))
    print("tumor", n, repr(0.0 if k < 0 else alt_power(n, k, E, f32(0.3), fr, 1.0)))
    k, fr = min_alt(n, E, 0.0, f32(2.0))
    for x in (0.3, 0.1):
        print("strand1_%g" % x, n, repr(0.0 if k < 0 else alt_power(n, k, E, x, fr, 1.0)))
        print("strand0_%g" % x, n, repr(0.0 if k < 0 else alt_power(n, k, E, x, fr, 0.0)))
    print("normal22", n, repr(normal(n, E, f32(2.2))))
    print("normal55", n, repr(normal(n, E, f32(5.5))))
