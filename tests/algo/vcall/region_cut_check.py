#!/usr/bin/python3
"""Checks active-region cuts against the activity they were cut from.

Input: "case K" headers, "a POS ACTIVITY" lines, "r BEGIN END" regions in the
order they were cut (minimum size 50, maximum 300). Each region must start at
the first active position (> 0.002) after the previous one, stay active, and
end where the stretch drops, at exactly 300 positions when no local minimum
lies 50..300 positions in, or right after the lowest such minimum (later
minima win ties; the boundary counts when the stretch goes on past it)."""
import sys

ACTIVE, MIN, MAX = 0.002, 50, 300


def check(name, act, regions, seen):
    a = lambda p: act.get(p, 0.0)
    prev = min(act) if act else 0
    for b, e in regions:
        if not (b < e <= b + MAX):
            return f"{name}: bad extent {b}-{e}"
        quiet = [p for p in range(prev, b) if a(p) > ACTIVE]
        if quiet or a(b) <= ACTIVE:
            return f"{name}: region {b}-{e} does not start at the first active position after {prev}"
        if any(a(p) <= ACTIVE for p in range(b, e)):
            return f"{name}: region {b}-{e} holds an inactive position"
        s = b + 1
        while s < b + MAX and a(s) > ACTIVE:
            s += 1
        if s < b + MAX:
            want, why = s, "drop"
        else:
            cands = [c for c in range(b + MIN, s) if a(c - 2) > a(c - 1) <= a(c)]
            if not cands:
                want, why = b + MAX, "max"
            else:
                if act.get(s, 0.0) > 0 and a(s - 2) > a(s - 1) <= a(s):
                    cands.append(s)
                low = min(a(c - 1) for c in cands)
                want, why = max(c for c in cands if a(c - 1) == low), "minimum"
        if e != want:
            return f"{name}: region {b}-{e} should end at {want} ({why})"
        seen.add(why)
        prev = e
    rest = [p for p in act if p >= prev and a(p) > ACTIVE]
    if rest:
        return f"{name}: active positions from {min(rest)} left uncut"
    return None


def main():
    cases, cur = [], None
    for line in open(sys.argv[1]):
        w = line.split()
        if w[0] == "case":
            cur = (w[1], {}, [])
            cases.append(cur)
        elif w[0] == "a":
            v = float(w[2])
            if v > 0:
                cur[1][int(w[1])] = v
        elif w[0] == "r":
            cur[2].append((int(w[1]), int(w[2])))
    seen = set()
    for name, act, regions in cases:
        err = check(name, act, regions, seen)
        if err:
            print(err)
            return 1
    if seen != {"drop", "max", "minimum"}:
        print("not every kind of cut was exercised:", sorted(seen))
        return 1
    print(f"{sum(len(c[2]) for c in cases)} regions checked")
    return 0


sys.exit(main())
