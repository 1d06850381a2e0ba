#!/usr/bin/python3
"""The accuracy script against call sets derived from the quick truth, where
the right counts are known by construction."""
import gzip
import os
import random
import subprocess
import sys
import tempfile

SRC = os.environ["QV_SRC"]
DATA = os.environ["QV_CALLING"]
SCRIPT = os.path.join(SRC, "scripts", "calling-accuracy.sh")
REF = os.path.join(DATA, "ref.fa")
TRUTH = os.path.join(DATA, "truth_s1.vcf.gz")
BED = os.path.join(DATA, "callable_s1.bed")
LOWQUAL = '##FILTER=<ID=LowQual,Description="Low quality">'

failures = []


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    failures.append(msg)


def read_fasta(path):
    seqs, name = {}, None
    for line in open(path):
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        else:
            seqs[name].append(line.strip())
    return {k: "".join(v).upper() for k, v in seqs.items()}


def callable_set():
    iv = []
    for line in open(BED):
        c, b, e = line.split("\t")[:3]
        iv.append((c, int(b) + 1, int(e)))
    return iv


def inside(iv, chrom, pos):
    return any(c == chrom and b <= pos <= e for c, b, e in iv)


def write(path, header, records):
    with open(path[:-3], "w") as f:
        f.write("\n".join(header) + "\n")
        for r in records:
            f.write("\t".join(r) + "\n")
    subprocess.run(["bgzip", "-f", path[:-3]], check=True)


def score(calls, sample=None, expect_fail=False):
    args = ["bash", SCRIPT, REF, TRUTH, calls, BED] + ([sample] if sample else [])
    p = subprocess.run(args, capture_output=True, text=True)
    if expect_fail:
        return p
    if p.returncode != 0:
        fail("%s: exit %d: %s" % (calls, p.returncode, p.stderr.strip()))
        return {}
    rows = {}
    for line in p.stdout.splitlines():
        cols = line.split("\t")
        rows[cols[0]] = cols[1:]
    return rows


def flip(gt):
    return "1|1" if gt in ("0|1", "1|0", "0/1") else "0|1"


