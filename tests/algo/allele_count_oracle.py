#!/usr/bin/python3
"""Reference answers for the allele-count models, by exact enumeration.

Writes seeded random cases and their expected results, one case per line of
whitespace-separated fields (floats in round-trip form):

  G n c_0 .. c_{n-1} index
      a genotype as copy counts over n alleles and its VCF genotype index,
      computed from the sorted allele list as sum_k C(a_k + k - 1, k).
  B diploid nS (p m v_1 .. v_m){nS} nP pri_0 .. pri_{nP-1} lik0 lik1 post0 post1 mle absent
      a biallelic site; m = 0 for a sample without likelihoods; diploid = 1
      when every sample is diploid.
  M P nS (m v_1 .. v_m){nS} nP pri.. then per alternate allele a = 1, 2:
      (m b_1 .. b_m){nS} mle_a, then the bins by non-reference copies
      (m b..){nS}, then lik0 lik1 post0 post1 absent_1 absent_2
      a tri-allelic site of ploidy P (2: the diploid class, 3: any ploidy).

P(data | AC = k) sums, over every vector of per-sample alternate copies g
with sum k, prod_s C(p_s, g_s) / C(N, k) * prod_s 10^gl_s[g_s]. Cases whose
answers sit within reach of the models' table-based sums of a decision
(the early stop, the best count, a rounding boundary, an allele ranking) are
drawn again, so the comparison needs no slack on discrete answers.

Usage: allele_count_oracle.py [--seed N] [--only G|B|M]
"""
import argparse
import itertools
import math
import random

FLAT = -0.1
STOP = 6.0
IMPOSSIBLE = -1000000.0
NEG_INF = float("-inf")
H = 0.001


class NearTie(Exception):
    pass


def log10_sum(values):
    values = list(values)
    if not values:
        return NEG_INF
    m = max(values)
    if m == NEG_INF:
        return m
    return m + math.log10(math.fsum(10.0 ** (v - m) for v in values))


def normalize(pair):
    total = log10_sum(pair)
    return [v - total for v in pair]


def priors_for(num_chr):
    pri = [math.log10(H / i) for i in range(1, num_chr + 1)]
    rest = math.fsum(H / i for i in range(1, num_chr + 1))
    return [math.log10(1.0 - rest)] + pri


def is_flat(gl):
    s = 0.0
    for v in gl:  # summed in order, as the models do
        s += v
    return s >= FLAT


def count_likelihoods(samples):
    """samples: list of (ploidy, gl); log10 P(data | AC = k) for k = 0..N."""
    n_chr = sum(p for p, _ in samples)
    terms = [[] for _ in range(n_chr + 1)]
    for g in itertools.product(*[range(p + 1) for p, _ in samples]):
        k = sum(g)
        w = 0.0
        for (p, gl), gs in zip(samples, g):
            w += math.log10(math.comb(p, gs)) + gl[gs]
        terms[k].append(w)
    return [log10_sum(t) - math.log10(math.comb(n_chr, k)) for k, t in enumerate(terms)]


def biallelic(samples, priors, skip_flat=True):
    """The exact answer with the models' early stop. Raises NearTie when a
    discrete decision is within 0.01 log10 of flipping."""
    taken = [(p, gl) for p, gl in samples if gl and not (skip_flat and is_flat(gl))]
    L = count_likelihoods(taken)
    n_chr = len(L) - 1
    assert len(priors) >= n_chr + 1
    best, run_max, K = 0, L[0], 0
    for k in range(1, n_chr + 1):
        K = k
        run_max = max(run_max, L[k])
        if abs(L[k] - (run_max - STOP)) < 0.01:
            raise NearTie("stop")
        if L[k] < run_max - STOP:
            break
    computed = L[: K + 1]
    post = [priors[k] + computed[k] for k in range(K + 1)]
    for vals in (computed, post):
        top = max(vals)
        if sum(1 for v in vals if top - v < 0.01) > 1:
            raise NearTie("best count")
    mle = computed.index(max(computed))
    map_count = post.index(max(post))
    present = log10_sum(computed[1:]) if K > 0 else IMPOSSIBLE
    prior_present = log10_sum(priors[1:])
    lik = normalize([L[0], present])
    posts = normalize([L[0] + priors[0], present + prior_present])
    return {
        "lik": lik,
        "post": posts,
        "mle": mle,
        "absent": 0.0 if map_count == 0 else IMPOSSIBLE,
    }


def random_likelihoods(rng, m, flat=False):
    if flat:
        return [rng.uniform(-0.09 / m, 0.0) for _ in range(m)]
    while True:
        mode = rng.random()
        if mode < 0.5:
            top = rng.randrange(m)
            gl = [0.0 if i == top else rng.uniform(-30.0, -0.5) for i in range(m)]
        elif mode < 0.8:
            gl = [rng.uniform(-30.0, 0.0) for _ in range(m)]
        else:
            gl = [rng.uniform(-3.0, 0.0) for _ in range(m)]
        if sum(gl) < -0.2:
            return gl


def random_sample(rng, m):
    kind = rng.random()
    if kind < 0.1:
        return []
    if kind < 0.2:
        return random_likelihoods(rng, m, flat=True)
    return random_likelihoods(rng, m)


def fmt(x):
    return repr(float(x))


# ---------------------------------------------------------------------------
# Genotype indexes
# ---------------------------------------------------------------------------


