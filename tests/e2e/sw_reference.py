#!/usr/bin/python3
"""An independent implementation of the pairwise Smith-Waterman recurrences
(the three kernels, the end-cell rules, both walks and the path ends), run
against `driver_test --algo TestAlign` on seeded random pairs of every
combination of strategy, scoring set, zero floor and alphabet.

usage: sw_reference.py DRIVER_TEST WORKDIR [--pairs N] [--seed S]

Pairs: reads of 1-60 letters, references of 1-120, over ACGTN, many with
the read cut from the reference and given planted indels or tandem repeats.
Every field (CIGAR, offset, score, refEnd, readEnd) must agree, ties
included. Prints one line per combination; exits 1 on any difference.
"""
import concurrent.futures
import os
import random
import subprocess
import sys

NEG = -(1 << 30)
SCORINGS = {"default": (200, -150, -260, -11), "recovery": (25, -50, -110, -6), "dangling": (1, -4, -6, -1)}
STRATEGIES = ["SOFTCLIP", "GLOBAL", "READGLOBAL", "ABSORB", "LOCAL"]


class Cig:
    def __init__(self):
        self.ops = []

    def add(self, op, n):
        if n <= 0:
            return
        if self.ops and self.ops[-1][0] == op:
            self.ops[-1][1] += n
        else:
            self.ops.append([op, n])


def move_kernel(ref, read, sc, strategy, floor, alphabet):
    match, mis, go, ge = sc
    R, Q = len(ref), len(read)
    H = [[0] * (Q + 1) for _ in range(R + 1)]
    M = [[0] * (Q + 1) for _ in range(R + 1)]
    if strategy in ("GLOBAL", "READGLOBAL"):
        for j in range(1, Q + 1):
            H[0][j] = go + (j - 1) * ge
            if floor:
                M[0][j] = -j
        for i in range(1, R + 1):
            H[i][0] = go + (i - 1) * ge
            if floor:
                M[i][0] = i
    if floor:
        def s(a, b):
            return match if a == b else mis
    else:
        cls = {}
        for k, ch in enumerate(alphabet):
            cls[ch] = k
        n = len(alphabet)

        def s(a, b):
            ca, cb = cls.get(a, n), cls.get(b, n)
            return match if ca == cb and ca < n else mis
    V = [NEG] * (Q + 1)
    VL = [0] * (Q + 1)
    for i in range(1, R + 1):
        Z, ZL = NEG, 0
        for j in range(1, Q + 1):
            diag = H[i - 1][j - 1] + s(ref[i - 1], read[j - 1])
            V[j] += ge
            if H[i - 1][j] + go > V[j]:
                V[j], VL[j] = H[i - 1][j] + go, 1
            else:
                VL[j] += 1
            Z += ge
            if H[i][j - 1] + go > Z:
                Z, ZL = H[i][j - 1] + go, 1
            else:
                ZL += 1
            if diag >= V[j] and diag >= Z:
                v, m = diag, 0
            elif Z >= V[j]:
                v, m = Z, -ZL
            else:
                v, m = V[j], VL[j]
            H[i][j] = max(0, v) if floor else v
            M[i][j] = m
    return H, M


def profile_kernel(ref, read, sc, strategy):
    match, mis, go, ge = sc
    R, Q = len(ref), len(read)
    W = (Q + 1 + 3) // 4 * 4
    prof = {}
    for letter in "ACGTN":
        prof[letter] = [(match if read[j] == letter else mis) if j < Q else 0 for j in range(W)]
    H = [[0] * W for _ in range(R + 1)]
    E = [[NEG] * W for _ in range(R + 1)]
    F = [[NEG] * W for _ in range(R + 1)]
    if strategy in ("GLOBAL", "READGLOBAL"):
        for j in range(1, Q + 1):
            H[0][j] = go + (j - 1) * ge
        for i in range(1, R + 1):
            H[i][0] = go + (i - 1) * ge
    for i in range(1, R + 1):
        P = prof[ref[i - 1] if ref[i - 1] in "ACGT" else "N"]
        T = [0] * W
        for c in range(W):
            E[i][c] = max(E[i - 1][c] + ge, H[i - 1][c] + go)
            D = H[i - 1][c - 1] + P[c - 1] if c >= 1 else H[i][0]
            T[c] = max(E[i][c], D)
        f = NEG
        for c in range(W):
            F[i][c] = f
            H[i][c] = max(T[c], f)
            f = max(H[i][c] + go, f + ge)
    return H, E, F