def main():
    header = [l.rstrip("\n") for l in gzip.open(TRUTH, "rt") if l.startswith("#")]
    header = header[:-1] + [LOWQUAL, header[-1]]
    recs = [l.rstrip("\n").split("\t") for l in gzip.open(TRUTH, "rt") if not l.startswith("#")]
    seq = read_fasta(REF)
    iv = callable_set()
    rng = random.Random(84)
    snps = [r for r in recs if len(r[3]) == 1 and len(r[4]) == 1 and inside(iv, r[0], int(r[1]))]
    n_snp_in = len(snps)
    n_indel_in = sum(1 for r in recs if not (len(r[3]) == 1 and len(r[4]) == 1)
                     and inside(iv, r[0], int(r[1])))
    taken = {(r[0], int(r[1]) + d) for r in recs for d in range(-2, len(r[3]) + 2)}

    def invented(k, flt="PASS"):
        out = []
        while len(out) < k:
            c, b, e = rng.choice(iv)
            if e - b < 10:
                continue
            pos = rng.randint(b + 2, e - 2)
            base = seq[c][pos - 1]
            if base not in "ACGT" or (c, pos) in taken:
                continue
            taken.add((c, pos))
            alt = rng.choice([x for x in "ACGT" if x != base])
            out.append([c, str(pos), ".", base, alt, "50", flt, ".", "GT", "0/1"])
        return out

    def sort(rs):
        order = {"chr1": 0, "chr2": 1}
        return sorted(rs, key=lambda r: (order[r[0]], int(r[1])))

    work = tempfile.mkdtemp(prefix="qv_calling_accuracy_")

    # 1. The truth against itself.
    rows = self_rows = score(TRUTH)
    for t in ("SNP", "INDEL"):
        if rows.get(t, [None] * 7)[5:7] != ["1.0000", "1.0000"]:
            fail("truth vs truth %s: %s (F1 and GT concordance 1.0000 expected)" % (t, rows.get(t)))

    # 2. 10 SNPs removed, 5 invented, 3 genotypes flipped.
    chosen = rng.sample(snps, 13)
    removed = {(r[0], r[1]) for r in chosen[:10]}
    flipped = {(r[0], r[1]) for r in chosen[10:]}
    calls = []
    for r in recs:
        if (r[0], r[1]) in removed:
            continue
        r = list(r)
        if (r[0], r[1]) in flipped:
            r[9] = flip(r[9])
        calls.append(r)
    path = os.path.join(work, "edited.vcf.gz")
    write(path, header, sort(calls + invented(5)))
    tp = n_snp_in - 10
    want = [str(tp), "5", "10", None, None, None, "%.4f" % ((tp - 3) / tp)]
    got = score(path).get("SNP", [])
    if [g if w is not None else None for g, w in zip(got, want)] != want:
        fail("edited SNPs: %s, expected TP FP FN ... GT %s" % (got, want))

    # 3. One complex record covering two truth SNPs.
    for _ in range(1000):
        c, b, e = rng.choice(iv)
        pos = rng.randint(b, max(b, e - 4))
        ref4 = seq[c][pos - 1:pos + 3]
        if len(ref4) == 4 and all(x in "ACGT" for x in ref4) and \
                not any((c, pos + d) in taken for d in range(-3, 8)):
            break
    else:
        fail("no site for the complex record")
        ref4 = None
    if ref4:
        a1 = rng.choice([x for x in "ACGT" if x != ref4[0]])
        a4 = rng.choice([x for x in "ACGT" if x != ref4[3]])
        two = [[c, str(pos), ".", ref4[0], a1, "100", "PASS", ".", "GT", "0|1"],
               [c, str(pos + 3), ".", ref4[3], a4, "100", "PASS", ".", "GT", "0|1"]]
        truth2 = os.path.join(work, "two.vcf.gz")
        write(truth2, header, two)
        cx = os.path.join(work, "complex.vcf.gz")
        write(cx, header, [[c, str(pos), ".", ref4, a1 + ref4[1:3] + a4, "100", ".", ".", "GT", "0/1"]])
        p = subprocess.run(["bash", SCRIPT, REF, truth2, cx, BED], capture_output=True, text=True)
        snp = [l.split("\t") for l in p.stdout.splitlines() if l.startswith("SNP\t")]
        if p.returncode != 0 or not snp or snp[0][1:4] != ["2", "0", "0"]:
            fail("complex record: %s %s, expected SNP TP 2 FP 0 FN 0" % (snp, p.stderr.strip()))

    # 4. LowQual records are ignored on both sides: an invented LowQual SNP is
    #    no FP, a truth SNP called LowQual is an FN.
    low = snps[0]
    calls = [list(r) for r in recs]
    for r in calls:
        if r[:2] == low[:2]:
            r[6] = "LowQual"
    path = os.path.join(work, "lowqual.vcf.gz")
    write(path, header, sort(calls + invented(1, "LowQual")))
    got = score(path).get("SNP", [])
    if got[:3] != [str(n_snp_in - 1), "0", "1"]:
        fail("LowQual: %s, expected TP %d FP 0 FN 1" % (got, n_snp_in - 1))

    # 5. Multi-sample calls: s1 is taken with SAMPLE; sites where only the
    #    other sample carries an ALT, and an ALT s1 does not carry, are no FPs.
    two_hdr = header[:-1] + [header[-1] + "\tother"]
    calls = []
    for i, r in enumerate(recs):
        r = list(r)
        if i == 0 and len(r[4]) == 1 and len(r[3]) == 1:
            r[4] = r[4] + "," + [x for x in "ACGT" if x not in r[3] + r[4]][0]
            r[7] = "."
            calls.append(r + ["2/2"])
        else:
            calls.append(r + ["0/0"])
    calls += [r[:9] + ["0/0", "0/1"] for r in invented(4)]
    path = os.path.join(work, "multi.vcf.gz")
    write(path, two_hdr, sort(calls))
    rows = score(path, "s1")
    for t in ("SNP", "INDEL"):
        if rows.get(t, [None] * 7)[1:3] != ["0", "0"] or rows.get(t, [None] * 7)[5] != "1.0000":
            fail("multi-sample %s: %s, expected FP 0 FN 0 F1 1.0000" % (t, rows.get(t)))
    p = score(path, expect_fail=True)
    if p.returncode == 0 or "name the one to score" not in p.stderr:
        fail("multi-sample without SAMPLE: exit %d, stderr %s" % (p.returncode, p.stderr.strip()))
    p = score(path, "nobody", expect_fail=True)
    if p.returncode == 0 or "has no sample nobody" not in p.stderr:
        fail("unknown SAMPLE: exit %d, stderr %s" % (p.returncode, p.stderr.strip()))

    # 6. Indel recall by length adds up to the indels inside the mask.
    rows = self_rows
    total = sum(int(rows.get(k, ["0"])[0]) for k in ("1-5", "6-20", ">20"))
    if total != n_indel_in or rows.get("INDEL", ["?"])[0] != str(n_indel_in):
        fail("indel length bins hold %d, INDEL TP %s, expected %d" % (total, rows.get("INDEL"), n_indel_in))

    subprocess.run(["rm", "-rf", work])
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("OK")


if __name__ == "__main__":
    main()