def vcf_index(counts):
    alleles = sorted(a for a, c in enumerate(counts) for _ in range(c))
    return sum(math.comb(a + k, k + 1) for k, a in enumerate(alleles))


def genotype_cases(rng, out):
    for _ in range(500):
        n = rng.randint(1, 8)
        ploidy = rng.randint(1, 6)
        counts = [0] * n
        for _ in range(ploidy):
            counts[rng.randrange(n)] += 1
        out.append("G %d %s %d" % (n, " ".join(map(str, counts)), vcf_index(counts)))


# ---------------------------------------------------------------------------
# Biallelic sites
# ---------------------------------------------------------------------------


def biallelic_cases(rng, out):
    made = 0
    while made < 300:
        diploid = rng.random() < 0.4
        n = rng.randint(1, 6)
        ploidies = [2 if diploid else rng.randint(1, 4) for _ in range(n)]
        samples = [(p, random_sample(rng, p + 1)) for p in ploidies]
        priors = priors_for(sum(ploidies))
        try:
            r = biallelic(samples, priors)
        except NearTie:
            continue
        made += 1
        fields = ["B", str(int(diploid)), str(n)]
        for p, gl in samples:
            fields += [str(p), str(len(gl))] + [fmt(v) for v in gl]
        fields += [str(len(priors))] + [fmt(v) for v in priors]
        fields += [fmt(v) for v in r["lik"] + r["post"]] + [str(r["mle"]), fmt(r["absent"])]
        out.append(" ".join(fields))


# ---------------------------------------------------------------------------
# Tri-allelic sites
# ---------------------------------------------------------------------------


def genotypes(ploidy, n_alleles):
    """Genotypes as sorted allele tuples in VCF order."""
    gts = list(itertools.combinations_with_replacement(range(n_alleles), ploidy))
    gts.sort(key=lambda g: vcf_index([g.count(a) for a in range(n_alleles)]))
    return gts


def round_like_pl(bins):
    m = max(bins)
    out = []
    for b in bins:
        x = (b - m) * -10.0
        if abs(x - math.floor(x) - 0.5) < 0.01:
            raise NearTie("rounding")
        r = math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)
        out.append(r * -0.1)
    return out


def bin_sample(gl, gts, ploidy, copies_of):
    bins = [[] for _ in range(ploidy + 1)]
    for g, v in zip(gts, gl):
        bins[copies_of(g)].append(v)
    return round_like_pl([log10_sum(b) for b in bins])


def multi_case(rng, ploidy):
    alts = 2
    gts = genotypes(ploidy, alts + 1)
    n = rng.randint(1, 5)
    samples = [random_sample(rng, len(gts)) for _ in range(n)]
    priors = priors_for(ploidy * n)
    diploid = ploidy == 2

    def bins_for(copies_of, flat_value):
        rows = []
        for gl in samples:
            if not gl:
                rows.append([])
            elif is_flat(gl):
                rows.append(list(flat_value))
            else:
                rows.append(bin_sample(gl, gts, ploidy, copies_of))
        return rows

    per_allele = []
    for a in range(1, alts + 1):
        rows = bins_for(lambda g, a=a: g.count(a), [] if diploid else [0.0] * (ploidy + 1))
        r = biallelic([(ploidy, row) for row in rows], priors, skip_flat=not diploid)
        per_allele.append((rows, r))

    pi = log10_sum(priors[1:])
    values = [-r["post"][1] for _, r in per_allele]
    if abs(values[0] - values[1]) < 1e-3:
        raise NearTie("ranking")
    order = sorted(range(alts), key=lambda a: values[a])
    absent = [0.0] * alts
    for rank, a in enumerate(order, start=1):
        present = rank * pi
        prior = normalize([math.log10(1.0 - 10.0**present), present])
        lik = per_allele[a][1]["lik"]
        absent[a] = normalize([prior[0] + lik[0], prior[1] + lik[1]])[0]

    combined_rows = bins_for(lambda g: ploidy - g.count(0), [0.0] * (ploidy + 1))
    combined = biallelic([(ploidy, row) for row in combined_rows], priors, skip_flat=not diploid)

    fields = ["M", str(ploidy), str(n)]
    for gl in samples:
        fields += [str(len(gl))] + [fmt(v) for v in gl]
    fields += [str(len(priors))] + [fmt(v) for v in priors]

    def put_rows(rows):
        for row in rows:
            fields.extend([str(len(row))] + [fmt(v) for v in row])

    for rows, r in per_allele:
        put_rows(rows)
        fields.append(str(r["mle"]))
    put_rows(combined_rows)
    fields += [fmt(v) for v in combined["lik"] + combined["post"]] + [fmt(v) for v in absent]
    return " ".join(fields)


def multi_cases(rng, out):
    made = 0
    while made < 100:
        try:
            out.append(multi_case(rng, 2 if made % 2 == 0 else 3))
        except NearTie:
            continue
        made += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=20261212)
    ap.add_argument("--only", choices=["G", "B", "M"])
    args = ap.parse_args()
    out = []
    # One generator per section, so a section does not depend on the others.
    if args.only in (None, "G"):
        genotype_cases(random.Random(args.seed * 3 + 0), out)
    if args.only in (None, "B"):
        biallelic_cases(random.Random(args.seed * 3 + 1), out)
    if args.only in (None, "M"):
        multi_cases(random.Random(args.seed * 3 + 2), out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
