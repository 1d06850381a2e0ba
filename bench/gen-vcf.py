#!/usr/bin/python3
"""Seeded synthetic multi-sample VCF for benchmarks, bgzipped with its .tbi.

usage: gen-vcf.py OUT.vcf.gz [--records N] [--samples S] [--format GT:AD:DP:GQ:PL]
                  [--info DP,MQ,AF] [--seed K] [--contigs chr1:L1,chr2:L2,...]
                  [--prefix sample]

Records are diploid biallelic SNPs and short indels in position order over
the contigs (default three contigs of 100 Mb). FORMAT fields known here: GT,
AD, DP, GQ, PL (any subset, in the given order); INFO fields: DP, MQ, AF, AC,
AN, END (any others get a small integer). Sample columns are drawn from a
pool of seeded values, so a million records with 30 samples take seconds of
Python. The same options and seed give the same bytes. The output is written
beside its final name and renamed when complete, so a finished file can be
cached; bgzip and tabix must be on PATH.
"""
import argparse
import os
import random
import subprocess
import sys


def sample_value(rnd, fmt):
    gt = rnd.choices(["0/0", "0/1", "1/1", "./."], weights=[50, 30, 15, 5])[0]
    ref = rnd.randint(0, 40)
    alt = 0 if gt == "0/0" else rnd.randint(1, 40)
    vals = {
        "GT": gt,
        "AD": "%d,%d" % (ref, alt),
        "DP": str(ref + alt),
        "GQ": str(rnd.randint(0, 99)),
        "PL": "%d,%d,%d" % (rnd.randint(0, 20) * (gt != "0/0"), rnd.randint(0, 60), rnd.randint(30, 400)),
    }
    return ":".join(vals.get(k, "0") for k in fmt)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--records", type=int, default=1000000)
    ap.add_argument("--samples", type=int, default=30)
    ap.add_argument("--format", default="GT:AD:DP:GQ:PL")
    ap.add_argument("--info", default="DP,MQ,AF")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--contigs", default="chr1:100000000,chr2:100000000,chr3:100000000")
    ap.add_argument("--prefix", default="sample")
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    fmt = [f for f in a.format.split(":") if f]
    info = [f for f in a.info.split(",") if f]
    contigs = [(c.split(":")[0], int(c.split(":")[1])) for c in a.contigs.split(",")]
    total = sum(l for _, l in contigs)
    tmp = a.out + ".part"
    bg = subprocess.Popen(["bgzip", "-c", "--threads", "4"], stdin=subprocess.PIPE, stdout=open(tmp, "wb"))
    w = bg.stdin
    head = ["##fileformat=VCFv4.2"]
    head += ["##contig=<ID=%s,length=%d>" % c for c in contigs]
    desc = {"DP": ("1", "Integer"), "MQ": ("1", "Float"), "AF": ("A", "Float"), "AC": ("A", "Integer"),
            "AN": ("1", "Integer"), "END": ("1", "Integer")}
    for k in info:
        n, t = desc.get(k, ("1", "Integer"))
        head.append('##INFO=<ID=%s,Number=%s,Type=%s,Description="%s">' % (k, n, t, k))
    fdesc = {"GT": ("1", "String"), "AD": ("R", "Integer"), "DP": ("1", "Integer"), "GQ": ("1", "Integer"),
             "PL": ("G", "Integer")}
    for k in fmt:
        n, t = fdesc.get(k, ("1", "Integer"))
        head.append('##FORMAT=<ID=%s,Number=%s,Type=%s,Description="%s">' % (k, n, t, k))
    cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    if fmt and a.samples:
        cols += "\tFORMAT\t" + "\t".join("%s%d" % (a.prefix, i + 1) for i in range(a.samples))
    w.write(("\n".join(head + [cols]) + "\n").encode())
    pool = [sample_value(rnd, fmt) for _ in range(4096)]
    fmt_text = ":".join(fmt)
    bases = "ACGT"
    buf = []
    for name, length in contigs:
        n = a.records * length // total
        step = max(1, length // (n + 1))
        pos = 0
        for _ in range(n):
            pos += rnd.randint(1, 2 * step - 1) if step > 1 else 1
            if pos >= length:
                break
            r = rnd.choice(bases)
            kind = rnd.random()
            if kind < 0.85:
                ref, alt = r, rnd.choice([b for b in bases if b != r])
            elif kind < 0.93:
                ref, alt = r + "".join(rnd.choices(bases, k=rnd.randint(1, 8))), r
            else:
                ref, alt = r, r + "".join(rnd.choices(bases, k=rnd.randint(1, 8)))
            vals = []
            for k in info:
                if k == "DP":
                    vals.append("DP=%d" % rnd.randint(5, 900))
                elif k == "MQ":
                    vals.append("MQ=%.2f" % rnd.uniform(20, 60))
                elif k == "AF":
                    vals.append("AF=%.3f" % rnd.random())
                elif k == "END":
                    vals.append("END=%d" % (pos + len(ref) - 1 + rnd.randint(0, 200)))
                else:
                    vals.append("%s=%d" % (k, rnd.randint(0, 60)))
            line = "%s\t%d\t.\t%s\t%s\t%.2f\tPASS\t%s" % (name, pos, ref, alt, rnd.uniform(10, 3000),
                                                         ";".join(vals) or ".")
            if fmt and a.samples:
                line += "\t" + fmt_text + "\t" + "\t".join(rnd.choices(pool, k=a.samples))
            buf.append(line)
            if len(buf) >= 10000:
                w.write(("\n".join(buf) + "\n").encode())
                buf = []
    if buf:
        w.write(("\n".join(buf) + "\n").encode())
    w.close()
    if bg.wait() != 0:
        sys.exit("bgzip failed")
    subprocess.check_call(["tabix", "-f", "-p", "vcf", tmp])
    os.replace(tmp + ".tbi", a.out + ".tbi")
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