def end_cell(H, R, Q, strategy):
    if strategy == "GLOBAL":
        return H[R][Q], R, Q
    best, row, col = -(1 << 31), 0, 0
    if strategy == "LOCAL":
        for i in range(R + 1):
            for j in range(Q + 1):
                v = H[i][j]
                if v > best or (v == best and abs(R - j) < abs(row - col)):
                    best, row, col = v, i, j
        return best, row, col
    best, row = H[0][Q], 0
    for i in range(1, R + 1):
        if H[i][Q] >= best:
            row = i
        if H[i][Q] > best:
            best = H[i][Q]
    col = Q
    if strategy != "READGLOBAL":
        for j in range(Q + 1):
            v = H[R][j]
            if v > best or (v == best and abs(R - j) < abs(row - col)):
                best, row, col = v, R, j
    return best, row, col


def path_end(cig, run, strategy, row, col):
    state, length = run
    if strategy == "SOFTCLIP":
        cig.add(state, length)
        cig.add("S", col)
        return row
    if strategy == "ABSORB":
        cig.add(state, length + col)
        return row - col
    cig.add(state, length)
    if row > 0:
        cig.add("D", row)
    elif col > 0:
        cig.add("I", col)
    return 0


def align(ref, read, scoring, strategy, floor, alphabet):
    if not ref:
        return "strlen(reference) == 0"
    if not read:
        return "strlen(read) == 0"
    sc = SCORINGS[scoring]
    match, mis, go, ge = sc
    R, Q = len(ref), len(read)
    zero = floor or strategy == "LOCAL"
    cig = Cig()
    if zero or alphabet:
        H, M = move_kernel(ref, read, sc, strategy, zero, alphabet)
    else:
        H, E, F = profile_kernel(ref, read, sc, strategy)
    best, row, col = end_cell(H, R, Q, strategy)
    score, ref_end, read_end = best, row, col
    run = ["M", 0]
    if strategy in ("SOFTCLIP", "LOCAL"):
        cig.add("S", Q - col)
    else:
        run[1] = Q - col

    def push(state, n):
        if state == run[0]:
            run[1] += n
        else:
            cig.add(run[0], run[1])
            run[0], run[1] = state, n

    if zero or alphabet:
        def step():
            nonlocal row, col
            v = M[row][col]
            if v > 0:
                row -= v
                push("D", v)
            elif v < 0:
                col += v
                push("I", -v)
            else:
                row, col = row - 1, col - 1
                push("M", 1)
        if strategy == "LOCAL":
            while True:
                if H[row][col] == 0:
                    break
                step()
                if row <= 0 or col <= 0:
                    break
            cig.add(run[0], run[1])
            cig.add("S", col)
            offset = row
        else:
            while True:
                step()
                if row <= 0 or col <= 0:
                    break
            offset = path_end(cig, run, strategy, row, col)
    else:
        while not (row == 0 and col == 0):
            if row == 0:
                push("I", col)
                col = 0
            elif col == 0:
                push("D", row)
                row = 0
            else:
                h = H[row][col]
                a = ref[row - 1] if ref[row - 1] in "ACGT" else "N"
                s = match if read[col - 1] == a else mis
                if h == H[row - 1][col - 1] + s:
                    push("M", 1)
                    row, col = row - 1, col - 1
                elif h == F[row][col]:
                    n = 1
                    while col - n >= 0 and F[row][col - n] == h - n * ge:
                        n += 1
                    push("I", n)
                    col -= n
                else:
                    n = 1
                    while row - n >= 0 and E[row - n][col] == h - n * ge:
                        n += 1
                    push("D", n)
                    row -= n
            if row < 1 or col < 1:
                break
        offset = path_end(cig, run, strategy, row, col)
    text = "".join("%d%s" % (n, op) for op, n in reversed(cig.ops))
    return "%s %d %d %d %d" % (text, offset, score, ref_end, read_end)


