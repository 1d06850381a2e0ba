"""Checks the developer feature dump against values computed here from
`bcftools query -f '%QUAL\t%INFO/DP\t%INFO/MQ\t%INFO/DP4\t[%AD;]\n'`, for the
features QUAL, DP, MQ, DP4[2]+DP4[3], AD<0>[1]/AD<0>, -(QUAL/DP).
Usage: features_check.py QUERY_OUTPUT DUMP"""
import math
import sys


def num(text):
    return float("nan") if text in (".", "") else float(text)


def div(a, b):
    return 0.5 if b == 0 else a / b


def expected(cols):
    qual, dp, mq = num(cols[0]), num(cols[1]), num(cols[2])
    dp4 = [num(x) for x in cols[3].split(",")] if cols[3] != "." else []
    ad = cols[4].split(";")[0]
    ad0 = [0.0 if x == "." else float(x) for x in ad.split(",")] if ad not in ("", ".") else []
    dp4sum = dp4[2] + dp4[3] if len(dp4) >= 4 else float("nan")
    adratio = div(ad0[1] if len(ad0) > 1 else float("nan"), sum(ad0) if ad0 else float("nan"))
    return [qual, dp, mq, dp4sum, adratio, -div(qual, dp)]


def same(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= 1e-9 * max(1.0, abs(a))


def main():
    query = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
    dump = [l.rstrip("\n").split("|") for l in open(sys.argv[2])]
    if len(query) != len(dump) or not query:
        sys.exit("record counts differ: %d vs %d" % (len(query), len(dump)))
    bad = 0
    for i, (q, d) in enumerate(zip(query, dump)):
        exp = expected(q)
        parsed = [float(x) for x in d[0].split()]
        raw = [float(x) for x in d[1].split()]
        # QUAL "." is missing in a parsed record and 0 in a raw line.
        exp_raw = list(exp)
        if q[0] == ".":
            exp_raw[0] = 0.0
            exp_raw[5] = -div(0.0, exp[1])
        if not all(map(same, parsed, exp)) or not all(map(same, raw, exp_raw)):
            bad += 1
            if bad < 5:
                print("record %d: expected %s got %s | %s" % (i, exp, parsed, raw))
    if bad:
        sys.exit("%d records differ" % bad)
    print("features agree on %d records" % len(query))


main()
