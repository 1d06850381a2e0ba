"""Independent strand-bias and rank-sum statistics (standard library only).

As a module: fisher(), sor(), rank_sum_z(). As a script: prints seeded cases
with their expected values for the unit test, one per line:
  F a b c d two_sided one_sided
  R alt,values ref,values z
"""
import math
import random
import statistics
import sys
from fractions import Fraction


def _tables(a, b, c, d):
    r1, c1, n = a + b, a + c, a + b + c + d
    lo, hi = max(0, r1 + c1 - n), min(r1, c1)
    total = math.comb(n, c1)
    return {x: Fraction(math.comb(r1, x) * math.comb(n - r1, c1 - x), total) for x in range(lo, hi + 1)}


def fisher(a, b, c, d, one_sided=False):
    """Fisher's exact test; tables no more probable than the observed one
    (within 1e-10 relative) count. One-sided: the side away from a more
    probable table, else the smaller side."""
    probs = _tables(a, b, c, d)
    p0 = probs[a]
    bound = p0 * (1 + Fraction(1, 10**10))
    lower = [p for x, p in probs.items() if x < a]
    upper = [p for x, p in probs.items() if x > a]
    s1 = sum((p for p in lower if p <= bound), Fraction(0))
    s2 = sum((p for p in upper if p <= bound), Fraction(0))
    if not one_sided:
        p = p0 + s1 + s2
    elif any(p > bound for p in lower):
        p = p0 + s2
    elif any(p > bound for p in upper):
        p = p0 + s1
    else:
        p = p0 + min(s1, s2)
    return min(1.0, float(p))


def scaled(cells, cap=200):
    n = sum(cells)
    if n > 2 * cap:
        return [int(x * (cap / n)) for x in cells]
    return list(cells)


def fs(p):
    return max(0.0, -10 * math.log10(p))


def sor(a, b, c, d):
    a, b, c, d = a + 1, b + 1, c + 1, d + 1
    r = (a * d) / (b * c)
    return math.log((r + 1 / r) * (min(a, b) / max(a, b)) / (min(c, d) / max(c, d)))


def _midranks(values):
    order = sorted(values)
    ranks = {}
    i = 0
    while i < len(order):
        j = i
        while j < len(order) and order[j] == order[i]:
            j += 1
        ranks[order[i]] = (i + 1 + j) / 2
        i = j
    return ranks


def rank_sum_z(alt, ref):
    """Mann-Whitney z of alt against ref: exact mid-p by enumeration for
    small samples, else the tie-corrected normal approximation with a
    continuity correction of 1/2 upwards."""
    n1, n2 = len(alt), len(ref)
    if n1 == 0 or n2 == 0:
        return float("nan")
    pooled = alt + ref
    ranks = _midranks(pooled)
    u = sum(ranks[v] for v in alt) - n1 * (n1 + 1) / 2
    if n1 < 10 and n2 <= 9:
        rank_list = [ranks[v] for v in pooled]
        less = equal = total = 0
        import itertools
        for pick in itertools.combinations(range(n1 + n2), n1):
            x = sum(rank_list[i] for i in pick) - n1 * (n1 + 1) / 2
            total += 1
            if x < u:
                less += 1
            elif x == u:
                equal += 1
        return statistics.NormalDist().inv_cdf((less + equal / 2) / total)
    n = n1 + n2
    ties = sum(t ** 3 - t for t in (pooled.count(v) for v in set(pooled)))
    if ties == n ** 3 - n:
        return 0.0
    var = n1 * n2 * (n + 1) / 12 * (1 - ties / (n ** 3 - n))
    return (u - n1 * n2 / 2 + 0.5) / math.sqrt(var)


def main():
    rng = random.Random(20261212)
    for _ in range(200):
        n = rng.randint(0, 400)
        cuts = sorted(rng.randint(0, n) for _ in range(3))
        cells = [cuts[0], cuts[1] - cuts[0], cuts[2] - cuts[1], n - cuts[2]]
        print("F %d %d %d %d %.17g %.17g" % (*cells, fisher(*cells), fisher(*cells, one_sided=True)))
    for k in range(100):
        if k < 50:
            n1, n2 = rng.randint(1, 9), rng.randint(1, 9)
        else:
            n1, n2 = rng.randint(1, 60), rng.randint(10, 60)
        spread = rng.choice([3, 10, 60])
        alt = [rng.randint(0, spread) for _ in range(n1)]
        ref = [rng.randint(0, spread) for _ in range(n2)]
        print("R %s %s %.17g" % (",".join(map(str, alt)), ",".join(map(str, ref)), rank_sum_z(alt, ref)))


if __name__ == "__main__":
    sys.exit(main())