def make_pairs(rng, n):
    pairs = []
    for k in range(n):
        ref = "".join(rng.choice("ACGTN" if k % 6 == 0 else "ACGT") for _ in range(rng.randint(1, 120)))
        kind = k % 4
        if kind == 0:
            read = "".join(rng.choice("ACGTN") for _ in range(rng.randint(1, 60)))
        else:
            b = rng.randrange(len(ref))
            read = list(ref[b:b + rng.randint(1, 60)])
            if kind == 2 and len(read) > 4:      # planted indel
                p = rng.randrange(1, len(read) - 1)
                if rng.random() < 0.5:
                    del read[p:p + rng.randint(1, 3)]
                else:
                    read[p:p] = list(rng.choice(["A", "CA", "GGG", "TACG"]))
            if kind == 3:                        # a tandem repeat in both
                unit = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
                ref = ref[:b] + unit * rng.randint(2, 6) + ref[b:]
                read = list(unit * rng.randint(1, 7)) + read
            for _ in range(rng.randint(0, 2)):   # a few substitutions
                if read:
                    read[rng.randrange(len(read))] = rng.choice("ACGTN")
            read = "".join(read)[:60] or "A"
        pairs.append((ref[:120], read))
    return pairs


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[4])
    exe, work = sys.argv[1], sys.argv[2]
    n, seed = 300, 1
    args = sys.argv[3:]
    while args:
        if args[0] == "--pairs":
            n = int(args[1])
        elif args[0] == "--seed":
            seed = int(args[1])
        args = args[2:]
    jobs = []
    for strategy in STRATEGIES:
        for scoring in SCORINGS:
            for floor in (False, True):
                for alphabet in ("", "ACGT"):
                    rng = random.Random("%d %s %s %d %s" % (seed, strategy, scoring, floor, alphabet))
                    pairs = make_pairs(rng, n)
                    if not jobs:
                        pairs += [("", "ACGT"), ("ACGT", ""), ("", "")]
                    jobs.append((strategy, scoring, floor, alphabet, pairs, os.path.join(work, "c%d" % len(jobs))))

    def run(job):
        strategy, scoring, floor, alphabet, pairs, d = job
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "pairs.tsv")
        with open(path, "w") as f:
            for r, q in pairs:
                f.write("%s\t%s\n" % (r, q))
        out = os.path.join(d, "out.tsv")
        cmd = [exe, "-t", "2", "--algo", "TestAlign", "--pairs", path, "--strategy", strategy, "--scoring", scoring]
        if floor:
            cmd.append("--floor")
        if alphabet:
            cmd += ["--alphabet", alphabet]
        subprocess.run(cmd + [out], check=True, capture_output=True)
        with open(out) as f:
            return f.read().splitlines()

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as ex:
        outputs = list(ex.map(run, jobs))
    failures = 0
    for (strategy, scoring, floor, alphabet, pairs, _), got in zip(jobs, outputs):
        bad = 0
        for (r, q), g in zip(pairs, got):
            want = align(r, q, scoring, strategy, floor, alphabet)
            if g != want:
                if bad < 3:
                    print("  %s/%s: got '%s' want '%s'" % (r, q, g, want))
                bad += 1
        if len(got) != len(pairs):
            bad += 1
            print("  %d output lines for %d pairs" % (len(got), len(pairs)))
        print("%-10s %-8s floor=%d alphabet=%-4s pairs %d differences %d" %
              (strategy, scoring, floor, alphabet or "-", len(pairs), bad))
        failures += bad
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
